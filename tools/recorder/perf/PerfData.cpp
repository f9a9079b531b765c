/*
 * Judges a perf recording from its file header and its log text. checkPerfDataFile takes the
 * header and the size from one descriptor and hands both to checkPerfDataHeader, which holds the
 * rules and touches no file. summarizePerfLog works apart from them: it cuts the log into trimmed
 * rows, then goes through them once for the closing line, the failure line and signs of refused
 * permission.
 */
#include "perf/PerfData.h"

#include "perf/PerfDataLayout.h"

#include "io/UniqueFd.h"
#include "text/Trimmed.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace ovk::recorder {

namespace {

using namespace perffile;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

} // namespace

PerfDataStatus checkPerfDataHeader(std::string_view header, std::uint64_t fileSize) {
  // The length test comes first because read64 checks no bounds itself.
  if (header.size() < kHeaderSize || header.substr(0, 8) != "PERFILE2")
    return PerfDataStatus::NotPerfData;
  if (read64(header, 8) != kHeaderSize)
    return PerfDataStatus::NotPerfData;
  const std::uint64_t dataOffset = read64(header, kDataAt);
  const std::uint64_t dataSize = read64(header, kDataAt + 8);
  // Testing the offset first keeps the subtraction from wrapping. In a file of 1000 bytes with
  // data at 200, a size of 900 exceeds the remaining 800 and gives Incomplete.
  if (dataSize == 0 || dataOffset < kHeaderSize || dataOffset > fileSize ||
      dataSize > fileSize - dataOffset)
    return PerfDataStatus::Incomplete;
  return PerfDataStatus::Complete;
}

PerfDataStatus checkPerfDataFile(const std::string& path) {
  const io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return PerfDataStatus::NotPerfData;
  struct stat info {};
  char header[kHeaderSize];
  const bool ok = ::fstat(fd.get(), &info) == 0 && ::pread(fd.get(), header, sizeof header, 0) ==
                                                       static_cast<ssize_t>(sizeof header);
  if (!ok)
    return PerfDataStatus::NotPerfData;
  return checkPerfDataHeader(std::string_view(header, sizeof header),
                             static_cast<std::uint64_t>(info.st_size));
}

PerfLogSummary summarizePerfLog(std::string_view log) {
  PerfLogSummary summary;
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= log.size()) {
    // The last row may lack a newline; min then turns npos into the log's end.
    const std::size_t end = std::min(log.find('\n', at), log.size());
    std::string row(ovk::text::trimmed(log.substr(at, end - at)));
    if (!row.empty())
      lines.push_back(std::move(row));
    at = end + 1;
  }
  bool afterError = false;
  std::string lastOther;
  for (const auto& row : lines) {
    if (row.rfind("[ perf record:", 0) == 0) {
      if (contains(row, "Captured and wrote")) {
        std::string_view inner(row);
        inner.remove_prefix(1);
        if (inner.back() == ']')
          inner.remove_suffix(1);
        summary.captured = ovk::text::trimmed(inner);
      }
      continue;
    }
    if (contains(row, "perf_event_paranoid") || contains(row, "Permission denied") ||
        contains(row, "Access to performance monitoring") ||
        contains(row, "No permission to enable"))
      summary.notPermitted = true;
    if (row == "Error:") {
      afterError = true;
      continue;
    }
    // Only the first row after "Error:" is kept; later rows can still become lastOther.
    if (afterError && summary.failure.empty())
      summary.failure = row;
    if (row != "Events disabled" && row != "Events enabled")
      lastOther = row;
  }
  // A harmless extra line lands here too, so a filled failure does not by itself mean that perf
  // failed.
  if (summary.failure.empty())
    summary.failure = lastOther;
  return summary;
}

} // namespace ovk::recorder
