/*
 * Checks how a perf.data header is classified and how perf's log text is condensed into a cause or
 * a closing line. The header cases build their bytes in memory and pass the file size separately,
 * so a file of several megabytes never has to exist on disk. The log cases feed in literal perf
 * output and compare the extracted lines word for word.
 */
#include "perf/PerfData.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace ovk::recorder;

// A perf file header: magic, header size, attribute size, attrs, data and
// event-type sections, feature bits.
std::string header(std::uint64_t headerSize, std::uint64_t dataOffset, std::uint64_t dataSize,
                   const char* magic = "PERFILE2") {
  std::string bytes(104, '\0');
  std::memcpy(bytes.data(), magic, 8);
  // The fields are 64-bit values in the host's byte order, placed right after the magic, so
  // dataOffset lands at byte 40 and dataSize at byte 48. What follows byte 56 stays zero.
  const std::uint64_t fields[] = {headerSize, 136, 104, 136, dataOffset, dataSize};
  std::memcpy(bytes.data() + 8, fields, sizeof fields);
  return bytes;
}

TEST(PerfData, HeaderTellsAFinishedFileFromOneCutShort) {
  struct Case {
    const char* name;
    std::string header;
    std::uint64_t fileSize;
    PerfDataStatus status;
  };
  // Complete needs a data section that is not empty, does not start inside the header and ends
  // within the file: 344 + 7848 = 8192 just fits 8192 bytes, 344 + 8000 = 8344 does not. The
  // 60-byte case still holds the magic and the six fields, which end at byte 56, so only its
  // length rules it out.
  const std::vector<Case> cases{
      {"finished", header(104, 344, 4096), 8192, PerfDataStatus::Complete},
      {"data up to the end", header(104, 344, 8192 - 344), 8192, PerfDataStatus::Complete},
      // What a perf killed while recording leaves: the first header, size 0.
      {"killed", header(104, 344, 0), 3678592, PerfDataStatus::Incomplete},
      {"data beyond the end", header(104, 344, 8000), 8192, PerfDataStatus::Incomplete},
      {"offset beyond the end", header(104, 9000, 10), 8192, PerfDataStatus::Incomplete},
      {"offset inside the header", header(104, 8, 10), 8192, PerfDataStatus::Incomplete},
      {"other magic", header(104, 344, 4096, "PERFFILE"), 8192, PerfDataStatus::NotPerfData},
      {"other header size", header(72, 344, 4096), 8192, PerfDataStatus::NotPerfData},
      {"too short", header(104, 344, 4096).substr(0, 60), 60, PerfDataStatus::NotPerfData},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkPerfDataHeader(c.header, c.fileSize), c.status) << c.name;
  EXPECT_EQ(checkPerfDataFile("/nonexistent/perf.data"), PerfDataStatus::NotPerfData);
}

TEST(PerfData, LogSummaryFindsTheCauseAndTheClosingLine) {
  // perf 6.1, as an unprivileged user under perf_event_paranoid 2.
  const std::string refused =
      "Error:\n"
      "Access to performance monitoring and observability operations is limited.\n"
      "Consider adjusting /proc/sys/kernel/perf_event_paranoid setting to open\n"
      "access to performance monitoring and observability operations for processes\n"
      "perf_event_paranoid setting is 2:\n"
      "  -1: Allow use of (almost) all events by all users\n";
  const auto a = summarizePerfLog(refused);
  EXPECT_TRUE(a.notPermitted);
  // The cause is the line below the bare "Error:" heading; the advice that follows it is dropped.
  EXPECT_EQ(a.failure, "Access to performance monitoring and observability operations is limited.");
  EXPECT_EQ(a.captured, "");

  const std::string clean = "Events disabled\nEvents enabled\n"
                            "[ perf record: Woken up 3 times to write data ]\n"
                            "[ perf record: Captured and wrote 2.260 MB c.data (17714 samples) ]\n";
  const auto b = summarizePerfLog(clean);
  EXPECT_FALSE(b.notPermitted);
  // The closing line comes back without its square brackets, and once it is there the other lines
  // are not taken for a failure.
  EXPECT_EQ(b.captured, "perf record: Captured and wrote 2.260 MB c.data (17714 samples)");
  EXPECT_EQ(b.failure, "");

  const auto c = summarizePerfLog("Events disabled\n"
                                  "event syntax error: 'nosuch:event'\n"
                                  "Run 'perf list' for a list of valid events\n");
  EXPECT_FALSE(c.notPermitted);
  // With no "Error:" heading, the last line is the one reported, not the syntax error above it.
  EXPECT_EQ(c.failure, "Run 'perf list' for a list of valid events");
  EXPECT_EQ(summarizePerfLog("").failure, "");
}

} // namespace
