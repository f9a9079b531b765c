// perf script run and folded: what the reading of its output says and how
// perf script itself ended are told apart, since the capture keeps going
// after a failed reading but stops at once after a cancel.
#include "fold/FoldReport.h"
#include "io/UniqueFd.h"

#include "PerfScriptRecords.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace ovk::capture;
using namespace ovk::test;

// Each case lets /bin/sh stand in for perf script, so its output, stderr and way of ending can be
// chosen freely. The end of the reading and the end of the child are checked separately: a child
// that fails after its output was read whole still gives Complete.
TEST(FoldReport, ThePerfScriptsEndAndTheReadingsAreToldApart) {
  TempDir dir("fold");
  const std::string text = (dir / "script.txt").string();
  { std::ofstream(text) << record("demo", 10, 10, "1.0", "cpu-clock", {kMain}); }
  ovk::io::UniqueFd cancelRead, cancelWrite;
  ASSERT_TRUE(ovk::io::makePipe(cancelRead, cancelWrite));
  // The byte is there before any case runs, so the cancelled case finds its pipe readable at once.
  // The other cases get -1 in its place.
  ASSERT_EQ(::write(cancelWrite.get(), "x", 1), 1);
  using End = FoldRead::End;
  const struct {
    const char* name;
    // The sleeping cases use exec so that sleep replaces the shell: stopping the started process
    // then leaves no sleep behind.
    std::vector<std::string> argv;
    bool cancel;
    std::chrono::milliseconds limit;
    End read;
    // True where the run was cut short from this side, by limit or cancel. A shell that kills
    // itself with SIGKILL leaves it false.
    bool interrupted;
    // Empty also means that ok() holds. With exit status 3 the "Ignoring." note is left out and
    // just "real trouble" is quoted.
    std::string error;
    std::string folded;
  } cases[] = {
      {"read whole, exit 0",
       {"/bin/sh", "-c", "cat " + text},
       false,
       std::chrono::seconds(60),
       End::Complete,
       false,
       "",
       "demo;main 1\n"},
      {"read whole, then a failure past perf's notes",
       {"/bin/sh", "-c",
        "cat " + text +
            "; printf 'Samples for some event lack a field. Ignoring.\\nreal trouble\\n' >&2; exit "
            "3"},
       false,
       std::chrono::seconds(60),
       End::Complete,
       false,
       "perf script ended with exit status 3: real trouble",
       "demo;main 1\n"},
      {"killed on its own",
       {"/bin/sh", "-c", "kill -KILL $$"},
       false,
       std::chrono::seconds(60),
       End::Complete,
       false,
       "perf script ended with killed by signal 9 (SIGKILL)",
       ""},
      {"over its limit",
       {"/bin/sh", "-c", "exec sleep 60"},
       false,
       std::chrono::milliseconds(200),
       End::TimedOut,
       true,
       "perf script took too long",
       ""},
      {"cancelled",
       {"/bin/sh", "-c", "exec sleep 60"},
       true,
       std::chrono::seconds(60),
       End::Cancelled,
       true,
       "cancelled",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StackFold fold;
    const PerfScriptFold outcome =
        foldPerfScript(c.argv, fold, c.cancel ? cancelRead.get() : -1, c.limit);
    EXPECT_TRUE(outcome.perfScript.started);
    EXPECT_EQ(outcome.read.end, c.read);
    EXPECT_EQ(outcome.perfScript.interrupted, c.interrupted);
    EXPECT_EQ(outcome.ok(), c.error.empty());
    EXPECT_EQ(outcome.error(), c.error);
    // A reading that was cut short promises no particular stacks, so its fold is not compared.
    if (outcome.read.complete()) {
      std::ostringstream folded;
      fold.writeFolded(folded);
      EXPECT_EQ(folded.str(), c.folded);
    }
  }
}

TEST(FoldReport, APerfScriptThatCannotStartSaysWhy) {
  StackFold fold;
  const PerfScriptFold outcome =
      foldPerfScript({"/nonexistent/perf", "script"}, fold, -1, std::chrono::seconds(60));
  EXPECT_FALSE(outcome.perfScript.started);
  EXPECT_FALSE(outcome.ok());
  // rfind at position 0 is a starts-with test; the reason after the prefix is left open.
  EXPECT_EQ(outcome.error().rfind("cannot run perf script: ", 0), 0u) << outcome.error();
}
