// A folder of the capture's own, for when the output folder cannot take
// what the recorder still holds: it has vanished, its file system is full,
// or its log is refused.
//
// Made as root in a folder that only root may change the entries of
// (sticky /var/tmp, then /tmp), by a fresh random name that mkdirat refuses
// to reuse, 0700: nobody can have put anything in its place or inside it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ovk::capture {

/// Where fallback folders are made, best first.
std::vector<std::string> fallbackParents();

/// Makes "ovk-capture-rescued-XXXXXX" in `parent`; its absolute path, or
/// nothing with `error` set.
std::optional<std::string> makeFallbackFolder(const std::string& parent, std::string& error);

} // namespace ovk::capture
