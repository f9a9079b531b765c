/*
 * Narrows the view from both ends, copying nothing.
 */
#include "text/Trimmed.h"

namespace ovk::text {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  const auto begin = text.find_first_not_of(kBlanks);
  // Empty or all-blank text gives an empty view at its end, still within `text`.
  if (begin == std::string_view::npos)
    return text.substr(text.size());
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

} // namespace ovk::text
