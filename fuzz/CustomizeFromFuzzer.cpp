// CustomizeFrom against a model of its rule, written from the rule's words:
// an empty text changes nothing; with no space the executable is the text up
// to its first null and the arguments are empty; otherwise the executable is
// the text before the first space and the arguments all after it, quotes and
// further spaces included.
//
// The model works on code points and the input is their UTF-8, so it needs no
// conversion of its own; raw bytes (invalid UTF-8 too) are fed as well, where
// only what holds for any conversion is checked.
#include "FuzzCheck.h"

#include <OvkPlatform/ProfileCommand.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

using ovk::fuzz::wide;

namespace {

struct Expected {
  std::wstring executable, arguments;
};

Expected modelOf(const std::u32string& text, const Expected& before) {
  if (text.empty())
    return before;
  const auto space = text.find(U' ');
  if (space == std::u32string::npos)
    return {wide(text.substr(0, text.find(U'\0'))), L""};
  return {wide(text.substr(0, space)), wide(text.substr(space + 1))};
}

void checkAgainstModel(OVK::ProfileCommand& command, const std::u32string& text) {
  const std::string narrow = ovk::fuzz::utf8(text);
  const Expected before{command.Executable(), command.Arguments()};
  const Expected expected = modelOf(text, before);
  command.CustomizeFrom(narrow);
  OVK_FUZZ_CHECK(command.Executable() == expected.executable);
  OVK_FUZZ_CHECK(command.Arguments() == expected.arguments);
  OVK_FUZZ_CHECK(command.ErrorInfo().empty());
}

void checkAnyBytes(OVK::ProfileCommand& command, const std::string& bytes) {
  const std::wstring executable = command.Executable();
  const std::wstring arguments = command.Arguments();
  command.CustomizeFrom(bytes);
  if (bytes.empty()) {
    OVK_FUZZ_CHECK(command.Executable() == executable && command.Arguments() == arguments);
    return;
  }
  const auto space = bytes.find(' ');
  // Converting never makes text out of nothing, nor nothing out of text.
  OVK_FUZZ_CHECK(command.Arguments().empty() ==
                 (space == std::string::npos || space + 1 == bytes.size()));
  if (space != std::string::npos)
    OVK_FUZZ_CHECK(command.Executable().empty() == (space == 0));
  OVK_FUZZ_CHECK(command.ErrorInfo().empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static OVK::ProfileCommand command(L"-start CPU -start GPU");
  checkAnyBytes(command, std::string(reinterpret_cast<const char*>(data), size));

  FuzzedDataProvider input(data, size);
  // Two texts in a row: the second must replace what the first set.
  OVK::ProfileCommand fresh(L"-keep");
  static constexpr char32_t kInteresting[] = {U' ', U'\0', U'a', U'"', U'\\', U'\t', U'\u00e9'};
  checkAgainstModel(fresh, ovk::fuzz::pickCodePoints(input, kInteresting));
  checkAgainstModel(fresh, ovk::fuzz::pickCodePoints(input, kInteresting));
  return 0;
}
