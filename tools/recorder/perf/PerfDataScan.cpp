/*
 * Walks the records of a perf data file once and gathers counts, each CPU's time span and the end
 * of the last whole record. readLayout settles first how a sample is matched to its event;
 * readSample then decodes each sample by that event's sample_type, while TaskNames collects the
 * task records and is asked only after the walk. repairPerfDataFile builds on the same scan: the
 * end it found becomes the data section's end and the file's new length.
 */
#include "perf/PerfDataScan.h"

#include "perf/MappedFile.h"
#include "perf/PerfDataLayout.h"

#include "io/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ovk::recorder {

namespace {

using namespace perffile;

// The feature bitmap closing perf's file header (PerfDataLayout.h).
constexpr std::size_t kFeaturesSize = 32;

// The record types and sample fields of <linux/perf_event.h> that only the
// scan reads.
constexpr std::uint32_t kRecordLost = 2;
constexpr std::uint32_t kRecordThrottle = 5;
constexpr std::uint32_t kRecordLostSamples = 13;
constexpr std::uint64_t kSamplePeriod = 1u << 8;
constexpr std::uint64_t kSampleRead = 1u << 4;
constexpr std::uint64_t kSampleCallchain = 1u << 5;
// The call chain's marker before its user frames (PERF_CONTEXT_USER).
constexpr std::uint64_t kContextUser = static_cast<std::uint64_t>(-512);

// The scan's view of the event list: sample_type by sample id, and `only`
// when the file has one attribute.
struct Layout {
  std::uint64_t dataBegin = 0;
  std::uint64_t dataEnd = 0;
  std::unordered_map<std::uint64_t, std::uint64_t> sampleTypes;
  std::optional<std::uint64_t> only;
  bool identifierFirst = true;
};

// Joins both layout steps into what readSample needs. An id listed by two attributes keeps the
// later one's sample_type.
std::optional<Layout> readLayout(std::string_view file, std::string& error) {
  auto events = readPerfEventList(file, error);
  if (!events)
    return std::nullopt;
  Layout layout;
  layout.identifierFirst = events->identifierEverywhere;
  for (const auto& attr : events->attrs)
    for (const std::uint64_t id : attr.ids)
      layout.sampleTypes[id] = attr.sampleType;
  if (events->attrs.size() == 1)
    layout.only = events->attrs.front().sampleType;
  // With several events, a sample's fields can be placed only once its event is known, and an id
  // at a fixed position is the only thing read without knowing them.
  if (!layout.only && !layout.identifierFirst) {
    error = "the perf data file's samples do not say which event they belong to";
    return std::nullopt;
  }
  if (!readPerfDataSection(file, *events, UnfinishedData::RunToTheEnd, error))
    return std::nullopt;
  layout.dataBegin = events->dataBegin;
  layout.dataEnd = events->dataEnd;
  return layout;
}

// Whether perf can name thread `tid`: a COMM record for it, or for the
// thread it was forked from, and so on up.
class TaskNames {
public:
  void comm(std::uint32_t tid) { named_.insert(tid); }
  // The first FORK seen for a thread wins; emplace leaves an earlier parent in place.
  void fork(std::uint32_t tid, std::uint32_t parent) { parents_.emplace(tid, parent); }
  // Climbs from the thread through its parents until one has a name. The answer is remembered, so
  // all comm and fork calls must come before the first question: a name added later would not
  // change a stored answer.
  bool named(std::uint32_t tid) {
    if (const auto known = answers_.find(tid); known != answers_.end())
      return known->second;
    bool answer = false;
    std::uint32_t at = tid;
    // The bound ends the climb when reused thread numbers make the parent links run in a circle.
    for (int depth = 0; depth < 64; ++depth) {
      // Thread 0 is the idle task, which perf always names.
      if (at == 0 || named_.count(at) != 0) {
        answer = true;
        break;
      }
      const auto parent = parents_.find(at);
      if (parent == parents_.end() || parent->second == at)
        break;
      at = parent->second;
    }
    answers_.emplace(tid, answer);
    return answer;
  }

private:
  std::unordered_set<std::uint32_t> named_;
  std::unordered_map<std::uint32_t, std::uint32_t> parents_;
  std::unordered_map<std::uint32_t, bool> answers_;
};

struct Sample {
  std::uint32_t tid = 0;
  std::uint64_t time = 0;
  std::uint32_t cpu = 0;
  /// User frames in its call chain: -1 when it has none or none was read.
  int userFrames = -1;
};

// The fields before the call chain, in the kernel's order.
std::optional<Sample> readSample(std::string_view record, const Layout& layout) {
  // The record header takes the first 8 bytes.
  std::size_t at = 8;
  std::uint64_t sampleType = 0;
  if (layout.only && !layout.identifierFirst) {
    sampleType = *layout.only;
  } else {
    if (record.size() < at + 8)
      return std::nullopt;
    const auto type = layout.sampleTypes.find(read64(record, at));
    if (type == layout.sampleTypes.end())
      return std::nullopt;
    sampleType = type->second;
    at += 8;
  }
  // Steps over one 8-byte field if the event has it, and tells whether it lies inside the record.
  // The position moves on even past the end, so that the check after the CPU field catches any
  // overrun.
  const auto take = [&](std::uint64_t field) {
    if ((sampleType & field) == 0)
      return false;
    at += 8;
    return at <= record.size();
  };
  Sample sample;
  take(kSampleIp);
  // The field holds the process id and then the thread id, 4 bytes each, so the thread id is the
  // last 4 bytes passed.
  if (take(kSampleTid))
    sample.tid = read32(record, at - 4);
  if (take(kSampleTime))
    sample.time = read64(record, at - 8);
  take(kSampleAddr);
  take(kSampleId);
  take(kSampleStreamId);
  if (take(kSampleCpu))
    sample.cpu = read32(record, at - 8);
  if (at > record.size())
    return std::nullopt;
  take(kSamplePeriod);
  // A read group's size varies: the chain after it is left unread.
  if ((sampleType & kSampleCallchain) != 0 && (sampleType & kSampleRead) == 0 &&
      at + 8 <= record.size()) {
    const std::uint64_t frames = read64(record, at);
    at += 8;
    // Dividing the bytes left, rather than multiplying the count, keeps a huge damaged count from
    // overflowing. Such a chain is skipped, but the sample still counts.
    if (frames <= (record.size() - at) / 8) {
      for (std::uint64_t i = 0; i < frames; ++i) {
        const std::uint64_t ip = read64(record, at + 8 * i);
        // Frames before the user marker are kernel frames and leave the count at -1. The upper
        // bound keeps other context markers, which sit at the very top of the address range, from
        // counting as frames. A chain of kernel marker, one address, user marker, two addresses
        // gives 2.
        if (ip == kContextUser)
          sample.userFrames = 0;
        else if (sample.userFrames >= 0 && ip < kContextUser - 4096)
          ++sample.userFrames;
      }
    }
  }
  return sample;
}

} // namespace

std::optional<PerfDataContents> scanPerfData(std::string_view file, std::string& error) {
  const auto layout = readLayout(file, error);
  if (!layout)
    return std::nullopt;
  PerfDataContents contents;
  TaskNames names;
  std::unordered_map<std::uint32_t, std::uint64_t> samplesByThread;
  std::uint64_t at = layout->dataBegin;
  while (at + 8 <= layout->dataEnd) {
    const std::uint32_t type = read32(file, at);
    std::uint16_t size = 0;
    std::memcpy(&size, file.data() + at + 6, sizeof size);
    // A size below 8 could not hold the header, and 0 would loop forever. A record reaching past
    // the data's end was cut off, so the walk stops before it.
    if (size < 8 || size > layout->dataEnd - at)
      break;
    const std::string_view record = file.substr(at, size);
    if (type == kRecordSample) {
      if (const auto sample = readSample(record, *layout)) {
        ++contents.samples;
        ++samplesByThread[sample->tid];
        auto& cpu = contents.cpus[sample->cpu];
        // Both ends are compared for every sample, since file order need not be time order. The
        // count test lets the first sample replace the initial 0.
        if (cpu.samples == 0 || sample->time < cpu.first)
          cpu.first = sample->time;
        if (sample->time > cpu.last)
          cpu.last = sample->time;
        ++cpu.samples;
        cpu.bytes += size;
        if (sample->userFrames > 0) {
          ++contents.userStacks;
          contents.shortUserStacks += sample->userFrames == 1;
        }
      }
    } else if (type == kRecordLost && size >= 24) {
      // The count of dropped records follows the 8-byte header and an 8-byte event id.
      ++contents.lostRecords;
      contents.lostEvents += read64(record, 16);
    } else if (type == kRecordLostSamples && size >= 16) {
      contents.lostSamples += read64(record, 8);
    } else if (type == kRecordThrottle) {
      ++contents.throttles;
    } else if (type == kRecordComm && size >= 16) {
      names.comm(read32(record, 12));
    } else if (type == kRecordFork && size >= 24) {
      names.fork(read32(record, 16), read32(record, 20));
    }
    at += size;
  }
  contents.wholeRecordsEnd = at;
  // Names are looked up only now because a COMM or FORK record may stand after the samples it
  // explains.
  for (const auto& [tid, count] : samplesByThread)
    if (!names.named(tid))
      contents.unnamedSamples += count;
  return contents;
}

std::optional<PerfDataContents> scanPerfDataFile(const std::string& path, std::string& error) {
  MappedFile file(path, MappedFile::Accept::AnyFile, error);
  if (!error.empty())
    return std::nullopt;
  return scanPerfData(file.bytes(), error);
}

bool repairPerfDataFile(const std::string& path, std::string& error) {
  std::uint64_t dataBegin = 0;
  std::uint64_t end = 0;
  {
    MappedFile file(path, MappedFile::Accept::AnyFile, error);
    if (!error.empty())
      return false;
    const auto contents = scanPerfData(file.bytes(), error);
    if (!contents)
      return false;
    if (contents->samples == 0) {
      error = "perf's data holds no sample";
      return false;
    }
    // Copied out because the mapped file object ends with this block, before the file is cut.
    dataBegin = read64(file.bytes(), kDataAt);
    end = contents->wholeRecordsEnd;
  }
  const io::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    error = "cannot repair " + path + ": " + std::strerror(errno);
    return false;
  }
  // Cannot wrap, as the scan starts at dataBegin and only moves forward. Records from 200 to 700
  // give a size of 500.
  const std::uint64_t dataSize = end - dataBegin;
  const char noFeatures[kFeaturesSize] = {};
  // The feature bits are cleared because each one promises a section after the data, where the cut
  // leaves nothing. A failed step stops the ones after it.
  const bool ok =
      ::pwrite(fd.get(), &dataSize, sizeof dataSize, kDataAt + 8) == sizeof dataSize &&
      ::pwrite(fd.get(), noFeatures, sizeof noFeatures, kFeaturesAt) == sizeof noFeatures &&
      ::ftruncate(fd.get(), static_cast<off_t>(end)) == 0;
  if (!ok)
    error = "cannot repair " + path + ": " + std::strerror(errno);
  return ok;
}

} // namespace ovk::recorder
