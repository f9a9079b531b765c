// The path rules this library uses, as pure functions of text.
//
// Two flavours: Windows (both slashes separate when a path is read, only the
// backslash is ever inserted; drive, server and device root names) and POSIX
// (the slash is the only separator, and the one inserted). Each build uses its
// own platform's flavour (NativePath.h); both are tested everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ovk::paths {

enum class Flavour { Windows, Posix };

bool isSeparator(wchar_t c, Flavour flavour);

/// Length of the root name ("C:", "\\server", the "\\?" of "\\?\"), or 0.
std::size_t rootNameLength(std::wstring_view text, Flavour flavour);

/// The text with its file name removed: cut after the last separator of the
/// relative part, or down to root name and root directory when it has none.
/// Nothing else is normalised.
std::wstring removeFileName(std::wstring_view text, Flavour flavour);

/// `folder` joined with the relative `name`. A separator is inserted only when
/// the folder does not already end in one; on Windows a bare root name gets
/// one only when it is at least three units long ("\\server" yes, "C:" no),
/// and the empty folder never does.
std::wstring join(std::wstring_view folder, std::wstring_view name, Flavour flavour);

} // namespace ovk::paths
