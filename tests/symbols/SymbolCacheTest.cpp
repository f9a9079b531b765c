#include "symbols/SymbolCache.h"

#include "HostileUser.h"
#include "PerfProbe.h"
#include "ProgramRun.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ovk::symbols::SymbolCacheOutcome;
using ovk::test::readFile;

const std::string kDriver = OVK_SYMBOLS_DRIVER;
const std::string kHot = OVK_HOT_PROGRAM;
const std::string kSecret = OVK_SECRET_PROGRAM;
const std::string kNoBuildId = OVK_NO_BUILD_ID_PROGRAM;

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The object's build id as perf reads it from the file.
std::string buildIdOf(const std::string& perf, const fs::path& object) {
  ovk::test::ProgramRun listed({perf, "buildid-list", "-i", object.string()});
  EXPECT_EQ(listed.finish(), 0) << listed.error;
  return listed.output.substr(0, listed.output.find('\n'));
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// JIT maps by perf's name in /tmp, under numbers no process has; removed at
// the end.
struct JitMaps {
  explicit JitMaps(int count) {
    const long long base = 9000000000LL + 8LL * ::getpid();
    for (int i = 0; i < count; ++i) {
      paths.push_back("/tmp/perf-" + std::to_string(base + i) + ".map");
      ::unlink(paths.back().c_str());
    }
  }
  ~JitMaps() {
    for (const auto& path : paths)
      ::unlink(path.c_str());
  }
  std::vector<std::string> paths;
};

TEST(SymbolCache, JitMapsAreTakenOnlyByPerfsName) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"/tmp/perf-4242.map", true},
      {"/tmp/perf-1.map", true},
      {"/tmp/perf-.map", false},
      {"/tmp/perf-42a.map", false},
      {"/tmp/perf-42.map.old", false},
      {"/tmp/perf-1/../../etc/shadow.map", false},
      {"/tmp/perf-42.map/../../../etc/shadow", false},
      {"/var/tmp/perf-42.map", false},
      {"/tmp/jit/perf-42.map", false},
      {"tmp/perf-42.map", false},
      {"/tmp/perf-" + std::string(20, '9') + ".map", false},
  };
  for (const auto& [path, taken] : cases)
    EXPECT_EQ(ovk::symbols::isJitMapName(path), taken) << path;
}

// The outcome crosses from the process that collected as the user to the
// one that reports it: read back whole or not at all, and nothing in a
// left-out path can reach a terminal as a control sequence.
TEST(SymbolCache, TheOutcomeTextReadsBackOnlyWhole) {
  SymbolCacheOutcome outcome;
  outcome.ok = true;
  outcome.objects = 12;
  outcome.bytes = 1234567890123ULL;
  outcome.kernel = true;
  outcome.jitMaps = 2;
  outcome.leftOut = {"/usr/bin/x y: not readable by this user", "/opt/\x1b[2Jz: no longer there"};
  const std::string text = ovk::symbols::outcomeText(outcome);
  std::string error;
  const auto back = ovk::symbols::parseOutcomeText(text, error);
  ASSERT_TRUE(back) << error;
  EXPECT_TRUE(back->ok);
  EXPECT_EQ(back->objects, 12u);
  EXPECT_EQ(back->bytes, 1234567890123ULL);
  EXPECT_TRUE(back->kernel);
  EXPECT_EQ(back->jitMaps, 2u);
  EXPECT_EQ(back->leftOut, (std::vector<std::string>{"/usr/bin/x y: not readable by this user",
                                                     "/opt/?[2Jz: no longer there"}));

  // A collection that left out more than the reader takes, by count or by
  // bytes, still reads back: the paths past that are counted, not named.
  const std::vector<std::tuple<const char*, std::size_t, std::size_t>> longReports{
      {"more lines than the reader takes", 10001, 40},
      {"more bytes than the reader takes", 300, 4000},
  };
  for (const auto& [name, count, length] : longReports) {
    SymbolCacheOutcome many;
    many.ok = true;
    for (std::size_t i = 0; i < count; ++i)
      many.leftOut.push_back("/p/" + std::to_string(i) + std::string(length, 'x') +
                             ": no longer there");
    many.leftOut.push_back("/line\nbreak: no longer there");
    const std::string manyText = ovk::symbols::outcomeText(many);
    error.clear();
    const auto manyBack = ovk::symbols::parseOutcomeText(manyText, error);
    EXPECT_TRUE(manyBack) << name << ": " << error;
    if (!manyBack)
      continue;
    EXPECT_GT(manyBack->moreLeftOut, 1u) << name;
    EXPECT_EQ(manyBack->leftOut.size() + manyBack->moreLeftOut, count + 1) << name;
    EXPECT_TRUE(
        std::equal(manyBack->leftOut.begin(), manyBack->leftOut.end(), many.leftOut.begin()))
        << name;
  }

  const std::string whole = "objects 1\nbytes 2\nkernel no\njit 0\n";
  const std::vector<std::pair<const char*, std::string>> refused{
      {"nothing", ""},
      {"a line missing", "objects 1\nbytes 2\nkernel no\n"},
      {"a line twice", whole + "objects 1\n"},
      {"not a number", "objects 1x\nbytes 2\nkernel no\njit 0\n"},
      {"a sign", "objects -1\nbytes 2\nkernel no\njit 0\n"},
      {"a number too long", "objects 1\nbytes " + std::string(20, '9') + "\nkernel no\njit 0\n"},
      {"neither yes nor no", "objects 1\nbytes 2\nkernel maybe\njit 0\n"},
      {"a left line without a path", whole + "left \n"},
      {"an unknown line", whole + "extra 1\n"},
      {"more given twice", whole + "more 1\nmore 1\n"},
      {"more not a number", whole + "more x\n"},
      {"cut mid-line", whole + "left /usr/bin/x: no longer th"},
      {"too long", whole + std::string(1 << 20, 'x') + "\n"},
  };
  for (const auto& [name, refusedText] : refused) {
    error.clear();
    EXPECT_FALSE(ovk::symbols::parseOutcomeText(refusedText, error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

// What is there already may be somebody else's (a link planted where the
// folder goes) or an older collection's: it is refused, and nothing in it
// changes.
TEST(SymbolCache, AFolderThatIsThereAlreadyIsRefusedAndLeftAsItWas) {
  const std::string perf = ovk::test::perfPath();
  if (perf.empty())
    GTEST_SKIP() << "perf is not installed (linux-perf)";
  ovk::test::TempDir dir("symbols-there");
  const fs::path hot = dir / "ovkhot";
  fs::copy_file(kHot, hot);
  const std::vector<ovk::symbols::BuildIdEntry> entries{{buildIdOf(perf, hot), hot.string()}};
  fs::create_directory(dir / "folder");
  writeFile(dir / "folder" / "kept", "an older collection");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");
  writeFile(dir / "file", "a file");
  for (const char* name : {"folder", "link", "file"}) {
    const fs::path there = dir / name;
    const auto outcome =
        ovk::symbols::fillSymbolCache({perf, entries, {}, there.string()},
                                      std::chrono::steady_clock::now() + std::chrono::seconds(60));
    EXPECT_FALSE(outcome.ok) << name;
    EXPECT_EQ(outcome.error, "cannot make " + there.string() + ": File exists") << name;
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    left.push_back(entry.path().lexically_relative(dir.path()).string());
  EXPECT_EQ(sorted(left), (std::vector<std::string>{"elsewhere", "file", "folder", "folder/kept",
                                                    "link", "ovkhot"}));
}

// The collection as the tools run it: in a process of the user the symbols
// are for. What that user may read goes in, as plain files (a ZIP keeps
// them whole), where perf looks for it by build id; what the user may not
// read, what is no longer the file that ran and what is gone stays out, each
// with its reason.
TEST(SymbolCache, TheUsersCollectionHoldsWhatTheUserMayReadAsPlainFiles) {
  const std::string perf = ovk::test::perfPath();
  if (perf.empty())
    GTEST_SKIP() << "perf is not installed (linux-perf)";
  OVK_MAKE_HOSTILE_USER(user);
  ovk::test::TempDir dir("symbols-user");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path objects = dir / "bin dir";
  fs::create_directory(objects);
  fs::permissions(objects, fs::perms(0755));
  const fs::path hot = objects / "ovkhot";
  const fs::path rebuilt = objects / "rebuilt";
  const fs::path secret = objects / "ovksecret";
  const fs::path copy = objects / "copy of ovkhot";
  const fs::path hardLink = objects / "ovkhot again";
  fs::copy_file(kHot, hot);
  fs::copy_file(kHot, copy);
  fs::create_hard_link(hot, hardLink);
  fs::copy_file(kNoBuildId, rebuilt);
  fs::copy_file(kSecret, secret);
  fs::permissions(secret, fs::perms(0600));
  const std::string hotId = buildIdOf(perf, hot);
  const std::string secretId = buildIdOf(perf, secret);
  ASSERT_EQ(hotId.size(), 40u) << hotId;
  ASSERT_EQ(secretId.size(), 40u) << secretId;
  ASSERT_NE(hotId, secretId);
  // Ids the files do not have: each row its own, so that no row's entry can
  // answer for another's.
  const auto stale = [](char digit) { return std::string(40, digit); };
  const std::vector<ovk::symbols::BuildIdEntry> entries{
      {hotId, hot.string()},
      // The same object under other paths, each of which ran: its files are
      // in the cache once, and each path counts as collected.
      {hotId, copy.string()},
      {hotId, hardLink.string()},
      // Replaced while it was recorded: the path again, with its earlier id.
      {stale('1'), hot.string()},
      // Rebuilt since, without a build id.
      {stale('2'), rebuilt.string()},
      {secretId, secret.string()},
      {stale('3'), hot.string() + " (deleted)"},
      {stale('4'), (objects / "gone").string()},
  };
  const fs::path list = dir / "list";
  writeFile(list, ovk::symbols::buildIdListText(entries));

  const JitMaps maps(3);
  const std::string jitText = "7f0000001000 40 jitted_function\n";
  writeFile(maps.paths[0], jitText);
  writeFile(maps.paths[1], "root's own\n");
  ::chmod(maps.paths[1].c_str(), 0600);
  // maps.paths[2] is not there; a map by another name is not taken at all.
  const fs::path otherName = dir / "perf-1.map";
  writeFile(otherName, "not perf's\n");

  const fs::path cache = user.makeFolder(dir.path(), "home") / "symbols";
  std::vector<std::string> argv{kDriver, "collect", perf, cache.string(), list.string()};
  argv.insert(argv.end(), maps.paths.begin(), maps.paths.end());
  argv.push_back(otherName.string());
  ovk::test::ProgramRun collect(argv, {}, "", ovk::process::Credential{user.uid, user.gid, {}});
  ASSERT_EQ(collect.finish(), 0) << collect.error;
  std::string error;
  const auto outcome = ovk::symbols::parseOutcomeText(collect.output, error);
  ASSERT_TRUE(outcome) << error << ": " << collect.output;

  EXPECT_EQ(outcome->objects, 3u);
  EXPECT_FALSE(outcome->kernel);
  EXPECT_EQ(outcome->jitMaps, 1u);
  const std::string notTheFile =
      ": not the file that ran (changed since, or seen in another mount namespace)";
  EXPECT_EQ(
      sorted(outcome->leftOut),
      sorted({hot.string() + notTheFile, rebuilt.string() + notTheFile,
              secret.string() + ": not readable by this user",
              hot.string() + " (deleted): deleted before the stop",
              (objects / "gone").string() + ": no longer there",
              maps.paths[1] + ": not readable by this user", maps.paths[2] + ": no longer there"}));

  const fs::path elf = cache / ".build-id" / hotId.substr(0, 2) / hotId.substr(2) / "elf";
  EXPECT_EQ(fs::symlink_status(elf).type(), fs::file_type::regular);
  EXPECT_EQ(readFile(elf), readFile(hot));
  EXPECT_FALSE(fs::exists(cache / ".build-id" / secretId.substr(0, 2)));
  EXPECT_EQ(readFile(cache / ".jit" / fs::path(maps.paths[0]).filename()), jitText);
  // Nothing but perf's layout: no entry folder left under an object's own
  // path names, so no second copy in the folder or in its bytes.
  const fs::path entry = fs::path(".build-id") / hotId.substr(0, 2) / hotId.substr(2);
  const fs::path jitCopy = fs::path(".jit") / fs::path(maps.paths[0]).filename();
  std::uint64_t bytes = 0;
  std::vector<std::string> files;
  for (const auto& found : fs::recursive_directory_iterator(cache)) {
    EXPECT_FALSE(found.is_symlink()) << found.path() << " is a link";
    if (!found.is_regular_file())
      continue;
    bytes += found.file_size();
    const fs::path relative = found.path().lexically_relative(cache);
    files.push_back(relative.parent_path() == entry ? (entry / "*").string() : relative.string());
  }
  EXPECT_EQ(outcome->bytes, bytes);
  files = sorted(files);
  files.erase(std::unique(files.begin(), files.end()), files.end());
  EXPECT_EQ(files, sorted({(entry / "*").string(), jitCopy.string()}));
}

} // namespace
