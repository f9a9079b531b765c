// A field of a line that another program printed, without the blanks around it.
//
// Pure; any thread.
#pragma once

#include <string_view>

namespace ovk::text {

/// `text` without the spaces, tabs and carriage returns at its start and end
/// (a line another program printed may end in "\r"). A view into `text`.
std::string_view trimmed(std::string_view text);

} // namespace ovk::text
