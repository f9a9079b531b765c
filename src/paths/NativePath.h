// The running platform's side of the path rules.
//
// One implementation per platform (NativePath_posix.cpp, NativePath_windows.cpp).
// On POSIX a path's native text is UTF-8 and is converted with the library's
// own conversion: std::filesystem's wide conversions go through the C++ locale
// and throw for non-ASCII text.
#pragma once

#include "paths/PathRules.h"

#include <filesystem>
#include <string>

namespace ovk::paths {

paths::Flavour nativePathFlavour();

/// A path value whose native text is `wide`.
std::filesystem::path pathFromWide(const std::wstring& wide);
/// The native text of `path` as a wide string.
std::wstring wideFromPath(const std::filesystem::path& path);

/// `folder` joined with `name` by the native flavour of the path rules.
std::wstring joinNativePath(const std::wstring& folder, const std::wstring& name);

} // namespace ovk::paths
