#include "report/CaptureStacks.h"
#include "fold/FoldReport.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace ovk::capture;
namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines)
    text += line + "\n";
  return text;
}

StackFold someStacks() {
  StackFold fold;
  fold.feed("demo 10/10 1.000000000: cpu-clock:\n\t 401200 main (/opt/demo)\n\n");
  fold.finish();
  return fold;
}

} // namespace

// A page that cannot be made costs the page only: the folded stacks are
// written, and the summary says why there is no page.
TEST(CaptureStacks, MissingPagePartsCostOnlyThePage) {
  ovk::test::TempDir dir("stacks");
  StacksRequest request;
  request.folder = dir.path().string();
  const StacksOutcome outcome = writeStackFiles(someStacks(), request, (dir / "no-parts").string());
  EXPECT_EQ(outcome.written, std::vector<std::string>{kFoldedName});
  const std::string lines = joined(outcome.lines);
  EXPECT_NE(lines.find("No flame graph: the page's parts are missing (cannot read " +
                       (dir / "no-parts").string() + "/speedscope.js: No such file or directory)"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("Folded stacks: Report.folded.txt (1 distinct CPU stacks)"),
            std::string::npos)
      << lines;
  EXPECT_FALSE(fs::exists(dir / "profile.html"));
}

// perf's own words say why it could not read the report; its notes on fields
// it ignores for some events are not taken for the reason.
TEST(CaptureStacks, PerfScriptFailuresNameTheirCause) {
  ovk::test::TempDir dir("stacks");
  { std::ofstream(dir / "Report.etl") << "not perf data\n"; }
  const struct {
    std::string report;
    std::string cause;
  } cases[] = {
      {(dir / "missing.etl").string(), "failed to open " + (dir / "missing.etl").string()},
      {(dir / "Report.etl").string(), "incompatible file format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    std::vector<std::string> argv{"perf"};
    for (auto& argument : perfScriptArguments(c.report, true))
      argv.push_back(argument);
    StackFold fold;
    const PerfScriptFold outcome = foldPerfScript(argv, fold, -1, std::chrono::seconds(60));
    EXPECT_FALSE(outcome.ok());
    EXPECT_FALSE(outcome.perfScript.interrupted);
    EXPECT_NE(outcome.error().find("perf script ended with exit status 255: " + c.cause),
              std::string::npos)
        << outcome.error();
  }
}

// The page repeats the recorder's notes on what the report covers, read
// from a plain file only: a link in the notes' place, which could lead root
// to another file, is not followed.
TEST(CaptureStacks, ThePageRepeatsTheRecordersNotesFromAPlainFileOnly) {
  if (std::string(OVK_PAGE_PARTS).empty())
    GTEST_SKIP() << "the page's parts were not built (scripts/install-deps.sh installs them)";
  ovk::test::TempDir dir("stacks");
  { std::ofstream(dir / "elsewhere.txt") << "Coverage: a line the user may not read\n"; }
  const struct {
    const char* name;
    bool plain;
  } cases[] = {{"plain", true}, {"link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    fs::create_directory(folder);
    if (c.plain)
      std::ofstream(folder / "Report.etl.notes.txt")
          << "Recorded by ovk-recorder.\nProfiles: CPU\n"
             "Coverage: memory mode, a ring of 16 MiB per CPU. The rings wrapped on 2 of 4 CPUs.\n";
    else
      fs::create_symlink(dir / "elsewhere.txt", folder / "Report.etl.notes.txt");
    StacksRequest request;
    request.folder = folder.string();
    request.report = (folder / "Report.etl").string();
    const StacksOutcome outcome = writeStackFiles(someStacks(), request, OVK_PAGE_PARTS);
    ASSERT_EQ(outcome.written.size(), 3u) << joined(outcome.lines);
    const std::string page = ovk::test::readFile(folder / "profile.html");
    EXPECT_EQ(page.find("a line the user may not read"), std::string::npos);
    EXPECT_EQ(page.find("The recorder's notes: Coverage: memory mode, a ring of 16 MiB per CPU. "
                        "The rings wrapped on 2 of 4 CPUs.") != std::string::npos,
              c.plain);
    EXPECT_EQ(page.find("Profiles: CPU"), std::string::npos) << "only the coverage is repeated";
  }
}
