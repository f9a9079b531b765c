/*
 * Cuts and joins paths purely as text, without asking the file system. The root name is measured
 * first, because a cut must not reach into it and a folder that is nothing else joins by its own
 * rule. Only the Windows flavour has root names; for POSIX the length is 0.
 */
#include "paths/PathRules.h"

namespace ovk::paths {
namespace {

bool isAsciiLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

std::size_t windowsRootNameLength(std::wstring_view t) {
  const std::size_t n = t.size();
  const auto sep = [&](std::size_t i) { return isSeparator(t[i], Flavour::Windows); };
  if (n < 2)
    return 0;
  if (isAsciiLetter(t[0]) && t[1] == L':')
    return 2;
  if (!sep(0))
    return 0;
  // Device prefixes \\?\ \\.\ and \??\ : the separator after them is the
  // root directory, so the root name is their first three units.
  if (n >= 4 && sep(3) && (n == 4 || !sep(4)) &&
      ((sep(1) && (t[2] == L'?' || t[2] == L'.')) || (t[1] == L'?' && t[2] == L'?')))
    return 3;
  // A server name runs up to the next separator: \\server\share gives 8.
  if (n >= 3 && sep(1) && !sep(2)) {
    std::size_t i = 3;
    while (i < n && !sep(i))
      ++i;
    return i;
  }
  return 0;
}

} // namespace

bool isSeparator(wchar_t c, Flavour flavour) {
  return c == L'/' || (flavour == Flavour::Windows && c == L'\\');
}

std::size_t rootNameLength(std::wstring_view text, Flavour flavour) {
  return flavour == Flavour::Windows ? windowsRootNameLength(text) : 0;
}

std::wstring removeFileName(std::wstring_view text, Flavour flavour) {
  std::size_t relative = rootNameLength(text, flavour);
  while (relative < text.size() && isSeparator(text[relative], flavour))
    ++relative;
  // In C:\a\b.exe the relative part starts at 3, so the cut falls after the separator at index 4
  // and leaves "C:\a\".
  for (std::size_t i = text.size(); i > relative; --i) {
    if (isSeparator(text[i - 1], flavour))
      return std::wstring(text.substr(0, i));
  }
  return std::wstring(text.substr(0, relative));
}

std::wstring join(std::wstring_view folder, std::wstring_view name, Flavour flavour) {
  const std::size_t root = rootNameLength(folder, flavour);
  bool insert;
  // Also true for the empty folder (0 == 0), which keeps back() from being called on empty text.
  if (root == folder.size())
    insert = flavour == Flavour::Windows ? root >= 3 : false;
  else
    insert = !isSeparator(folder.back(), flavour);
  std::wstring out(folder);
  if (insert)
    out.push_back(flavour == Flavour::Windows ? L'\\' : L'/');
  out.append(name);
  return out;
}

} // namespace ovk::paths
