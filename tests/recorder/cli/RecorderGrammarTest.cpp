/*
 * Feeds argument vectors, without a program name, to parseArguments and checks which outcome comes
 * back: an empty error with the matching type held in request, or an error text that tells why the
 * command was refused. Accepted lines are checked through the request they yield, refused ones
 * through a table of expected texts. The text from usageText is searched too, for what it has to
 * list and what it has to leave out.
 */
#include "cli/RecorderGrammar.h"

#include <gtest/gtest.h>

namespace {

using namespace ovk::recorder;

TEST(RecorderGrammar, TheLibrarysCommandLinesParse) {
  // As the library's argument strings arrive once split by the Windows rules.
  {
    const auto parsed = parseArguments({"-start", "CPU", "-start", "GPU"});
    ASSERT_EQ(parsed.error, "");
    // std::get throws when request holds another type, so the empty error is asserted first. The
    // reference points into parsed and is good only inside this block.
    const auto& start = std::get<StartRequest>(parsed.request);
    EXPECT_EQ(start.profiles, (std::vector<Profile>{Profile::Cpu, Profile::Gpu}));
  }
  {
    // The path holds a space but is one argument, and has to reach reportPath whole.
    const auto parsed = parseArguments({"-stop", "/out dir/Report.etl", "-skipPdbGen"});
    ASSERT_EQ(parsed.error, "");
    const auto& stop = std::get<StopRequest>(parsed.request);
    EXPECT_EQ(stop.reportPath, "/out dir/Report.etl");
    EXPECT_TRUE(stop.skipSymbols);
  }
  {
    const auto parsed = parseArguments({"-stop", "Report.etl"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_FALSE(std::get<StopRequest>(parsed.request).skipSymbols);
  }
  for (const bool skip : {false, true}) {
    std::vector<std::string> arguments{"-snapshot", "/out/Snapshot 1.etl"};
    if (skip)
      arguments.push_back("-skipPdbGen");
    const auto parsed = parseArguments(arguments);
    ASSERT_EQ(parsed.error, "");
    const auto& snapshot = std::get<SnapshotRequest>(parsed.request);
    EXPECT_EQ(snapshot.reportPath, "/out/Snapshot 1.etl");
    EXPECT_EQ(snapshot.skipSymbols, skip);
  }
  EXPECT_TRUE(std::holds_alternative<CancelRequest>(parseArguments({"-cancel"}).request));
  EXPECT_TRUE(std::holds_alternative<StatusRequest>(parseArguments({"-status"}).request));
  EXPECT_TRUE(std::holds_alternative<HelpRequest>(parseArguments({"-help"}).request));
  {
    // The recorder's own command line for its warden; the reserve may pass
    // the twelve digits people's numbers are held to.
    const auto parsed =
        parseArguments({"-warden", "4242", "987654", "boot-id", "1767225600", "1125899906842624"});
    // The last value is 2 to the power 50 and has 16 digits, so a parser that held it to twelve
    // would leave an error here.
    ASSERT_EQ(parsed.error, "");
    const auto& warden = std::get<WardenRequest>(parsed.request);
    EXPECT_EQ(warden.perfPid, 4242);
    EXPECT_EQ(warden.perfStartTicks, 987654u);
    EXPECT_EQ(warden.bootId, "boot-id");
    EXPECT_EQ(warden.endsAt, 1767225600);
    EXPECT_EQ(warden.reserveBytes, 1125899906842624u);
  }
}

// Repeats are dropped by profile, not by spelling: gpu and GPU are both Profile::Gpu, so four
// -start options give three profiles, in the order of their first mention.
TEST(RecorderGrammar, ProfilesAreMatchedInAnyCaseAndCountedOnce) {
  const auto parsed =
      parseArguments({"-start", "gpu", "-start", "cpu", "-start", "GPU", "-start", "diskio"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(std::get<StartRequest>(parsed.request).profiles,
            (std::vector<Profile>{Profile::Gpu, Profile::Cpu, Profile::DiskIo}));
}

TEST(RecorderGrammar, EverythingElseIsRefusedWithItsReason) {
  struct Case {
    std::vector<std::string> arguments;
    // A part of the message is enough: the row with an empty profile name leaves out the list of
    // known profiles.
    const char* error;
  };
  // Commands and -skipPdbGen are matched in exact case, unlike profile names. An argument is not
  // split again, so "CPU -start GPU" is one unknown profile. The -warden rows with values each
  // break one thing: a pid of 0 or -1, an empty boot id, a reserve in hex, a sixth value.
  const std::vector<Case> cases{
      {{}, "no command given"},
      {{""}, "unknown command ''"},
      {{"-Start", "CPU"}, "unknown command '-Start'"},
      {{"--help"}, "unknown command '--help'"},
      {{"-start"}, "-start needs a profile name (known profiles: CPU, GPU, DiskIO, OffCPU)"},
      {{"-start", ""}, "-start needs a profile name"},
      {{"-start", "CPU", "-start"}, "-start needs a profile name"},
      {{"-start", "Heap"}, "unknown profile 'Heap' (known profiles: CPU, GPU, DiskIO, OffCPU)"},
      {{"-start", "CPU", "GPU"}, "unexpected argument 'GPU'"},
      {{"-start", "CPU", "-stop", "x"}, "unexpected argument '-stop'"},
      {{"-start", "CPU -start GPU"}, "unknown profile 'CPU -start GPU'"},
      {{"-stop"}, "-stop needs the path of the report file"},
      {{"-stop", ""}, "-stop needs the path of the report file"},
      {{"-stop", "-skipPdbGen"}, "-stop needs the path of the report file"},
      {{"-stop", "{OutputFileName}", "-skipPdbGen"}, "the report path is the unfilled placeholder"},
      {{"-stop", "r.etl", "-skippdbgen"}, "unexpected argument '-skippdbgen' after -stop PATH"},
      {{"-stop", "r.etl", "-skipPdbGen", "x"}, "unexpected argument 'x' after -skipPdbGen"},
      {{"-cancel", "-cancel"}, "unexpected argument '-cancel' after -cancel"},
      {{"-snapshot"}, "-snapshot needs the path of the report file"},
      {{"-snapshot", "{OutputFileName}"}, "the report path is the unfilled placeholder"},
      {{"-snapshot", "r.etl", "-now"}, "unexpected argument '-now' after -snapshot PATH"},
      {{"-status", "x"}, "unexpected argument 'x' after -status"},
      {{"-help", "-start"}, "unexpected argument '-start' after -help"},
      {{"-warden"}, "-warden is internal to the recorder"},
      {{"-warden", "0", "1", "b", "2", "0"}, "-warden is internal"},
      {{"-warden", "-1", "1", "b", "2", "0"}, "-warden is internal"},
      {{"-warden", "1", "1", "", "2", "0"}, "-warden is internal"},
      {{"-warden", "1", "1", "b", "2", "0x10"}, "-warden is internal"},
      {{"-warden", "1", "1", "b", "2", "0", "x"}, "-warden is internal"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseArguments(c.arguments);
    // An accepted line has an empty error, in which find gives npos, so a row that parses by
    // mistake fails here too.
    EXPECT_NE(parsed.error.find(c.error), std::string::npos)
        << "arguments: " << ::testing::PrintToString(c.arguments) << "\nerror: " << parsed.error;
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
  }
}

TEST(RecorderGrammar, HelpListsEveryExitCode) {
  const std::string help = usageText();
  // The spaces on both sides keep a digit inside a longer number or word from passing for an exit
  // code's entry.
  for (const char* code : {"  0  ", "  1  ", "  2  ", "  3  ", "  4  ", "  5  ", "  6  ", "  7  "})
    EXPECT_NE(help.find(code), std::string::npos) << code;
  EXPECT_NE(help.find("-skipPdbGen"), std::string::npos);
  // The warden's command is the recorder's own, not one for people.
  EXPECT_EQ(help.find("-warden"), std::string::npos);
}

} // namespace
