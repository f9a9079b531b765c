#include <OvkPlatform/SystemHelpers.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

std::string foldedCopy(const std::string& text) {
  std::string copy = text;
  // tolower is defined only for EOF and unsigned char values: a byte above
  // 0x7F passed as a negative char is undefined (and trips a debug assertion
  // in the Microsoft runtime). In the default locale it stays as it is.
  for (char& c : copy)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return copy;
}

} // namespace

int OVK::compareIgnoreCase(const std::string& a, const std::string& b) {
  const std::string left = foldedCopy(a);
  const std::string right = foldedCopy(b);
  const std::size_t common = std::min(left.size(), right.size());
  if (const int order = std::memcmp(left.data(), right.data(), common); order != 0)
    return order;
  if (left.size() == right.size())
    return 0;
  return left.size() < right.size() ? -1 : 1;
}
