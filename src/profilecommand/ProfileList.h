// The text rules by which a list of profile names becomes start options.
#pragma once

#include <string>
#include <vector>

namespace ovk::profilecommand {

/// `text` cut at every `delimiter`, which belongs to no piece. Two delimiters
/// in a row, or one at the start, give an empty piece; one at the very end
/// gives none. An empty text gives no pieces.
std::vector<std::string> splitAtDelimiter(const std::string& text, char delimiter);

/// `text` without the run of characters from `set` at its end; the same
/// characters elsewhere stay.
std::string trimEnd(const std::string& text, const std::string& set);

} // namespace ovk::profilecommand
