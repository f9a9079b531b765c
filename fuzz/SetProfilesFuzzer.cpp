// SetProfiles against a model of its rule, written from the rule's words:
// an empty list changes nothing; otherwise the list is cut at each space into
// tokens (a token ends at a space, which belongs to none; a trailing space
// starts no further token), each token becomes "-start", a space, the token
// and a space, and space, line feed, carriage return and tab are trimmed from
// the end. Only the arguments change.
//
// As for CustomizeFrom, the model works on code points whose UTF-8 is the
// input; raw bytes are fed too, where only what holds for any conversion is
// checked.
#include "FuzzCheck.h"

#include <OvkPlatform/ProfileCommandStart.h>

#include <cstdint>
#include <vector>

using ovk::fuzz::wide;

namespace {

std::u32string expandedByModel(const std::u32string& profiles) {
  std::vector<std::u32string> tokens;
  std::u32string token;
  for (char32_t c : profiles) {
    if (c == U' ') {
      tokens.push_back(token);
      token.clear();
    } else {
      token.push_back(c);
    }
  }
  if (profiles.back() != U' ')
    tokens.push_back(token);
  std::u32string text;
  for (const auto& t : tokens)
    text += U"-start " + t + U" ";
  while (!text.empty() && std::u32string_view(U" \n\r\t").find(text.back()) != std::u32string::npos)
    text.pop_back();
  return text;
}

struct Untouched {
  std::wstring executable;
  std::string errorInfo;
};

void checkAgainstModel(OVK::ProfileCommandStart& command, const std::u32string& profiles) {
  const std::wstring before = command.Arguments();
  const Untouched untouched{command.Executable(), command.ErrorInfo()};
  command.SetProfiles(ovk::fuzz::utf8(profiles));
  if (profiles.empty())
    OVK_FUZZ_CHECK(command.Arguments() == before);
  else
    OVK_FUZZ_CHECK(command.Arguments() == wide(expandedByModel(profiles)));
  OVK_FUZZ_CHECK(command.Executable() == untouched.executable);
  OVK_FUZZ_CHECK(command.ErrorInfo() == untouched.errorInfo);
}

void checkAnyBytes(OVK::ProfileCommandStart& command, const std::string& bytes) {
  const std::wstring before = command.Arguments();
  command.SetProfiles(bytes);
  if (bytes.empty()) {
    OVK_FUZZ_CHECK(command.Arguments() == before);
    return;
  }
  // Every expansion begins with the option; what follows is converted text.
  OVK_FUZZ_CHECK(command.Arguments().compare(0, 6, L"-start") == 0);
  const wchar_t last = command.Arguments().back();
  OVK_FUZZ_CHECK(last != L' ' && last != L'\n' && last != L'\r' && last != L'\t');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static OVK::ProfileCommandStart command(L"-start CPU -start GPU");
  checkAnyBytes(command, std::string(reinterpret_cast<const char*>(data), size));

  FuzzedDataProvider input(data, size);
  static constexpr char32_t kInteresting[] = {U' ', U'\n', U'\r', U'\t', U'C', U'\0', U'\u00e9'};
  // Two lists in a row: the second expansion replaces the first whole.
  OVK::ProfileCommandStart fresh(L"-keep");
  checkAgainstModel(fresh, ovk::fuzz::pickCodePoints(input, kInteresting));
  checkAgainstModel(fresh, ovk::fuzz::pickCodePoints(input, kInteresting));
  return 0;
}
