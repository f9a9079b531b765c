#include "pack/PackZip.h"

#include "cmdline/WindowsCommandLine.h"
#include "io/UniqueFd.h"
#include "pack/ZipListing.h"
#include "text/WideText.h"

#include <OvkPlatform/OvkPlatform.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ovk::capture {

std::vector<std::string> requiredZipEntries() {
  return {"Report.etl", "recorder.log", "system-info.txt"};
}

bool packZip(const std::string& folder, const std::string& zip,
             const std::vector<std::string>& alsoRequired, const std::function<bool()>& stopped,
             std::string& error) {
  // Whether this user may make the ZIP there at all, asked of the kernel
  // first: the archiver's own failure says less.
  {
    const ovk::io::UniqueFd probe(
        ::open(zip.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!probe) {
      error = "cannot make the ZIP " + zip + ": " + std::strerror(errno);
      return false;
    }
  }
  ::unlink(zip.c_str());
  // Absolute paths, so that no name can be read as one of the archiver's
  // switches. The archiver's command line is one text that the library
  // splits by the Windows C runtime's rules on every platform: names with
  // blanks arrive quoted by the library's own rule, so the two never disagree.
  OVK::OS::startCompressProcess(L"", ovk::cmdline::quoteArgument(ovk::text::wideFromUtf8(folder)),
                                ovk::cmdline::quoteArgument(ovk::text::wideFromUtf8(zip)));
  std::error_code ec;
  if (stopped()) {
    std::filesystem::remove(zip, ec);
    error = "stopped";
    return false;
  }
  const auto names = zipFileEntryNames(zip, error);
  const std::string prefix = std::filesystem::path(folder).filename().string() + "/";
  std::vector<std::string> required = requiredZipEntries();
  required.insert(required.end(), alsoRequired.begin(), alsoRequired.end());
  std::string lacking;
  if (names)
    for (const auto& needed : required)
      if (std::find(names->begin(), names->end(), prefix + needed) == names->end())
        lacking = prefix + needed;
  if (names && lacking.empty())
    return true;
  struct statvfs space {};
  const bool full = ::statvfs(std::filesystem::path(zip).parent_path().c_str(), &space) == 0 &&
                    static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < (1u << 20);
  std::filesystem::remove(zip, ec);
  error = full ? "cannot write the ZIP " + zip +
                     ": No space left on device; the partial ZIP was removed"
               : "the archiver did not make a whole ZIP at " + zip + " (" +
                     (names ? "it lacks " + lacking : error) + "); the partial ZIP was removed";
  return false;
}

} // namespace ovk::capture
