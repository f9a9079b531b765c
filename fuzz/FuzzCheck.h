// What the fuzz targets share: a check that turns a broken rule into a
// finding, and the small text helpers their models use.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Aborts with the failed condition; libFuzzer then saves the input.
#define OVK_FUZZ_CHECK(condition)                                                                  \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "rule broken: %s (%s:%d)\n", #condition, __FILE__, __LINE__);           \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

namespace ovk::fuzz {

/// Each byte as one wide unit: the rules under test only give meaning to
/// ASCII characters, so every other unit is as good as any.
inline std::wstring widen(const std::string& bytes) {
  std::wstring out;
  for (unsigned char c : bytes)
    out.push_back(static_cast<wchar_t>(c));
  return out;
}

/// UTF-8 of a Unicode scalar value, straight from the encoding's table.
inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline bool isScalarValue(long long cp) {
  return (cp >= 0 && cp < 0xD800) || (cp > 0xDFFF && cp <= 0x10FFFF);
}

inline std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t cp : text)
    appendUtf8(out, cp);
  return out;
}

/// The code points as wide units (32 bits on the platforms the fuzzers run on).
inline std::wstring wide(const std::u32string& text) {
  return std::wstring(text.begin(), text.end());
}

/// Up to 48 code points, mostly from `interesting` (the characters a rule
/// gives meaning to), now and then any scalar value.
template <std::size_t N>
std::u32string pickCodePoints(FuzzedDataProvider& input, const char32_t (&interesting)[N]) {
  std::u32string out;
  const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 48);
  while (out.size() < length && input.remaining_bytes() > 0) {
    const auto pick = input.ConsumeIntegralInRange<std::size_t>(0, N);
    if (pick < N) {
      out.push_back(interesting[pick]);
    } else {
      const auto any = input.ConsumeIntegralInRange<std::uint32_t>(0, 0x10FFFF);
      out.push_back(isScalarValue(any) ? any : U'?');
    }
  }
  return out;
}

} // namespace ovk::fuzz
