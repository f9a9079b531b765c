#include "report/ReportMerge.h"

#include "perf/MappedFile.h"
#include "perf/PerfDataLayout.h"
#include "perf/RecordTimes.h"

#include "io/DescriptorIo.h"
#include "io/Interrupted.h"
#include "io/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ovk::recorder {

namespace {

using namespace perffile;

// The features' {offset, size} table follows the data section.
constexpr unsigned kFeatureBits = 256;
constexpr unsigned kFeatureSampleTime = 21;
// Every CPU samples within milliseconds of the start; a CPU whose first
// sample is this much later has lost the start to its ring.
constexpr std::uint64_t kSnapshotSlackNs = 1'000'000'000;

// The record types and attribute flags of <linux/perf_event.h> that only
// the merge reads.
constexpr std::uint32_t kRecordMmap = 1;
constexpr std::uint32_t kRecordMmap2 = 10;
constexpr std::uint32_t kRecordAuxtrace = 71;
constexpr std::uint32_t kRecordCompressed = 81;
constexpr std::uint64_t kAttrMmap = 1u << 8;
constexpr std::uint64_t kAttrComm = 1u << 9;

void put64(std::string& bytes, std::size_t at, std::uint64_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}
void append64(std::string& bytes, std::uint64_t value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

using Attr = PerfEventAttr;
using Layout = PerfDataLayout;

// A finished perf data file's layout, as the merge needs it: every attribute
// long enough to hold its flags.
std::optional<Layout> readLayout(std::string_view file, std::string& error) {
  auto layout = readPerfEventList(file, error);
  if (!layout)
    return std::nullopt;
  if (layout->attrSize < kAttrFlagsAt + 8 + 16) {
    error = "the perf data file's event list is damaged";
    return std::nullopt;
  }
  if (!readPerfDataSection(file, *layout, UnfinishedData::Refuse, error))
    return std::nullopt;
  return layout;
}

struct DataWalk {
  /// Where the closing run of records without a time begins.
  std::uint64_t tailBegin = 0;
  std::uint64_t earliest = UINT64_MAX;
  std::uint64_t firstSample = UINT64_MAX;
  std::uint64_t lastSample = 0;
  /// The latest of the CPUs' first samples: where every CPU's ring reaches.
  std::uint64_t latestCpuFirst = 0;
  /// The processes the closing run names (those alive at perf's end).
  std::unordered_set<std::uint32_t> tailProcesses;
};

std::optional<DataWalk> walkData(std::string_view file, const Layout& layout, std::string& error) {
  DataWalk walk;
  walk.tailBegin = layout.dataBegin;
  RecordTimes times(layout);
  // The first sample of each CPU, in file order: perf writes each ring
  // oldest first.
  std::unordered_map<std::uint32_t, std::uint64_t> cpuFirst;
  std::uint64_t at = layout.dataBegin;
  while (at + 8 <= layout.dataEnd) {
    const std::uint32_t type = read32(file, at);
    std::uint16_t size = 0;
    std::memcpy(&size, file.data() + at + 6, sizeof size);
    if (size < 8 || size > layout.dataEnd - at) {
      error = "a record of the perf data file is damaged";
      return std::nullopt;
    }
    // Records whose payload follows them, or that hold others packed.
    if (type == kRecordAuxtrace || type == kRecordCompressed) {
      error = "the perf data file holds AUX or compressed records";
      return std::nullopt;
    }
    const std::uint64_t time = times.time(type, file.substr(at, size));
    at += size;
    if (time == 0)
      continue;
    walk.tailBegin = at;
    walk.earliest = std::min(walk.earliest, time);
    if (type == kRecordSample) {
      walk.firstSample = std::min(walk.firstSample, time);
      walk.lastSample = std::max(walk.lastSample, time);
      cpuFirst.emplace(times.cpu(), time);
    }
  }
  if (walk.firstSample == UINT64_MAX)
    walk.firstSample = 0;
  for (const auto& [cpu, first] : cpuFirst)
    walk.latestCpuFirst = std::max(walk.latestCpuFirst, first);
  for (at = walk.tailBegin; at + 8 <= layout.dataEnd;) {
    const std::uint32_t type = read32(file, at);
    std::uint16_t size = 0;
    std::memcpy(&size, file.data() + at + 6, sizeof size);
    if ((type == kRecordMmap || type == kRecordComm || type == kRecordFork ||
         type == kRecordMmap2) &&
        size >= 16)
      walk.tailProcesses.insert(read32(file, at + 8));
    at += size;
  }
  return walk;
}

// The attribute whose records tell tasks and mappings: the snapshot's
// records take its id and its closing fields.
const Attr& trackingAttr(const Layout& layout) {
  for (const auto& attr : layout.attrs)
    if (attr.flags & (kAttrMmap | kAttrComm))
      return attr;
  return layout.attrs.front();
}

// The snapshot's task and mapping records, each closed with the recording's
// fields instead of its own: those perf read from /proc first, stamped
// just before anything else, then those it recorded while the recording's
// perf was not yet on (before `recordedFrom`), in time order.
std::string snapshotRecords(const std::string& path, const Layout& target,
                            std::uint64_t recordedFrom,
                            const std::unordered_set<std::uint32_t>& leaveOut, std::uint64_t& count,
                            std::string& error) {
  MappedFile mapped(path, MappedFile::Accept::RegularFileOnly, error);
  if (!error.empty())
    return {};
  const std::string_view file = mapped.bytes();
  const auto layout = readLayout(file, error);
  if (!layout)
    return {};
  RecordTimes times(*layout);
  const std::size_t oldTrailer =
      layout->sampleIdAll ? idTrailerSize(layout->attrs.front().sampleType) : 0;
  const Attr& tracking = trackingAttr(target);
  const std::uint64_t type = target.sampleIdAll ? tracking.sampleType : 0;
  struct Kept {
    std::uint64_t time;
    std::string_view record;
  };
  std::vector<Kept> kept;
  std::uint64_t earliest = recordedFrom;
  for (std::uint64_t at = layout->dataBegin; at + 8 <= layout->dataEnd;) {
    const std::uint32_t kind = read32(file, at);
    std::uint16_t size = 0;
    std::memcpy(&size, file.data() + at + 6, sizeof size);
    if (size < 8 || size > layout->dataEnd - at)
      break;
    const std::string_view record = file.substr(at, size);
    at += size;
    const bool wanted =
        kind == kRecordMmap || kind == kRecordComm || kind == kRecordFork || kind == kRecordMmap2;
    if (!wanted || record.size() < 24 + oldTrailer || leaveOut.count(read32(record, 8)) != 0)
      continue;
    const std::uint64_t time = times.time(kind, record);
    // The recording's own perf has these.
    if (time >= recordedFrom)
      continue;
    if (time != 0)
      earliest = std::min(earliest, time);
    kept.push_back({time, record});
  }
  const std::uint64_t stamp = earliest > 1 ? earliest - 1 : 1;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.time < b.time; });
  std::string out;
  for (const auto& [time, record] : kept) {
    const std::uint32_t kind = read32(record, 0);
    const std::string_view body = record.substr(8, record.size() - 8 - oldTrailer);
    const std::uint32_t pid = read32(record, 8);
    const std::uint32_t tid = kind == kRecordFork ? read32(record, 16) : read32(record, 12);
    std::string rebuilt(record.substr(0, 8));
    rebuilt.append(body);
    const std::uint64_t id = tracking.firstId();
    if (type & kSampleTid)
      append64(rebuilt, static_cast<std::uint64_t>(tid) << 32 | pid);
    if (type & kSampleTime)
      append64(rebuilt, time != 0 ? time : stamp);
    for (const auto field : {kSampleId, kSampleStreamId, kSampleCpu, kSampleIdentifier})
      if (type & field)
        append64(rebuilt, field == kSampleCpu ? 0 : id);
    if (rebuilt.size() > UINT16_MAX)
      continue;
    const auto newSize = static_cast<std::uint16_t>(rebuilt.size());
    std::memcpy(rebuilt.data() + 6, &newSize, sizeof newSize);
    out += rebuilt;
    ++count;
  }
  return out;
}

bool copyRange(int in, std::uint64_t offset, std::uint64_t length, int out,
               std::string_view mapped) {
  auto from = static_cast<loff_t>(offset);
  while (length > 0) {
    const ssize_t n =
        io::retryInterrupted([&] { return ::copy_file_range(in, &from, out, nullptr, length, 0); });
    if (n <= 0) {
      if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return false;
      return io::writeAll(out, mapped.substr(static_cast<std::size_t>(from), length));
    }
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// Where the header's sample-time feature keeps its two times, from the
// file's start; 0 when the file has none.
std::uint64_t sampleTimeAt(std::string_view file, const Layout& layout) {
  std::size_t entry = 0;
  for (unsigned bit = 0; bit < kFeatureSampleTime; ++bit)
    entry += read64(file, kFeaturesAt + 8 * (bit / 64)) >> (bit % 64) & 1;
  if ((read64(file, kFeaturesAt) >> kFeatureSampleTime & 1) == 0)
    return 0;
  const std::uint64_t at = layout.dataEnd + 16 * entry;
  if (at + 16 > file.size())
    return 0;
  const std::uint64_t offset = read64(file, at);
  if (read64(file, at + 8) != 16 || offset < layout.dataEnd || offset + 16 > file.size())
    return 0;
  return offset;
}

// The file's closing part, from the features' table on: the table's
// offsets moved by `shift`, the sample times filled in.
std::string closingSections(std::string_view file, const Layout& layout, std::uint64_t shift,
                            const DataWalk& walk) {
  std::string closing(file.substr(layout.dataEnd));
  std::size_t entry = 0;
  for (unsigned bit = 0; bit < kFeatureBits; ++bit) {
    const std::uint64_t word = read64(file, kFeaturesAt + 8 * (bit / 64));
    if ((word >> (bit % 64) & 1) == 0)
      continue;
    const std::size_t at = 16 * entry++;
    if (at + 16 > closing.size())
      break;
    const std::uint64_t offset = read64(closing, at);
    put64(closing, at, offset + shift);
  }
  if (const std::uint64_t times = sampleTimeAt(file, layout)) {
    put64(closing, times - layout.dataEnd, walk.firstSample);
    put64(closing, times - layout.dataEnd + 8, walk.lastSample);
  }
  return closing;
}

// Writes the first and last sample times into the header's feature of the
// file at `path` as it is; nothing when it has none.
bool writeSampleTimes(const std::string& path, std::string_view file, const Layout& layout,
                      const DataWalk& walk, std::string& error) {
  const std::uint64_t times = sampleTimeAt(file, layout);
  if (times == 0)
    return true;
  const std::uint64_t both[2] = {walk.firstSample, walk.lastSample};
  const io::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::pwrite(fd.get(), both, sizeof both, static_cast<off_t>(times)) !=
                 static_cast<ssize_t>(sizeof both)) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

} // namespace

bool mergeReport(const ReportMergeInput& input, ReportMergeOutcome& outcome, std::string& error) {
  MappedFile mapped(input.data, MappedFile::Accept::RegularFileOnly, error);
  if (!error.empty())
    return false;
  const std::string_view file = mapped.bytes();
  const auto layout = readLayout(file, error);
  if (!layout)
    return false;
  const auto walk = walkData(file, *layout, error);
  if (!walk)
    return false;
  outcome.firstSample = walk->firstSample;
  outcome.lastSample = walk->lastSample;
  outcome.movedRecords = 0;
  for (std::uint64_t at = walk->tailBegin; at + 8 <= layout->dataEnd; ++outcome.movedRecords) {
    std::uint16_t size = 0;
    std::memcpy(&size, file.data() + at + 6, sizeof size);
    at += size;
  }
  std::string snapshot;
  if (!input.snapshot.empty()) {
    // Data that begins well after the snapshot (rings that wrapped, a
    // later flight snapshot) may have lost the records of what changed
    // since: a process perf read at its end is then better known by that.
    const bool stale = input.snapshotAtNs > 0 &&
                       std::max(walk->earliest, walk->latestCpuFirst) >
                           static_cast<std::uint64_t>(input.snapshotAtNs) + kSnapshotSlackNs;
    const std::unordered_set<std::uint32_t> none;
    std::string problem;
    snapshot =
        snapshotRecords(input.snapshot, *layout, walk->earliest, stale ? walk->tailProcesses : none,
                        outcome.snapshotRecords, problem);
    if (!problem.empty()) {
      outcome.snapshotProblem = problem;
      snapshot.clear();
      outcome.snapshotRecords = 0;
    }
  }

  // Nothing to move: the times are written into the file as it is, which
  // may be large.
  if (walk->tailBegin == layout->dataEnd && snapshot.empty())
    return writeSampleTimes(input.data, file, *layout, *walk, error);

  std::string header(file.substr(0, layout->dataBegin));
  put64(header, kDataAt + 8, layout->dataEnd - layout->dataBegin + snapshot.size());
  const std::string closing = closingSections(file, *layout, snapshot.size(), *walk);
  const std::string temporary = input.data + ".merging";
  ::unlink(temporary.c_str());
  io::UniqueFd out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  const int to = out.get();
  const bool written =
      io::writeAll(to, header) &&
      io::writeAll(to, file.substr(walk->tailBegin, layout->dataEnd - walk->tailBegin)) &&
      io::writeAll(to, snapshot) &&
      copyRange(mapped.fd(), layout->dataBegin, walk->tailBegin - layout->dataBegin, to, file) &&
      io::writeAll(to, closing);
  const int writeErrno = errno;
  // The close is checked before the rename: a filesystem may report a
  // failed write only there.
  if (::close(out.release()) != 0 || !written ||
      ::rename(temporary.c_str(), input.data.c_str()) != 0) {
    error = "cannot write " + temporary + ": " + std::strerror(written ? errno : writeErrno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

} // namespace ovk::recorder
