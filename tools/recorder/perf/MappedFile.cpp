/*
 * Opens a file, checks it through the open descriptor and maps it whole; the destructor unmaps
 * only what was mapped.
 */
#include "perf/MappedFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace ovk::recorder {

MappedFile::MappedFile(const std::string& path, Accept accept, std::string& error)
    : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
  struct stat info {};
  if (!fd_ || ::fstat(fd_.get(), &info) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return;
  }
  // Tested on the open descriptor, so the answer is about the very file that gets mapped, whatever
  // happens to the path.
  if (accept == Accept::RegularFileOnly && !S_ISREG(info.st_mode)) {
    error = "cannot read " + path + ": " + std::strerror(EINVAL);
    return;
  }
  size_ = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file stays unmapped, without an error.
  if (size_ == 0)
    return;
  void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
  if (at == MAP_FAILED)
    error = "cannot read " + path + ": " + std::strerror(errno);
  else
    data_ = static_cast<const char*>(at);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr)
    ::munmap(const_cast<char*>(data_), size_);
}

} // namespace ovk::recorder
