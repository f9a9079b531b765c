// Where the host executable and the recorder live: the portable part.
//
// The system call is ModulePath.h's; the path rules are the native flavour of
// PathRules.h. Each answer is cached on first use and never changes after.
#include <OvkPlatform/ExecutableLocation.h>

#include "location/ModulePath.h"
#include "location/OnceCache.h"
#include "location/RecorderPath.h"
#include "paths/NativePath.h"

namespace {

const std::wstring kRecorderFileName = L"wpr.exe";

} // namespace

std::wstring OVK::OS::getExecutableFilePath() {
  static ovk::location::OnceCache<std::wstring> cache;
  try {
    return cache.get([] { return ovk::location::queryExecutablePath(); });
  } catch (...) {
    // Only running out of memory gets here; the cache stays unfilled so that
    // the next call tries again.
    return std::wstring();
  }
}

std::wstring OVK::OS::getExecutableDirPath() {
  static ovk::location::OnceCache<std::wstring> cache;
  return cache.get([] {
    return ovk::paths::removeFileName(getExecutableFilePath(), ovk::paths::nativePathFlavour());
  });
}

std::wstring OVK::OS::getExecutable() {
  return ovk::paths::joinNativePath(getExecutableDirPath(), kRecorderFileName);
}

std::wstring OVK::OS::getFolderPath(const std::filesystem::path& path) {
  return ovk::paths::wideFromPath(path);
}

const std::wstring& ovk::location::getRecorderPath() {
  static OnceCache<std::wstring> cache;
  return cache.get([] { return OVK::OS::getExecutable(); });
}
