// The bundle away from the machine that recorded: an elevated capture for a
// user records that user's program (built with symbols) while root runs a
// program only root may read; then the user's program is moved away. The
// bundle alone must name its hot function, hold nothing the user could not
// read, and its pprof profile, read by an independent decoder, must hold the
// folded file's stacks and counts.
#include "HostileUser.h"
#include "PerfProbe.h"
#include "ProgramRun.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ovk::test::ProgramRun;
using ovk::test::readFile;
using ovk::test::TempDir;

namespace {

const std::string kTool = OVK_CAPTURE_TOOL;
const std::string kHot = OVK_HOT_PROGRAM;
const std::string kSecret = OVK_SECRET_PROGRAM;
const std::string kNode = OVK_NODE_PROGRAM;
const std::string kNodeModules = OVK_PAGE_NODE_MODULES;
const std::string kReadPprof = OVK_READ_PPROF;

std::string whyNoBundle() {
  if (::geteuid() != 0)
    return "recording the whole machine needs root";
  if (!fs::exists(fs::path(kTool).parent_path() / "wpr.exe"))
    return "the recorder is not beside the tool";
  if (const auto why = ovk::test::whyPerfCannotRecord())
    return "perf cannot record here: " + *why;
  if (kNode.empty() || kNodeModules.empty() || !fs::exists(fs::path(kNodeModules) / "pprof-format"))
    return "Node.js or the page's npm packages (pprof-format) are not installed";
  return {};
}

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// perf report's functions for `comm`, with the build-id cache at `cache`.
std::string reportedFunctions(const fs::path& report, const fs::path& cache,
                              const std::string& comm) {
  ProgramRun perf({ovk::test::perfPath(), "--buildid-dir", cache.string(), "report", "-i",
                   report.string(), "--force", "--stdio", "--sort", "sym", "-g", "none", "--comm",
                   comm});
  EXPECT_EQ(perf.finish(), 0) << perf.error;
  return perf.output;
}

// The objects a build-id cache holds, by the path the report names them
// with (perf buildid-list): perf's cache keeps each by its build id.
std::vector<std::string> cachedObjects(const fs::path& report, const fs::path& cache) {
  ProgramRun listed({ovk::test::perfPath(), "buildid-list", "-i", report.string(), "--force"});
  EXPECT_EQ(listed.finish(), 0) << listed.error;
  std::vector<std::string> objects;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos || space < 3)
      continue;
    const std::string id = line.substr(0, space);
    if (fs::exists(cache / ".build-id" / id.substr(0, 2) / id.substr(2) / "elf"))
      objects.push_back(line.substr(space + 1));
  }
  return objects;
}

} // namespace

TEST(CaptureBundle, TheBundleAloneSymbolisesAndHoldsOnlyWhatTheUserMayRead) {
  const std::string why = whyNoBundle();
  if (!why.empty())
    GTEST_SKIP() << why;
  OVK_MAKE_HOSTILE_USER(user);
  TempDir dir("bundle");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path home = user.makeFolder(dir.path(), "home");
  const fs::path program = home / "ovkhot";
  fs::copy_file(kHot, program);
  ASSERT_EQ(::chown(program.c_str(), user.uid, user.gid), 0);
  const fs::path rootOnly = dir / "root-only";
  fs::create_directory(rootOnly);
  fs::permissions(rootOnly, fs::perms(0700));
  const fs::path secret = rootOnly / "ovksecret";
  fs::copy_file(kSecret, secret);

  const fs::path out = home / "out";
  // Through the shell: root's lookup of the command takes only programs in
  // folders of root's.
  ProgramRun capture({kTool, "--profiles", "CPU", "--no-zip", "--output", out.string(), "--",
                      "/bin/sh", "-c", "exec " + program.string() + " 2"},
                     {{"PKEXEC_UID", std::to_string(user.uid)}});
  ASSERT_TRUE(capture.waitForError("recording while")) << capture.error;
  EXPECT_EQ(ovk::test::runProgram({secret.string(), "0.5"}), 0);
  ASSERT_EQ(capture.finish(), 0) << capture.error;
  const std::string summary = readFile(out / "summary.txt");
  ASSERT_NE(summary.find("Symbols: symbols/"), std::string::npos) << summary;

  // Root's program ran and was sampled, and stayed out; everything in the
  // cache is something the user may read.
  EXPECT_NE(summary.find("left out: " + secret.string() + ": not readable by this user"),
            std::string::npos)
      << summary;
  const auto objects = cachedObjects(out / "Report.etl", out / "symbols");
  EXPECT_NE(std::find(objects.begin(), objects.end(), program.string()), objects.end());
  for (const auto& object : objects) {
    EXPECT_EQ(object.find("root-only"), std::string::npos) << object;
    EXPECT_EQ(user.run({"/usr/bin/test", "-r", object}), 0)
        << object << " is not the user's to read";
  }
  struct stat info {};
  ASSERT_EQ(::lstat((out / "symbols").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, user.uid);

  // Read where the program is not: the bundle's cache names its function,
  // an empty cache does not.
  fs::rename(program, dir / "moved-away");
  const fs::path empty = dir / "empty-cache";
  fs::create_directory(empty);
  EXPECT_NE(reportedFunctions(out / "Report.etl", out / "symbols", "ovkhot").find("ovk_hot_loop"),
            std::string::npos);
  EXPECT_EQ(reportedFunctions(out / "Report.etl", empty, "ovkhot").find("ovk_hot_loop"),
            std::string::npos)
      << "the program was found without the bundle";

  // The kernel's symbols are what the user's own /proc/kallsyms shows.
  const fs::path seen = home / "kallsyms-seen";
  ASSERT_EQ(user.run({"/bin/sh", "-c", "cat /proc/kallsyms > " + seen.string()}), 0);
  const std::string userView = readFile(seen);
  const bool showsAddresses =
      sortedLines(userView).size() > 0 &&
      userView.substr(0, userView.find(' ')).find_first_not_of('0') != std::string::npos;
  std::string copied;
  const fs::path kernel = out / "symbols" / "[kernel.kallsyms]";
  if (fs::exists(kernel))
    for (const auto& entry : fs::directory_iterator(kernel))
      copied = readFile(entry.path() / "kallsyms");
  if (showsAddresses)
    EXPECT_EQ(copied, userView) << "the kernel's symbols are not the user's view";
  else
    EXPECT_FALSE(fs::exists(kernel)) << "kernel symbols for a user who sees no addresses";

  // pprof-format's reading: the folded file's stacks with their counts, and
  // a mapping with the program's build id.
  ProgramRun reader({kNode, kReadPprof, (out / "profile.pb.gz").string()},
                    {{"NODE_PATH", kNodeModules}});
  ASSERT_EQ(reader.finish(), 0) << reader.error;
  std::vector<std::string> stacks;
  bool programMapped = false;
  for (const auto& line : sortedLines(reader.output)) {
    if (line.rfind("mapping " + program.string() + " ", 0) == 0)
      programMapped = line.substr(line.rfind(' ') + 1) != "-";
    else if (line.rfind("type ", 0) != 0 && line.rfind("time ", 0) != 0 &&
             line.rfind("duration ", 0) != 0 && line.rfind("mapping ", 0) != 0)
      stacks.push_back(line);
  }
  EXPECT_NE(reader.output.find("type samples count\ntype cpu nanoseconds\n"), std::string::npos)
      << reader.output.substr(0, 300);
  EXPECT_TRUE(programMapped) << "no mapping with a build id for " << program;
  // Frames of one name in different objects are one stack in text: both
  // sides are added up by their text.
  std::map<std::string, std::uint64_t> byText;
  for (const auto& line : sortedLines(readFile(out / "Report.folded.txt")))
    byText[line.substr(0, line.rfind(' '))] += std::stoull(line.substr(line.rfind(' ') + 1));
  std::vector<std::string> folded;
  for (const auto& [stack, count] : byText)
    folded.push_back(stack + " " + std::to_string(count));
  std::sort(folded.begin(), folded.end());
  std::vector<std::string> onlyPprof, onlyFolded;
  std::set_difference(stacks.begin(), stacks.end(), folded.begin(), folded.end(),
                      std::back_inserter(onlyPprof));
  std::set_difference(folded.begin(), folded.end(), stacks.begin(), stacks.end(),
                      std::back_inserter(onlyFolded));
  onlyPprof.resize(std::min<std::size_t>(onlyPprof.size(), 3));
  onlyFolded.resize(std::min<std::size_t>(onlyFolded.size(), 3));
  EXPECT_EQ(onlyPprof, std::vector<std::string>{}) << "stacks of the pprof profile alone";
  EXPECT_EQ(onlyFolded, std::vector<std::string>{}) << "stacks of the folded file alone";
  EXPECT_EQ(stacks.size(), folded.size());
}
