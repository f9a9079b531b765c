// The layout of a program's --help: paragraphs wrapped to one width, and
// lists whose descriptions wrap in a column of their own beside their terms.
//
// Pure functions of their text; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ovk::capture {

/// The widest line --help writes: it reads in an 80-column terminal, and the
/// manual page made from it keeps the same breaks.
inline constexpr std::size_t kHelpWidth = 79;

/// Breaks `text` at blanks into lines of at most `width` characters, each
/// after `indent` blanks and ended by a newline. Blanks in a row count as
/// one; a double-quoted phrase is not broken; a word too long for a line
/// stands alone on its own.
std::string wrapText(const std::string& text, std::size_t indent, std::size_t width);

struct HelpItem {
  /// What the user types, such as "-d, --duration SECONDS".
  std::string term;
  /// One paragraph, wrapped when written.
  std::string text;
};

/// The items as "  TERM  TEXT" lines, every text wrapped in the column
/// that starts `column` characters in; a term too long for the space before
/// that column has its text start on the next line.
std::string helpList(const std::vector<HelpItem>& items, std::size_t column, std::size_t width);

} // namespace ovk::capture
