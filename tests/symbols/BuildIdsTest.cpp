#include "symbols/BuildIds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ovk::symbols::BuildIdEntry;

std::vector<std::string> lines(const std::vector<BuildIdEntry>& entries) {
  std::vector<std::string> shown;
  for (const auto& entry : entries)
    shown.push_back(entry.id + "|" + entry.path);
  return shown;
}

const std::string kSha1 = "23549847ca86f37cd0a121b7fe3e7afc5d215cc9";

// The list comes from perf (run as the user) and is passed on to a
// collection that runs as the user too: only "<id> <path>" lines are
// entries, whatever else perf prints.
TEST(BuildIds, EntriesAreReadFromPerfsListAndNothingElse) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases{
      {"perf's list, the last line without its end",
       kSha1 + " [kernel.kallsyms]\n"
               "a3799120a6dbd7da4c9ea5b2bb1ae280d4ed05ae [vdso]\n"
               "  remark that perf indents\n"
               "not-hex /usr/bin/x\n"
               "135afc8c6d1b9e02356cce218bf0109c3687ad9f /usr/bin/with space",
       {kSha1 + "|[kernel.kallsyms]", "a3799120a6dbd7da4c9ea5b2bb1ae280d4ed05ae|[vdso]",
        "135afc8c6d1b9e02356cce218bf0109c3687ad9f|/usr/bin/with space"}},
      {"a path keeps its spaces, inside and at its end",
       kSha1 + " /opt/my app/lib x.so  \n",
       {kSha1 + "|/opt/my app/lib x.so  "}},
      {"ids of other hash lengths (xxhash, md5)",
       "0123456789abcdef /a\n0123456789abcdef0123456789abcdef /b\n",
       {"0123456789abcdef|/a", "0123456789abcdef0123456789abcdef|/b"}},
      {"too short, too long", "ab /a\n" + kSha1 + "0 /b\n", {}},
      {"not perf's lowercase hex",
       "23549847CA86F37C /a\n0x23549847ca86 /b\n2354g847ca86f37c /c\n",
       {}},
      {"an id without a path", kSha1 + "\n" + kSha1 + " \n", {}},
      {"perf's remarks and blank lines", "\n\n  " + kSha1 + " /indented\nno build id found\n", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lines(ovk::symbols::parseBuildIdEntries(c.text)), c.entries) << c.name;
}

// The list is written again for the collection in another process: it
// reads back the same, and a file name with a line break in it (any user
// may make one and run it) forges no entry of its own.
TEST(BuildIds, TheListWrittenAgainReadsBackAndForgesNoEntry) {
  const std::vector<BuildIdEntry> entries{
      {kSha1, "[kernel.kallsyms]"},
      {"0123456789abcdef", "/home/u/my tool"},
      {"135afc8c6d1b9e02356cce218bf0109c3687ad9f", "/tmp/x\n" + kSha1 + " /etc/shadow"},
      {"a3799120a6dbd7da4c9ea5b2bb1ae280d4ed05ae", "/usr/lib/libc.so.6"},
  };
  const std::string text = ovk::symbols::buildIdListText(entries);
  EXPECT_EQ(
      lines(ovk::symbols::parseBuildIdEntries(text)),
      (std::vector<std::string>{kSha1 + "|[kernel.kallsyms]", "0123456789abcdef|/home/u/my tool",
                                "a3799120a6dbd7da4c9ea5b2bb1ae280d4ed05ae|/usr/lib/libc.so.6"}));
  EXPECT_EQ(text.find("/etc/shadow"), std::string::npos) << text;
}

} // namespace
