// The path rules, both flavours: no fault for any text, and the invariants
// that the callers build on.
//   root name    a prefix: "X:" on Windows, or one that starts with a
//                separator; POSIX paths have none
//   file-name    removal keeps a prefix, drops no separator, never cuts into
//   removal      the root name and is idempotent
//   join         folder, at most one inserted separator, name; inserted exactly
//                when the folder is neither empty, nor ends in a separator, nor
//                is a root name shorter than three units (Windows)
#include "FuzzCheck.h"

#include "paths/PathRules.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

using namespace ovk::paths;
using ovk::fuzz::widen;

namespace {

bool endsWithSeparator(const std::wstring& text, Flavour flavour) {
  return !text.empty() && isSeparator(text.back(), flavour);
}

void checkRootName(const std::wstring& text, Flavour flavour) {
  const std::size_t root = rootNameLength(text, flavour);
  OVK_FUZZ_CHECK(root <= text.size());
  if (flavour == Flavour::Posix) {
    OVK_FUZZ_CHECK(root == 0);
    return;
  }
  if (root == 0)
    return;
  const bool drive = root == 2 && text[1] == L':' &&
                     ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z'));
  OVK_FUZZ_CHECK(drive || isSeparator(text[0], flavour));
}

void checkRemoveFileName(const std::wstring& text, Flavour flavour) {
  const std::wstring kept = removeFileName(text, flavour);
  OVK_FUZZ_CHECK(text.compare(0, kept.size(), kept) == 0);
  OVK_FUZZ_CHECK(kept.size() >= rootNameLength(text, flavour));
  for (std::size_t i = kept.size(); i < text.size(); ++i)
    OVK_FUZZ_CHECK(!isSeparator(text[i], flavour));
  OVK_FUZZ_CHECK(removeFileName(kept, flavour) == kept);
}

void checkJoin(const std::wstring& folder, const std::wstring& name, Flavour flavour) {
  const std::wstring joined = join(folder, name, flavour);
  const wchar_t inserted = flavour == Flavour::Windows ? L'\\' : L'/';
  const bool bareRoot = rootNameLength(folder, flavour) == folder.size();
  const bool expectSeparator =
      !folder.empty() && !endsWithSeparator(folder, flavour) && !(bareRoot && folder.size() < 3);
  std::wstring expected = folder;
  if (expectSeparator)
    expected.push_back(inserted);
  expected += name;
  OVK_FUZZ_CHECK(joined == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring whole = widen(std::string(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider input(data, size);
  const std::wstring folder = widen(input.ConsumeRandomLengthString(256));
  const std::wstring name = widen(input.ConsumeRemainingBytesAsString());
  for (Flavour flavour : {Flavour::Windows, Flavour::Posix}) {
    checkRootName(whole, flavour);
    checkRemoveFileName(whole, flavour);
    checkRemoveFileName(folder, flavour);
    checkJoin(folder, name, flavour);
  }
  return 0;
}
