// A perf data file's header and event list, read from its bytes without
// running perf: what the scan (PerfDataScan.h) and the merge (ReportMerge.h)
// both walk the file by.
//
// perf's file header (104 bytes, in the byte order of the machine that wrote
// it): magic, header size, attribute size, the attribute, data and
// event-type sections as {offset, size}, the feature bitmap. Each attribute
// is a perf_event_attr closed by its ids section. Every offset and size read
// from the file is checked against the file before it is used. Pure
// functions of the bytes; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovk::recorder {

namespace perffile {

constexpr std::size_t kHeaderSize = 104;
constexpr std::size_t kAttrSizeAt = 16;
constexpr std::size_t kAttrsAt = 24;
constexpr std::size_t kDataAt = 40;
constexpr std::size_t kFeaturesAt = 72;
// <linux/perf_event.h>: the record types and sample fields both readers
// know, and perf_event_attr's sample_type at 24 and flags word at 40.
constexpr std::uint32_t kRecordComm = 3;
constexpr std::uint32_t kRecordFork = 7;
constexpr std::uint32_t kRecordSample = 9;
constexpr std::uint64_t kSampleIp = 1u << 0;
constexpr std::uint64_t kSampleTid = 1u << 1;
constexpr std::uint64_t kSampleTime = 1u << 2;
constexpr std::uint64_t kSampleAddr = 1u << 3;
constexpr std::uint64_t kSampleId = 1u << 6;
constexpr std::uint64_t kSampleCpu = 1u << 7;
constexpr std::uint64_t kSampleStreamId = 1u << 9;
constexpr std::size_t kSampleTypeAt = 24;
constexpr std::size_t kAttrFlagsAt = 40;
constexpr std::uint64_t kSampleIdentifier = 1u << 16;
constexpr std::uint64_t kAttrSampleIdAll = 1u << 18;

inline std::uint64_t read64(std::string_view bytes, std::size_t at) {
  std::uint64_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}
inline std::uint32_t read32(std::string_view bytes, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

} // namespace perffile

struct PerfEventAttr {
  std::uint64_t sampleType = 0;
  /// The flags word; 0 when the attribute is too short to hold it.
  std::uint64_t flags = 0;
  std::vector<std::uint64_t> ids;

  /// The id records of this event carry; 0 when it has none.
  std::uint64_t firstId() const { return ids.empty() ? 0 : ids.front(); }
};

struct PerfDataLayout {
  std::uint64_t attrSize = 0;
  std::vector<PerfEventAttr> attrs;
  /// Every attribute's samples begin with their id (PERF_SAMPLE_IDENTIFIER).
  bool identifierEverywhere = true;
  /// Every attribute closes its other records with the sample's id fields.
  bool sampleIdAll = true;
  /// The records' span; set by readPerfDataSection.
  std::uint64_t dataBegin = 0;
  std::uint64_t dataEnd = 0;
};

/// The header's magic and the event list: at least one attribute, each with
/// its sample type and ids. Nothing, with `error` set, when `file` is no perf
/// data file or its event list or ids lie outside it.
std::optional<PerfDataLayout> readPerfEventList(std::string_view file, std::string& error);

/// What a data section perf has not finished means to the reader.
enum class UnfinishedData {
  /// Refused: the header's data size is 0 until perf's clean end.
  Refuse,
  /// Read: the records run to the file's end (a scan of a file perf left).
  RunToTheEnd,
};

/// Sets `layout`'s data span from the header. False, with `error` set, when
/// the section lies outside the file, or perf never finished it and
/// `unfinished` refuses that.
bool readPerfDataSection(std::string_view file, PerfDataLayout& layout, UnfinishedData unfinished,
                         std::string& error);

} // namespace ovk::recorder
