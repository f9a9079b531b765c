// The UTF-8 and wide conversions against the encoding's own table: any input
// converts without a fault; valid UTF-8 round-trips; each maximal invalid
// subpart becomes one U+FFFD; wide units that are no scalar value become
// U+FFFD.
#include "FuzzCheck.h"

#include "kxtext/TextConversion.h"

#include <cstdint>
#include <cstring>

using ovk::fuzz::appendUtf8;
using ovk::fuzz::isScalarValue;

namespace {

constexpr wchar_t kReplacement = 0xFFFD;

// The well-formed byte sequences of UTF-8 (the Unicode standard's table 3-7):
// a range for the lead byte, then one range per continuation byte.
struct Form {
  unsigned char leadLow, leadHigh;
  int continuations;
  unsigned char secondLow, secondHigh;
};
constexpr Form kForms[] = {
    {0x00, 0x7F, 0, 0, 0},       {0xC2, 0xDF, 1, 0x80, 0xBF}, {0xE0, 0xE0, 2, 0xA0, 0xBF},
    {0xE1, 0xEC, 2, 0x80, 0xBF}, {0xED, 0xED, 2, 0x80, 0x9F}, {0xEE, 0xEF, 2, 0x80, 0xBF},
    {0xF0, 0xF0, 3, 0x90, 0xBF}, {0xF1, 0xF3, 3, 0x80, 0xBF}, {0xF4, 0xF4, 3, 0x80, 0x8F},
};

struct Decoded {
  std::wstring text;
  bool valid = true;
};

// Reads one form at a time. A lead byte of no form, or a form cut short,
// gives one replacement for the bytes that did fit it (at least the lead).
Decoded decodeByTable(const std::string& bytes) {
  Decoded out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Form* form = nullptr;
    for (const Form& f : kForms)
      if (p[i] >= f.leadLow && p[i] <= f.leadHigh)
        form = &f;
    if (form == nullptr) {
      out.text.push_back(kReplacement);
      out.valid = false;
      ++i;
      continue;
    }
    std::uint32_t value = form->continuations == 0 ? p[i] : p[i] & (0x3F >> form->continuations);
    std::size_t taken = 1;
    for (int k = 1; k <= form->continuations; ++k, ++taken) {
      if (i + taken >= bytes.size())
        break;
      const unsigned char b = p[i + taken];
      const unsigned char low = k == 1 ? form->secondLow : 0x80;
      const unsigned char high = k == 1 ? form->secondHigh : 0xBF;
      if (b < low || b > high)
        break;
      value = (value << 6) | (b & 0x3F);
    }
    if (taken == static_cast<std::size_t>(form->continuations) + 1) {
      out.text.push_back(static_cast<wchar_t>(value));
    } else {
      out.text.push_back(kReplacement);
      out.valid = false;
    }
    i += taken;
  }
  return out;
}

void checkNarrowInput(const std::string& narrow) {
  const std::wstring wide = Kx::ToIString(narrow);
  const Decoded model = decodeByTable(narrow);
  OVK_FUZZ_CHECK(wide == model.text);
  for (wchar_t unit : wide)
    OVK_FUZZ_CHECK(isScalarValue(unit));
  const std::string back = Kx::ToHString(wide);
  if (model.valid)
    OVK_FUZZ_CHECK(back == narrow);
  else
    OVK_FUZZ_CHECK(wide.find(kReplacement) != std::wstring::npos);
  // What the encoder writes is always valid and reads back as it was.
  OVK_FUZZ_CHECK(decodeByTable(back).valid);
  OVK_FUZZ_CHECK(Kx::ToIString(back) == wide);
}

void checkWideInput(const std::uint8_t* data, std::size_t size) {
  std::wstring wide(size / sizeof(wchar_t), L'\0');
  std::memcpy(wide.data(), data, wide.size() * sizeof(wchar_t));
  std::string expected;
  std::wstring readBack;
  for (wchar_t unit : wide) {
    const wchar_t kept = isScalarValue(unit) ? unit : kReplacement;
    appendUtf8(expected, static_cast<char32_t>(kept));
    readBack.push_back(kept);
  }
  const std::string narrow = Kx::ToHString(wide);
  OVK_FUZZ_CHECK(narrow == expected);
  OVK_FUZZ_CHECK(Kx::ToIString(narrow) == readBack);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkNarrowInput(std::string(reinterpret_cast<const char*>(data), size));
  checkWideInput(data, size);
  return 0;
}
