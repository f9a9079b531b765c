// A path or a value the user gave, set apart in a message.
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ovk::text {

/// `text` in single quotes, as a message names it: 'like this'. Nothing
/// inside is escaped: the quotes only show where the name begins and ends.
/// (Not "quoted": argument-dependent lookup would find std::quoted too.)
std::string singleQuoted(std::string_view text);

} // namespace ovk::text
