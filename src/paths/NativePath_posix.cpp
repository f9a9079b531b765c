#include "paths/NativePath.h"

#include "outside/TextConversion.h"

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

std::wstring wideFromPath(const std::filesystem::path& path) {
  return Kx::ToIString(path.native());
}

} // namespace ovk::os
