#include "paths/NativePath.h"

namespace ovk::os {

path::Flavour nativePathFlavour() {
  return path::Flavour::Windows;
}

std::filesystem::path pathFromWide(const std::wstring& wide) {
  return std::filesystem::path(wide);
}

std::wstring joinNativePath(const std::wstring& folder, const std::wstring& name) {
  return path::join(folder, name, path::Flavour::Windows);
}

std::wstring wideFromPath(const std::filesystem::path& path) {
  return path.native();
}

} // namespace ovk::os
