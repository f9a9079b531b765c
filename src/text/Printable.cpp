/*
 * Masks bytes one for one in a copy, so the length stays.
 */
#include "text/Printable.h"

namespace ovk::text {

std::string printable(std::string_view text) {
  std::string shown(text);
  // Compared unsigned, because UTF-8 bytes can be negative as plain char.
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = '?';
  return shown;
}

} // namespace ovk::text
