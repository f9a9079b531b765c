#include "paths/NativePath.h"

#include "outside/TextConversion.h"

#include <OvkPlatform/ExecutableLocation.h>

namespace ovk::os {

path::Flavour nativePathFlavour() {
  return path::Flavour::Posix;
}

std::filesystem::path pathFromWide(const std::wstring& wide) {
  return std::filesystem::path(Kx::ToHString(wide));
}

std::wstring joinNativePath(const std::wstring& folder, const std::wstring& name) {
  return path::join(folder, name, path::Flavour::Posix);
}

} // namespace ovk::os

std::wstring OVK::OS::getFolderPath(const std::filesystem::path& path) {
  return Kx::ToIString(path.native());
}
