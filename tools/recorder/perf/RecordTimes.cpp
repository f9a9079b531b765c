/*
 * Finds a perf record's timestamp in its raw bytes by choosing the event it belongs to and
 * stepping over the optional fields which that event's sampleType turns on. Samples are walked
 * forward from their header, other kernel records backward from their end. A sample's CPU is
 * picked up on the same walk, so time() has to run before cpu() is asked.
 */
#include "perf/RecordTimes.h"

namespace ovk::recorder {

using namespace perffile;

namespace {

// perf's own record types, which carry no kernel time.
constexpr std::uint32_t kFirstUserRecord = 64;

// The sample fields that close every other kernel record (sample_id_all),
// in the kernel's order.
constexpr std::uint64_t kIdFields =
    kSampleTid | kSampleTime | kSampleId | kSampleStreamId | kSampleCpu | kSampleIdentifier;

const PerfEventAttr* attrById(const PerfDataLayout& layout, std::uint64_t id) {
  for (const auto& attr : layout.attrs)
    for (const auto known : attr.ids)
      if (known == id)
        return &attr;
  return nullptr;
}

} // namespace

std::size_t idTrailerSize(std::uint64_t sampleType) {
  // Each of these fields takes 8 bytes, TID and CPU included, which are pairs of 32-bit values:
  // TID, TIME and CPU together give 24.
  return 8 * static_cast<std::size_t>(__builtin_popcountll(sampleType & kIdFields));
}

RecordTimes::RecordTimes(const PerfDataLayout& layout) : layout_(layout) {
  // Points into the caller's layout, which must outlive this object with its attrs unchanged.
  if (layout.attrs.size() == 1)
    only_ = &layout.attrs.front();
}

std::uint64_t RecordTimes::time(std::uint32_t type, std::string_view record) {
  if (type >= kFirstUserRecord)
    return 0;
  if (type == kRecordSample) {
    std::size_t at = 8;
    const PerfEventAttr* attr = only_;
    if (layout_.identifierEverywhere) {
      if (record.size() < at + 8)
        return 0;
      attr = find(read64(record, at));
      at += 8;
    }
    if (attr == nullptr || (attr->sampleType & kSampleTime) == 0)
      return 0;
    const std::uint64_t fields = attr->sampleType;
    // With an identifier, IP and TID ahead of it, the time sits at 8 + 8 + 8 + 8 = 32.
    at += (fields & kSampleIp) ? 8 : 0;
    at += (fields & kSampleTid) ? 8 : 0;
    if (record.size() < at + 8)
      return 0;
    const std::uint64_t time = read64(record, at);
    at += 8;
    for (const auto field : {kSampleAddr, kSampleId, kSampleStreamId})
      at += (fields & field) ? 8 : 0;
    cpu_ = (fields & kSampleCpu) && record.size() >= at + 4 ? read32(record, at) : 0;
    return time;
  }
  if (!layout_.sampleIdAll)
    return 0;
  const PerfEventAttr* attr = only_;
  if (layout_.identifierEverywhere && record.size() >= 16)
    attr = find(read64(record, record.size() - 8));
  if (attr == nullptr || (attr->sampleType & kSampleTime) == 0)
    return 0;
  // From the end: IDENTIFIER, CPU, STREAM_ID, ID, then TIME.
  std::size_t after = 8;
  // TID lies before TIME and so is not counted. With CPU and IDENTIFIER set, after is 24.
  for (const auto field : {kSampleId, kSampleStreamId, kSampleCpu, kSampleIdentifier})
    after += (attr->sampleType & field) ? 8 : 0;
  return record.size() >= 8 + after ? read64(record, record.size() - after) : 0;
}

const PerfEventAttr* RecordTimes::find(std::uint64_t id) {
  // A failed lookup leaves null here, so an unknown id is searched for again.
  if (lastAttr_ != nullptr && id == lastId_)
    return lastAttr_;
  lastId_ = id;
  lastAttr_ = attrById(layout_, id);
  return lastAttr_;
}

} // namespace ovk::recorder
