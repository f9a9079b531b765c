/*
 * Joins quote, text and quote in one reserved buffer; empty text gives ''.
 */
#include "text/Quoted.h"

namespace ovk::text {

std::string singleQuoted(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  result += '\'';
  result += text;
  result += '\'';
  return result;
}

} // namespace ovk::text
