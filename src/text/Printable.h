// A text another program or user chose, made fit for a terminal and a
// summary file.
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ovk::text {

/// `text` with each control character (below 0x20, and DEL) shown as '?',
/// so that a name such as another user's program path cannot steer the
/// terminal it is printed on or break the line it is written into. Other
/// bytes, UTF-8 among them, stay as they are.
std::string printable(std::string_view text);

} // namespace ovk::text
