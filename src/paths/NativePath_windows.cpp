/*
 * Binds the path rules to the Windows flavour; a native path there is wide text already, so both
 * conversions take it unchanged.
 */
#include "paths/NativePath.h"

namespace ovk::paths {

paths::Flavour nativePathFlavour() {
  return paths::Flavour::Windows;
}

std::filesystem::path pathFromWide(const std::wstring& wide) {
  return std::filesystem::path(wide);
}

std::wstring joinNativePath(const std::wstring& folder, const std::wstring& name) {
  return paths::join(folder, name, paths::Flavour::Windows);
}

std::wstring wideFromPath(const std::filesystem::path& path) {
  return path.native();
}

} // namespace ovk::paths
