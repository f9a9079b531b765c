#include "perf/PerfDataScan.h"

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

// perf's file header (104 bytes): magic, header size, attribute size, the
// attribute, data and event-type sections as {offset, size}, the feature
// bitmap.
constexpr std::size_t kHeaderSize = 104;
constexpr std::size_t kAttrSizeAt = 16;
constexpr std::size_t kAttrsAt = 24;
constexpr std::size_t kDataAt = 40;
constexpr std::size_t kFeaturesAt = 72;
constexpr std::size_t kFeaturesSize = 32;

// Record types and sample fields of <linux/perf_event.h>.
constexpr std::uint32_t kRecordLost = 2;
constexpr std::uint32_t kRecordComm = 3;
constexpr std::uint32_t kRecordThrottle = 5;
constexpr std::uint32_t kRecordLostSamples = 13;
constexpr std::uint32_t kRecordFork = 7;
constexpr std::uint32_t kRecordSample = 9;
constexpr std::uint64_t kSampleIp = 1u << 0;
constexpr std::uint64_t kSampleTid = 1u << 1;
constexpr std::uint64_t kSampleTime = 1u << 2;
constexpr std::uint64_t kSampleAddr = 1u << 3;
constexpr std::uint64_t kSampleId = 1u << 6;
constexpr std::uint64_t kSampleCpu = 1u << 7;
constexpr std::uint64_t kSamplePeriod = 1u << 8;
constexpr std::uint64_t kSampleRead = 1u << 4;
constexpr std::uint64_t kSampleCallchain = 1u << 5;
// The call chain's marker before its user frames (PERF_CONTEXT_USER).
constexpr std::uint64_t kContextUser = static_cast<std::uint64_t>(-512);
constexpr std::uint64_t kSampleStreamId = 1u << 9;
constexpr std::uint64_t kSampleIdentifier = 1u << 16;
// perf_event_attr: sample_type at 24; the ids section closes each entry.
constexpr std::size_t kSampleTypeAt = 24;

std::uint64_t read64(std::string_view bytes, std::size_t at) {
  std::uint64_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}
std::uint32_t read32(std::string_view bytes, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

struct Layout {
  std::uint64_t dataBegin = 0;
  std::uint64_t dataEnd = 0;
  // sample_type by sample id; `only` when the file has one attribute.
  std::unordered_map<std::uint64_t, std::uint64_t> sampleTypes;
  std::optional<std::uint64_t> only;
  bool identifierFirst = true;
};

std::optional<Layout> readLayout(std::string_view file, std::string& error) {
  if (file.size() < kHeaderSize || file.substr(0, 8) != "PERFILE2" ||
      read64(file, 8) != kHeaderSize) {
    error = "not a perf data file";
    return std::nullopt;
  }
  Layout layout;
  const std::uint64_t attrSize = read64(file, kAttrSizeAt);
  const std::uint64_t attrsOffset = read64(file, kAttrsAt);
  const std::uint64_t attrsSize = read64(file, kAttrsAt + 8);
  if (attrSize < kSampleTypeAt + 8 + 16 || attrsOffset > file.size() ||
      attrsSize > file.size() - attrsOffset || attrsSize % attrSize != 0 || attrsSize == 0) {
    error = "the perf data file's event list is damaged";
    return std::nullopt;
  }
  for (std::uint64_t at = attrsOffset; at < attrsOffset + attrsSize; at += attrSize) {
    const std::uint64_t sampleType = read64(file, at + kSampleTypeAt);
    layout.identifierFirst = layout.identifierFirst && (sampleType & kSampleIdentifier) != 0;
    const std::uint64_t idsOffset = read64(file, at + attrSize - 16);
    const std::uint64_t idsSize = read64(file, at + attrSize - 8);
    if (idsOffset > file.size() || idsSize > file.size() - idsOffset) {
      error = "the perf data file's event ids are damaged";
      return std::nullopt;
    }
    for (std::uint64_t id = idsOffset; id + 8 <= idsOffset + idsSize; id += 8)
      layout.sampleTypes[read64(file, id)] = sampleType;
    if (attrsSize == attrSize)
      layout.only = sampleType;
  }
  if (!layout.only && !layout.identifierFirst) {
    error = "the perf data file's samples do not say which event they belong to";
    return std::nullopt;
  }
  layout.dataBegin = read64(file, kDataAt);
  const std::uint64_t dataSize = read64(file, kDataAt + 8);
  if (layout.dataBegin < kHeaderSize || layout.dataBegin > file.size()) {
    error = "the perf data file's data section is damaged";
    return std::nullopt;
  }
  // A header perf never finished says 0: the records run to the file's end.
  layout.dataEnd = dataSize == 0 || dataSize > file.size() - layout.dataBegin
                       ? file.size()
                       : layout.dataBegin + dataSize;
  return layout;
}

// Whether perf can name thread `tid`: a COMM record for it, or for the
// thread it was forked from, and so on up.
class TaskNames {
public:
  void comm(std::uint32_t tid) { named_.insert(tid); }
  void fork(std::uint32_t tid, std::uint32_t parent) { parents_.emplace(tid, parent); }
  bool named(std::uint32_t tid) {
    if (const auto known = answers_.find(tid); known != answers_.end())
      return known->second;
    bool answer = false;
    std::uint32_t at = tid;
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
  const auto take = [&](std::uint64_t field) {
    if ((sampleType & field) == 0)
      return false;
    at += 8;
    return at <= record.size();
  };
  Sample sample;
  take(kSampleIp);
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
    if (frames <= (record.size() - at) / 8) {
      for (std::uint64_t i = 0; i < frames; ++i) {
        const std::uint64_t ip = read64(record, at + 8 * i);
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
    if (size < 8 || size > layout->dataEnd - at)
      break;
    const std::string_view record = file.substr(at, size);
    if (type == kRecordSample) {
      if (const auto sample = readSample(record, *layout)) {
        ++contents.samples;
        ++samplesByThread[sample->tid];
        auto& cpu = contents.cpus[sample->cpu];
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
  for (const auto& [tid, count] : samplesByThread)
    if (!names.named(tid))
      contents.unnamedSamples += count;
  return contents;
}

namespace {

// The file, mapped read-only for one scan.
class MappedFile {
public:
  explicit MappedFile(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      if (fd >= 0)
        ::close(fd);
      return;
    }
    size_ = static_cast<std::size_t>(info.st_size);
    if (size_ > 0) {
      void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (at == MAP_FAILED)
        error = "cannot read " + path + ": " + std::strerror(errno);
      else
        data_ = static_cast<const char*>(at);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr)
      ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return {data_ != nullptr ? data_ : "", data_ ? size_ : 0}; }

private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace

std::optional<PerfDataContents> scanPerfDataFile(const std::string& path, std::string& error) {
  MappedFile file(path, error);
  if (!error.empty())
    return std::nullopt;
  return scanPerfData(file.bytes(), error);
}

bool repairPerfDataFile(const std::string& path, std::string& error) {
  std::uint64_t dataBegin = 0;
  std::uint64_t end = 0;
  {
    MappedFile file(path, error);
    if (!error.empty())
      return false;
    const auto contents = scanPerfData(file.bytes(), error);
    if (!contents)
      return false;
    if (contents->samples == 0) {
      error = "perf's data holds no sample";
      return false;
    }
    dataBegin = read64(file.bytes(), kDataAt);
    end = contents->wholeRecordsEnd;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot repair " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::uint64_t dataSize = end - dataBegin;
  const char noFeatures[kFeaturesSize] = {};
  const bool ok = ::pwrite(fd, &dataSize, sizeof dataSize, kDataAt + 8) == sizeof dataSize &&
                  ::pwrite(fd, noFeatures, sizeof noFeatures, kFeaturesAt) == sizeof noFeatures &&
                  ::ftruncate(fd, static_cast<off_t>(end)) == 0;
  if (!ok)
    error = "cannot repair " + path + ": " + std::strerror(errno);
  ::close(fd);
  return ok;
}

} // namespace ovk::recorder
