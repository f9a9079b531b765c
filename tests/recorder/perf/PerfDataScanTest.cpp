/*
 * Builds perf data files byte by byte in memory and checks what the scanner counts in them, what
 * it refuses, and how a file cut short is repaired. PerfFile appends records to one buffer, and
 * bytes() puts the header, ids and event list in front of it. The scan tests pass those bytes
 * directly, the repair test goes through a file on disk. The counts then feed describeCoverage,
 * whose paragraph is checked for its wording; the last test fills the counts by hand to set the
 * times exactly.
 */
#include "perf/PerfDataScan.h"
#include "perf/PerfData.h"
#include "report/ReportCoverage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace ovk::recorder;
namespace fs = std::filesystem;

// A perf data file laid out the way perf record -a writes one: two events
// whose samples begin with their id, task records, samples on two CPUs.
class PerfFile {
public:
  // The bits for ip, tid, time, cpu, period and identifier. They fix the layout of a sample, so a
  // change here needs the same change in sample(): the identifier comes first, then the others in
  // the order of their bits.
  static constexpr std::uint64_t kSampleType = 0x1 | 0x2 | 0x4 | 0x80 | 0x100 | 0x10000;
  static constexpr std::uint64_t kCycles = 11, kDummy = 12;

  // The name needs at least one NUL and the record a multiple of eight bytes. "named" makes a body
  // of 13 bytes, padded to 16; a body already at a multiple of eight gets eight more.
  void comm(std::uint32_t pid, std::uint32_t tid, const char* name) {
    std::string body = u32(pid) + u32(tid) + name;
    body.resize((body.size() + 8) / 8 * 8, '\0');
    record(3, body);
  }
  void fork(std::uint32_t pid, std::uint32_t parent, std::uint32_t tid, std::uint32_t parentTid) {
    record(7, u32(pid) + u32(parent) + u32(tid) + u32(parentTid) + u64(0));
  }
  // The tid is written as pid too, so a sample of thread 101 says pid 101 although its fork record
  // says 100. The u32(0) fills the reserved half beside the cpu.
  void sample(std::uint32_t tid, std::uint64_t time, std::uint32_t cpu) {
    record(9, u64(kCycles) + u64(0xffffffff81000000) + u32(tid) + u32(tid) + u64(time) + u32(cpu) +
                  u32(0) + u64(1));
  }
  // What perf writes when a ring was full (LOST: id, count), when samples
  // were dropped on the way in (LOST_SAMPLES) and when the kernel throttled
  // an event (THROTTLE: time, id, stream id).
  void lost(std::uint64_t count) { record(2, u64(kCycles) + u64(count)); }
  void lostSamples(std::uint64_t count) { record(13, u64(count)); }
  void throttle() { record(5, u64(0) + u64(kCycles) + u64(0)); }
  // The file as perf leaves it: finished (the data size in the header) or
  // killed (0 there, and a record cut in half at the end).
  std::string bytes(bool finished) const {
    // A 128-byte event description, with the sample type at byte 24, followed by the offset and
    // size of the event's ids in the last 16 bytes.
    const std::uint64_t attrSize = 144;
    std::string ids = u64(kCycles) + u64(kDummy);
    std::string attrs;
    for (int i = 0; i < 2; ++i) {
      std::string attr(attrSize, '\0');
      const std::uint64_t type = kSampleType;
      std::memcpy(&attr[24], &type, 8);
      // The ids follow the 104-byte header directly, eight bytes for each event: at 104 and at
      // 112.
      const std::uint64_t idsAt = 104 + 8 * i, idsSize = 8;
      std::memcpy(&attr[attrSize - 16], &idsAt, 8);
      std::memcpy(&attr[attrSize - 8], &idsSize, 8);
      attrs += attr;
    }
    // With two ids the event list starts at 120, and its 288 bytes put the data at 408.
    const std::uint64_t attrsAt = 104 + ids.size();
    const std::uint64_t dataAt = attrsAt + attrs.size();
    std::string header = "PERFILE2" + u64(104) + u64(attrSize) + u64(attrsAt) + u64(attrs.size()) +
                         u64(dataAt) + u64(finished ? data_.size() : 0) + u64(0) + u64(0);
    // Both forms of this field are 32 bytes, which completes the 104-byte header, so the offsets
    // above hold for a finished and a killed file alike.
    header +=
        finished ? std::string(32, '\0') : std::string("\xfc\x7f\x71\xd6") + std::string(28, '\0');
    std::string file = header + ids + attrs + data_;
    // The tail repeats the start of the data. In these tests the first record is a comm of 24
    // bytes, so 20 bytes hold its header but not all of its body.
    if (!finished)
      file += data_.substr(0, 20);
    return file;
  }

private:
  static std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); }
  static std::string u64(std::uint64_t v) { return std::string(reinterpret_cast<char*>(&v), 8); }
  // The size counts the 8-byte record header as well: a sample's 48-byte body gives 56. It is a
  // 16-bit field, so a body may have at most 65527 bytes.
  void record(std::uint32_t type, const std::string& body) {
    const std::uint16_t misc = 0;
    const std::uint16_t size = static_cast<std::uint16_t>(8 + body.size());
    data_ += u32(type) + std::string(reinterpret_cast<const char*>(&misc), 2) +
             std::string(reinterpret_cast<const char*>(&size), 2) + body;
  }
  std::string data_;
};

// Five samples, two of them unnamed, both of task 102. On CPU 1 the one at 8 s is written after
// the one at 9 s, so the file's order is not the order of time.
PerfFile sampleFile() {
  PerfFile file;
  file.comm(100, 100, "named");
  file.fork(100, 100, 101, 100); // a thread of "named": it inherits the name
  file.sample(100, 5'000'000'000, 0);
  file.sample(101, 6'000'000'000, 0);
  file.sample(102, 7'000'000'000, 1); // its task records were overwritten
  file.sample(102, 9'000'000'000, 1);
  file.sample(0, 8'000'000'000, 1); // the idle task is always named
  return file;
}

TEST(PerfDataScan, CountsSamplesPerCpuAndThoseWithoutAName) {
  std::string error;
  const auto contents = scanPerfData(sampleFile().bytes(true), error);
  ASSERT_TRUE(contents) << error;
  EXPECT_EQ(contents->samples, 5u);
  EXPECT_EQ(contents->unnamedSamples, 2u);
  ASSERT_EQ(contents->cpus.size(), 2u);
  EXPECT_EQ(contents->cpus.at(0).first, 5'000'000'000u);
  EXPECT_EQ(contents->cpus.at(0).last, 6'000'000'000u);
  EXPECT_EQ(contents->cpus.at(1).first, 7'000'000'000u);
  EXPECT_EQ(contents->cpus.at(1).samples, 3u);
}

TEST(PerfDataScan, LostAndThrottledRecordsAreCountedAndNamedInTheNotes) {
  PerfFile file = sampleFile();
  file.lost(40);
  file.lost(2);
  file.lostSamples(7);
  file.throttle();
  std::string error;
  const auto contents = scanPerfData(file.bytes(true), error);
  ASSERT_TRUE(contents) << error;
  EXPECT_EQ(contents->samples, 5u) << "the loss records are not samples";
  EXPECT_EQ(contents->lostRecords, 2u);
  EXPECT_EQ(contents->lostEvents, 42u);
  EXPECT_EQ(contents->lostSamples, 7u);
  EXPECT_EQ(contents->throttles, 1u);

  const auto clean = scanPerfData(sampleFile().bytes(true), error);
  ASSERT_TRUE(clean) << error;
  // The kernel's tally at the end may know of more than the LOST records.
  PerfFile tallied = sampleFile();
  tallied.lost(3);
  tallied.lostSamples(9);
  const auto talliedContents = scanPerfData(tallied.bytes(true), error);
  ASSERT_TRUE(talliedContents) << error;
  RecordingState state;
  struct Case {
    RecordingMode mode;
    const PerfDataContents& contents;
    std::vector<std::string> says;
  };
  // The larger of the two tallies is told, not their sum: 42 from LOST against 7 gives 42, and 3
  // against 9 gives 9.
  const std::vector<Case> cases{
      {RecordingMode::File,
       *contents,
       {"The report is partial: perf lost 42 records while a ring was full (2 LOST records)",
        "the kernel slowed an event that fired too often 1 times"}},
      {RecordingMode::File,
       *talliedContents,
       {"perf lost 9 records while a ring was full (1 LOST"}},
      {RecordingMode::File, *clean, {"perf lost nothing (it reported no lost records)"}},
      {RecordingMode::Memory, *clean, {"what the rings overwrote leaves no trace but the span"}},
  };
  for (const auto& c : cases) {
    state.mode = c.mode;
    const std::string text = describeCoverage(state, c.contents, 0).paragraph;
    for (const auto& line : c.says)
      EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find(c.contents.throttles == 0 ? "no event was throttled" : "THROTTLE records"),
              std::string::npos)
        << text;
  }
}

TEST(PerfDataScan, RefusesWhatIsNotPerfData) {
  std::string error;
  EXPECT_FALSE(scanPerfData("", error));
  EXPECT_FALSE(scanPerfData(std::string(200, 'x'), error));
  EXPECT_NE(error.find("not a perf data file"), std::string::npos);
  std::string damaged = sampleFile().bytes(true);
  const std::uint64_t huge = 1ull << 40;
  // Byte 24 of the header; an offset of 2 to the power 40 lies far past the end of the file.
  std::memcpy(&damaged[24], &huge, 8); // the event list's offset
  EXPECT_FALSE(scanPerfData(damaged, error));
  EXPECT_NE(error.find("event list is damaged"), std::string::npos) << error;
}

TEST(PerfDataScan, AFilePerfNeverFinishedIsRepairedUpToItsLastWholeRecord) {
  const fs::path path = fs::temp_directory_path() / ("ovk-scan-" + std::to_string(::getpid()));
  { std::ofstream(path, std::ios::binary) << sampleFile().bytes(false); }
  ASSERT_EQ(checkPerfDataFile(path.string()), PerfDataStatus::Incomplete);
  std::string error;
  const auto before = scanPerfDataFile(path.string(), error);
  ASSERT_TRUE(before) << error;
  EXPECT_EQ(before->samples, 5u) << "the half record at the end is not read";

  ASSERT_TRUE(repairPerfDataFile(path.string(), error)) << error;
  EXPECT_EQ(checkPerfDataFile(path.string()), PerfDataStatus::Complete);
  // The 20 bytes of the cut record have to go. The comparison below also needs the data size
  // filled in and the header's last 32 bytes cleared.
  EXPECT_EQ(fs::file_size(path), sampleFile().bytes(true).size());
  std::ifstream in(path, std::ios::binary);
  std::string repaired((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(repaired, sampleFile().bytes(true)) << "the header a finished perf would write";

  // Nothing to repair into a report: no sample at all.
  PerfFile empty;
  empty.comm(1, 1, "x");
  { std::ofstream(path, std::ios::binary) << empty.bytes(false); }
  EXPECT_FALSE(repairPerfDataFile(path.string(), error));
  EXPECT_NE(error.find("no sample"), std::string::npos) << error;
  fs::remove(path);
}

TEST(ReportCoverage, TheSpanStartsAtTheLatestFirstSampleOfAWrappedCpu) {
  RecordingState state;
  state.mode = RecordingMode::Memory;
  state.ringBytes = 1u << 20;
  state.cpus = 2;
  state.activeSinceNs = 1'000'000'000;
  // 1 MiB at 512,000 bytes a second lasts 2.048 s, the "last 2.0 s" expected below.
  state.measuredRate = 512'000;
  state.measuredOverMs = 1000;
  PerfDataContents contents;
  contents.samples = 100;
  contents.unnamedSamples = 5;
  struct Case {
    const char* what;
    std::uint64_t firstCpu0, firstCpu1;
    bool wrapped;
    double span;
    const char* says;
  };
  // Times are in nanoseconds and the recording runs from 1 s to 11 s. With CPU 1 starting at 6 s,
  // all CPUs are covered only from there: 11 - 6 = 5.0 s, which begins 5.0 s after the start. The
  // 4.5 s is that ring's own reach, 10.5 - 6. When both wrapped, the later first sample, at 8 s,
  // decides: 3.0 s covered, and 10.5 - 8 = 2.5 s to fill.
  const std::vector<Case> cases{
      {"no CPU wrapped", 1'001'000'000, 1'002'000'000, false, 10.0,
       "The rings did not wrap: the report covers the whole recording, 10.0 s"},
      {"one CPU wrapped", 1'001'000'000, 6'000'000'000, true, 5.0,
       "wrapped on 1 of 2 CPUs, the busiest full about 4.5 s in: every CPU's samples cover the "
       "last 5.0 s of the 10.0 s recorded, from 5.0 s after the start on (the quieter CPUs reach "
       "5.0 s further back)"},
      {"both wrapped", 4'000'000'000, 8'000'000'000, true, 3.0,
       "wrapped on 2 of 2 CPUs, the busiest full about 2.5 s in: every CPU's samples cover the "
       "last 3.0 s"},
  };
  for (const auto& c : cases) {
    contents.cpus[0] = {c.firstCpu0, 11'000'000'000, 50, 5000};
    contents.cpus[1] = {c.firstCpu1, 10'500'000'000, 50, 5000};
    const auto coverage = describeCoverage(state, contents, 11'000'000'000);
    EXPECT_EQ(coverage.wrapped, c.wrapped) << c.what;
    EXPECT_DOUBLE_EQ(coverage.spanSeconds, c.span) << c.what;
    const std::string& text = coverage.paragraph;
    EXPECT_NE(text.find(c.says), std::string::npos) << c.what << "\n" << text;
    EXPECT_NE(text.find("5.0% of the samples (5 of 100) are unnamed"), std::string::npos) << text;
    // One paragraph on one line, which readers find by its first word.
    EXPECT_EQ(text.rfind("Coverage: memory mode, a ring of 1 MiB per CPU (2 MiB for 2 CPUs). ", 0),
              0u)
        << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    // The span the start told, beside the span the report covers.
    EXPECT_NE(text.find("the start estimated the last 2.0 s at the rate measured over 1.0 s "
                        "(512 KB/s on the busiest CPU, with fp call graphs)"),
              std::string::npos)
        << text;
  }
}

} // namespace
