// A perf data file mapped read-only, whole, for one reading: the scan and
// the merge read records in place instead of copying a file that may be
// gigabytes. Any thread may hold its own; nothing here blocks but the open.
#pragma once

#include "io/UniqueFd.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ovk::recorder {

class MappedFile {
public:
  enum class Accept { AnyFile, RegularFileOnly };

  /// Opens `path` (never through a final link) and maps it. On failure
  /// `error` says "cannot read PATH: ..." and bytes() is empty; with
  /// RegularFileOnly a device, FIFO or folder fails as EINVAL.
  MappedFile(const std::string& path, Accept accept, std::string& error);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return {data_ != nullptr ? data_ : "", data_ ? size_ : 0}; }
  /// The file's descriptor, open for as long as the mapping (to copy ranges
  /// of it in the kernel).
  int fd() const { return fd_.get(); }

private:
  io::UniqueFd fd_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace ovk::recorder
