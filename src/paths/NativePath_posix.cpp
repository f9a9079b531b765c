/*
 * Binds the path rules to the POSIX flavour and converts between wide text and a native path's
 * UTF-8 bytes, invalid sequences becoming U+FFFD.
 */
#include "paths/NativePath.h"

#include "kxtext/TextConversion.h"

namespace ovk::paths {

paths::Flavour nativePathFlavour() {
  return paths::Flavour::Posix;
}

std::filesystem::path pathFromWide(const std::wstring& wide) {
  return std::filesystem::path(Kx::ToHString(wide));
}

std::wstring joinNativePath(const std::wstring& folder, const std::wstring& name) {
  return paths::join(folder, name, paths::Flavour::Posix);
}

std::wstring wideFromPath(const std::filesystem::path& path) {
  return Kx::ToIString(path.native());
}

} // namespace ovk::paths
