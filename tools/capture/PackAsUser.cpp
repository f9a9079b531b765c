#include "PackAsUser.h"

#include "CommandLineQuoting.h"
#include "SignalPipe.h"
#include "ZipListing.h"
#include "text/WideText.h"

#include <OvkPlatform/OvkPlatform.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace ovk::capture {

std::vector<std::string> requiredZipEntries() {
  return {"Report.etl", "recorder.log", "system-info.txt"};
}

std::vector<std::string> packArguments(const std::string& self, const std::string& folder,
                                       const std::string& zip,
                                       const std::vector<std::string>& alsoRequired) {
  std::vector<std::string> argv{self, kPackSwitch, folder, zip};
  argv.insert(argv.end(), alsoRequired.begin(), alsoRequired.end());
  return argv;
}

int runPackMode(const std::string& folder, const std::string& zip,
                const std::vector<std::string>& alsoRequired) {
  // Whether this user may make the ZIP there at all, asked of the kernel
  // first: the archiver's own failure says less.
  const int probe = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (probe < 0) {
    std::fprintf(stderr, "cannot make the ZIP %s: %s\n", zip.c_str(), std::strerror(errno));
    return 1;
  }
  ::close(probe);
  ::unlink(zip.c_str());
  SignalPipe signals;
  // The one signal that arrived, set by the watcher before it stops the
  // archiver; read by this thread once the archiver has returned.
  std::atomic<int> stoppedBy{0};
  std::thread watcher([&] {
    unsigned char number = 0;
    ssize_t got;
    do {
      got = ::read(signals.readFd(), &number, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1 && number != 0) {
      stoppedBy.store(number);
      OVK::OS::stopCompressProcess();
    }
  });
  // Absolute paths, so that no name can be read as one of the archiver's
  // switches. Blocks until the archiver ends; the watcher may end it early.
  OVK::OS::startCompressProcess(L"", quoteWindowsArgument(ovk::os::wideFromUtf8(folder)),
                                quoteWindowsArgument(ovk::os::wideFromUtf8(zip)));
  if (stoppedBy.load() == 0)
    signals.wakeReader();
  watcher.join();
  if (const int signal = stoppedBy.load(); signal != 0) {
    std::error_code ec;
    std::filesystem::remove(zip, ec);
    return 128 + signal;
  }
  std::string error;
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
    return 0;
  // A ZIP that is not whole never stays under the name asked for.
  struct statvfs space {};
  const bool full = ::statvfs(std::filesystem::path(zip).parent_path().c_str(), &space) == 0 &&
                    static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < (1u << 20);
  std::error_code ec;
  std::filesystem::remove(zip, ec);
  if (full)
    std::fprintf(stderr,
                 "cannot write the ZIP %s: No space left on device; the partial ZIP was removed\n",
                 zip.c_str());
  else
    std::fprintf(stderr,
                 "the archiver did not make a whole ZIP at %s (%s); the partial ZIP was "
                 "removed\n",
                 zip.c_str(), names ? ("it lacks " + lacking).c_str() : error.c_str());
  return 1;
}

} // namespace ovk::capture
