/*
 * Lays out help text in two steps: wrapText fills indented lines word by word, and helpList then
 * writes each term over the indent of its text's first line.
 */
#include "cli/HelpText.h"

namespace ovk::capture {

std::string wrapText(const std::string& text, std::size_t indent, std::size_t width) {
  std::string out;
  std::string line;
  const auto endLine = [&] {
    if (!line.empty())
      out += std::string(indent, ' ') + line + '\n';
    line.clear();
  };
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    // A quoted value, such as "CPU GPU", is typed as one and kept on one line.
    std::size_t end = at;
    // Each quote mark flips the state, and blanks end a word only outside quotes.
    for (bool quoted = false; end < text.size() && (quoted || text[end] != ' '); ++end)
      quoted ^= text[end] == '"';
    const std::string word = text.substr(at, end - at);
    at = end;
    if (!line.empty() && indent + line.size() + 1 + word.size() > width)
      endLine();
    line += (line.empty() ? "" : " ") + word;
  }
  endLine();
  return out;
}

std::string helpList(const std::vector<HelpItem>& items, std::size_t column, std::size_t width) {
  std::string out;
  for (const HelpItem& item : items) {
    std::string lines = wrapText(item.text, column, width);
    const std::string term = "  " + item.term;
    // Replacing as many blanks as the term is long leaves the text in its column. With column 26,
    // a 22-character term plus its two leading blanks is 24, and 24 + 2 still fits.
    if (lines.empty())
      lines = term + '\n';
    else if (term.size() + 2 <= column)
      lines.replace(0, term.size(), term);
    else
      lines = term + '\n' + lines;
    out += lines;
  }
  return out;
}

} // namespace ovk::capture
