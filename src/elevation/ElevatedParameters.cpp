#include "elevation/ElevatedParameters.h"

#include "cmdline/WindowsCommandLine.h"
#include "kxtext/TextConversion.h"

#include <stdexcept>

namespace ovk::elevation {

std::wstring elevatedParameterText(int argc, const char* const argv[]) {
  std::wstring text;
  for (int i = 1; i < argc; ++i) {
    if (argv == nullptr || argv[i] == nullptr)
      throw std::invalid_argument("null entry in the argument vector");
    // Placed unquoted, an argument holding a blank or a quote would become
    // other arguments, even new switches, in the elevated process.
    text += cmdline::quoteArgument(Kx::ToIString(argv[i]));
    text += L' ';
  }
  text += L"/Start";
  return text;
}

} // namespace ovk::elevation
