// The Windows command-line rules: any text splits without a fault, and any
// argument vector survives quoting and splitting unchanged, under the C
// runtime's rules and CommandLineToArgvW's alike (the quoting never writes the
// doubled quote on which the two differ).
#include "FuzzCheck.h"

#include "cmdline/WindowsCommandLine.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

using namespace ovk::cmdline;
using ovk::fuzz::widen;

namespace {

constexpr SplitRules kBothRules[] = {SplitRules::Runtime, SplitRules::CommandLineToArgvW};

bool hasAny(const std::wstring& text, const wchar_t* units) {
  return text.find_first_of(units) != std::wstring::npos;
}

// Text with neither quotes nor backslashes splits at blanks and tabs alone.
std::vector<std::wstring> splitAtBlanks(const std::wstring& text) {
  std::vector<std::wstring> out;
  std::wstring current;
  bool inToken = false;
  for (wchar_t c : text) {
    if (c == L' ' || c == L'\t') {
      if (inToken)
        out.push_back(current);
      current.clear();
      inToken = false;
    } else {
      current.push_back(c);
      inToken = true;
    }
  }
  if (inToken)
    out.push_back(current);
  return out;
}

void checkSplitOfAnyText(const std::wstring& text) {
  for (SplitRules rules : kBothRules) {
    const auto arguments = splitArguments(text, rules);
    const auto line = splitCommandLine(text, rules);
    if (!hasAny(text, L"\"\\")) {
      OVK_FUZZ_CHECK(arguments == splitAtBlanks(text));
      OVK_FUZZ_CHECK(line == arguments);
    }
    // Whatever came out goes back in and out again unchanged.
    OVK_FUZZ_CHECK(splitArguments(joinArguments(arguments), rules) == arguments);
    OVK_FUZZ_CHECK(line.empty() == splitAtBlanks(text).empty());
  }
}

void checkRoundTrip(const std::wstring& program, const std::vector<std::wstring>& arguments) {
  const std::wstring joined = joinArguments(arguments);
  for (SplitRules rules : kBothRules) {
    OVK_FUZZ_CHECK(splitArguments(joined, rules) == arguments);
    for (const auto& argument : arguments)
      OVK_FUZZ_CHECK(splitArguments(quoteArgument(argument), rules) ==
                     std::vector<std::wstring>{argument});
    // A program name takes no backslash escapes: quoted, it may hold anything
    // but a quote.
    if (!hasAny(program, L"\"")) {
      std::vector<std::wstring> expected{program};
      expected.insert(expected.end(), arguments.begin(), arguments.end());
      OVK_FUZZ_CHECK(splitCommandLine(L"\"" + program + L"\" " + joined, rules) == expected);
      if (!program.empty() && !hasAny(program, L" \t"))
        OVK_FUZZ_CHECK(splitCommandLine(program + L" " + joined, rules) == expected);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkSplitOfAnyText(widen(std::string(reinterpret_cast<const char*>(data), size)));

  FuzzedDataProvider input(data, size);
  const std::wstring program = widen(input.ConsumeRandomLengthString(64));
  std::vector<std::wstring> arguments;
  while (input.remaining_bytes() > 0 && arguments.size() < 32)
    arguments.push_back(widen(input.ConsumeRandomLengthString(64)));
  checkRoundTrip(program, arguments);
  return 0;
}
