#include "profilecommand/ProfileList.h"

namespace ovk::profilecommand {

std::vector<std::string> splitAtDelimiter(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Each round consumes at least one character, so a delimiter that ends the
  // text is consumed without opening a further piece.
  while (start < text.size()) {
    const std::size_t end = text.find(delimiter, start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string trimEnd(const std::string& text, const std::string& set) {
  const std::size_t last = text.find_last_not_of(set);
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

} // namespace ovk::profilecommand
