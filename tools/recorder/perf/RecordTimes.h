// The perf timestamp of each record of a perf data file, read from the
// record's own bytes and the file's event list (PerfDataLayout.h): where a
// sample keeps its time, and where the id fields that close every other
// kernel record (sample_id_all) keep theirs. Pure; one thread per reader.
#pragma once

#include "perf/PerfDataLayout.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ovk::recorder {

/// The bytes of the id fields that close a kernel record other than a
/// sample, for an event of `sampleType`.
std::size_t idTrailerSize(std::uint64_t sampleType);

class RecordTimes {
public:
  explicit RecordTimes(const PerfDataLayout& layout);

  /// The record's timestamp; 0 for records without one (perf's own, and
  /// those it synthesized).
  std::uint64_t time(std::uint32_t type, std::string_view record);
  /// A sample's CPU, from the record time() read last.
  std::uint32_t cpu() const { return cpu_; }

private:
  const PerfEventAttr* find(std::uint64_t id);

  const PerfDataLayout& layout_;
  const PerfEventAttr* only_ = nullptr;
  const PerfEventAttr* lastAttr_ = nullptr;
  std::uint64_t lastId_ = 0;
  std::uint32_t cpu_ = 0;
};

} // namespace ovk::recorder
