/*
 * Checks the text form of a recording's state and the file that holds it. One fully filled state
 * is serialized and parsed back, then its text is damaged in one place at a time to see that the
 * parser refuses it and names the reason. The last test goes through the store, load and remove
 * functions, which work relative to an open folder descriptor, in a folder of its own. There,
 * "present" separates a state that does not exist from one that cannot be read.
 */
#include "state/RecordingState.h"

#include "io/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace ovk::recorder;

// Fills the fields with distinctive values, so that one lost or swapped on the way through the
// text shows up in the comparison. The line breaks, percent sign and equals signs are there to
// test the escaping.
RecordingState sample() {
  RecordingState state;
  state.phase = Phase::Stopping;
  // In order: pid, start ticks and boot id. A pid alone may be reused by another process.
  state.perf = {4242, 987654321, "6aa7d2dc-22c3-4578-9f27-5672a4569c42"};
  state.recordingId = "rec-Ab3dE9";
  state.startedAt = 1797958567;
  state.activeSinceNs = 1234567890123;
  state.mode = RecordingMode::File;
  state.ringBytes = 16u << 20;
  state.cpus = 64;
  state.endsAt = 1798048567;
  state.reserveBytes = 1u << 30;
  state.flight = true;
  state.measuredRate = 612345;
  state.measuredOverMs = 1020;
  // This is a running count, not the length of the list: 70 snapshots were taken, but only the
  // last two are listed.
  state.snapshotCount = 70;
  state.snapshots = {{69, 1797958600, 1234567990123, "/home/u/out dir/Snapshot 69.etl"},
                     {70, 1797958660, 1234568990123, "/home/u/odd\nname 70.etl"}};
  state.profiles = {"CPU", "GPU"};
  state.descriptions = {"CPU: the software cpu-clock event"};
  state.notes = {"GPU: none = 100% absent"};
  // A report path may hold anything a file name can, line breaks included.
  state.temporaryFiles = {"/home/u/out dir/.Report.etl.x.tmp", "/home/u/odd\nname=phase=recording"};
  return state;
}

TEST(RecordingState, RoundTripsEveryFieldAndOddPaths) {
  std::string error;
  const auto parsed = parseState(serializeState(sample()), error);
  ASSERT_TRUE(parsed) << error;
  const auto expected = sample();
  EXPECT_EQ(parsed->phase, expected.phase);
  EXPECT_EQ(parsed->perf.pid, expected.perf.pid);
  EXPECT_EQ(parsed->perf.startTicks, expected.perf.startTicks);
  EXPECT_EQ(parsed->perf.bootId, expected.perf.bootId);
  EXPECT_EQ(parsed->recordingId, expected.recordingId);
  EXPECT_EQ(parsed->startedAt, expected.startedAt);
  EXPECT_EQ(parsed->activeSinceNs, expected.activeSinceNs);
  EXPECT_EQ(parsed->mode, expected.mode);
  EXPECT_EQ(parsed->ringBytes, expected.ringBytes);
  EXPECT_EQ(parsed->cpus, expected.cpus);
  EXPECT_EQ(parsed->endsAt, expected.endsAt);
  EXPECT_EQ(parsed->reserveBytes, expected.reserveBytes);
  EXPECT_TRUE(parsed->flight);
  EXPECT_EQ(parsed->measuredRate, 612345u);
  EXPECT_EQ(parsed->measuredOverMs, 1020u);
  EXPECT_EQ(parsed->snapshotCount, 70u);
  ASSERT_EQ(parsed->snapshots.size(), 2u);
  EXPECT_EQ(parsed->snapshots[1].number, 70u);
  EXPECT_EQ(parsed->snapshots[1].takenAt, 1797958660);
  EXPECT_EQ(parsed->snapshots[1].dumpedNs, 1234568990123);
  EXPECT_EQ(parsed->snapshots[1].reportPath, "/home/u/odd\nname 70.etl");
  // The last snapshot's dump time wins over activeSinceNs, which is 1234567890123 here.
  EXPECT_EQ(ringsFilledSinceNs(*parsed), 1234568990123);
  EXPECT_EQ(parsed->profiles, expected.profiles);
  EXPECT_EQ(parsed->descriptions, expected.descriptions);
  EXPECT_EQ(parsed->notes, expected.notes);
  EXPECT_EQ(parsed->temporaryFiles, expected.temporaryFiles);
  // The sample covers only one phase, so the phases are also run through one by one, since each
  // has its own word in the text.
  for (const auto phase : {Phase::Starting, Phase::Recording, Phase::Stopping, Phase::Cancelling}) {
    auto state = sample();
    state.phase = phase;
    EXPECT_EQ(parseState(serializeState(state), error)->phase, phase);
  }
}

TEST(RecordingState, RefusesWhatItDidNotWrite) {
  const std::string good = serializeState(sample());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    // Changes the first match only. If the text is not found, replace() throws, so a change of
    // format fails the test instead of leaving a case that damages nothing.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The version is checked before completeness: a lone phase line is "not written by this
  // version", not "incomplete". Ids that would lead out of a folder, relative paths, numbers with
  // trailing characters and unknown keys are refused and not skipped. "100%2" is cut in the middle
  // of an escape, which needs two digits after the percent sign.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "incomplete"},
      {"phase=recording\n", "not written by this version"},
      {replaced("ovk-recorder-state=1", "ovk-recorder-state=2"), "not written by this version"},
      {good.substr(0, good.size() - 1), "ends in the middle of a line"},
      {replaced("phase=stopping", "phase=paused"), "bad 'phase'"},
      {replaced("perf-pid=4242", "perf-pid=-1"), "bad 'perf-pid'"},
      {replaced("perf-pid=4242", "perf-pid=42x"), "bad 'perf-pid'"},
      {replaced("recording=rec-Ab3dE9", "recording=../../etc"), "bad 'recording'"},
      {replaced("recording=rec-Ab3dE9", "recording=rec-Ab3dE9/x"), "bad 'recording'"},
      {replaced("temporary=/home", "temporary=home"), "bad 'temporary'"},
      {replaced("snapshot=69 ", "snapshot=69x "), "bad 'snapshot'"},
      {replaced("1234567990123 /home", "1234567990123 home"), "bad 'snapshot'"},
      {replaced("flight=1", "flight=yes"), "bad 'flight'"},
      {replaced("measured-rate=612345", "measured-rate=6e5"), "bad 'measured-rate'"},
      {replaced("note=GPU: none = 100%25 absent", "note=100%2"), "badly escaped"},
      {replaced("phase=stopping\n", ""), "incomplete"},
      {good + "colour=blue\n", "bad 'colour'"},
      {good + "no equals sign\n", "without '='"},
  };
  for (const auto& [text, reason] : cases) {
    std::string error;
    EXPECT_FALSE(parseState(text, error)) << text;
    EXPECT_NE(error.find(reason), std::string::npos) << "error: " << error << "\ntext: " << text;
  }
}

// An id is "rec-" and exactly six more characters: five or seven are refused, as are slashes,
// dots, a capital R in the prefix and a trailing line break.
TEST(RecordingState, RecordingIds) {
  EXPECT_TRUE(isRecordingId("rec-Ab3dE9"));
  for (const char* bad :
       {"rec-Ab3dE", "rec-Ab3dE90", "rec-Ab3d/9", "rec-......", "Rec-Ab3dE9", "rec-Ab3dE\n", ""})
    EXPECT_FALSE(isRecordingId(bad)) << bad;
}

TEST(RecordingState, StoreReplacesAtomicallyAndLoadTellsAbsentFromUnreadable) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ovk-state-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const ovk::io::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dirFd);
  const int fd = dirFd.get();
  // Starts as true so that the first load, from an empty folder, has to clear it.
  bool present = true;
  std::string error;
  EXPECT_FALSE(loadState(fd, present, error));
  EXPECT_FALSE(present);

  ASSERT_TRUE(storeState(fd, sample(), error)) << error;
  auto second = sample();
  second.phase = Phase::Recording;
  // Storing over an existing state must work and replace it; the load below has to see Recording,
  // not the first state's Stopping.
  ASSERT_TRUE(storeState(fd, second, error)) << error;
  const auto loaded = loadState(fd, present, error);
  ASSERT_TRUE(loaded) << error;
  EXPECT_TRUE(present);
  EXPECT_EQ(loaded->phase, Phase::Recording);
  EXPECT_EQ(fs::status(dir / "recording").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Only the state itself: no temporary left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // Something is there but cannot be parsed, so the load fails while present stays true. A caller
  // can thus tell a damaged state from no recording at all.
  std::ofstream(dir / "recording") << "garbage";
  EXPECT_FALSE(loadState(fd, present, error));
  EXPECT_TRUE(present);
  // A symlink in its place is not followed.
  fs::remove(dir / "recording");
  fs::create_symlink(dir / "elsewhere", dir / "recording");
  // The link's target holds a valid state, so the load can only fail because the link is not
  // followed.
  std::ofstream(dir / "elsewhere") << serializeState(sample());
  EXPECT_FALSE(loadState(fd, present, error));
  EXPECT_TRUE(present);

  removeState(fd);
  // symlink_status looks at the link itself. A plain exists() would follow it and also report
  // false if only the target had been removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "recording")));
  fs::remove_all(dir);
}

} // namespace
