// The base library is not part of this build; its two conversions stand here,
// on top of the platform's own converters.
#include "kxtext/TextConversion.h"

#include "text/WideText.h"

namespace Kx {

std::string ToHString(const std::wstring& wide) {
  return ovk::text::utf8FromWide(wide);
}

std::wstring ToIString(const std::string& narrow) {
  return ovk::text::wideFromUtf8(narrow);
}

} // namespace Kx
