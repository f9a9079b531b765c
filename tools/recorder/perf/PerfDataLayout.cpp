/*
 * Turns the header and attribute table of a perf data file into a PerfDataLayout in two steps.
 * readPerfEventList must succeed first: it proves that the file holds a whole header and fills the
 * event list. readPerfDataSection then adds the records' span to the same layout, relying on that
 * proof for its own unchecked header reads.
 */
#include "perf/PerfDataLayout.h"

namespace ovk::recorder {

using namespace perffile;

std::optional<PerfDataLayout> readPerfEventList(std::string_view file, std::string& error) {
  if (file.size() < kHeaderSize || file.substr(0, 8) != "PERFILE2" ||
      read64(file, 8) != kHeaderSize) {
    error = "not a perf data file";
    return std::nullopt;
  }
  PerfDataLayout layout;
  const std::uint64_t attrSize = read64(file, kAttrSizeAt);
  const std::uint64_t attrsOffset = read64(file, kAttrsAt);
  const std::uint64_t attrsSize = read64(file, kAttrsAt + 8);
  // The smallest entry is 48 bytes: sample_type at 24 to 32, then the 16 bytes of the ids section.
  // The modulo test makes the table a whole number of entries, so the loop below never reads past
  // it.
  if (attrSize < kSampleTypeAt + 8 + 16 || attrsOffset > file.size() ||
      attrsSize > file.size() - attrsOffset || attrsSize % attrSize != 0 || attrsSize == 0) {
    error = "the perf data file's event list is damaged";
    return std::nullopt;
  }
  layout.attrSize = attrSize;
  // In an entry shorter than 64 bytes the flags word would overlap the closing ids section, so it
  // is not read.
  const bool withFlags = attrSize >= kAttrFlagsAt + 8 + 16;
  for (std::uint64_t at = attrsOffset; at < attrsOffset + attrsSize; at += attrSize) {
    PerfEventAttr attr;
    attr.sampleType = read64(file, at + kSampleTypeAt);
    attr.flags = withFlags ? read64(file, at + kAttrFlagsAt) : 0;
    const std::uint64_t idsOffset = read64(file, at + attrSize - 16);
    const std::uint64_t idsSize = read64(file, at + attrSize - 8);
    if (idsOffset > file.size() || idsSize > file.size() - idsOffset) {
      error = "the perf data file's event ids are damaged";
      return std::nullopt;
    }
    // Leftover bytes that make no whole id are ignored: a size of 20 gives two ids.
    for (std::uint64_t id = idsOffset; id + 8 <= idsOffset + idsSize; id += 8)
      attr.ids.push_back(read64(file, id));
    layout.identifierEverywhere =
        layout.identifierEverywhere && (attr.sampleType & kSampleIdentifier) != 0;
    layout.sampleIdAll = layout.sampleIdAll && (attr.flags & kAttrSampleIdAll) != 0;
    layout.attrs.push_back(std::move(attr));
  }
  return layout;
}

bool readPerfDataSection(std::string_view file, PerfDataLayout& layout, UnfinishedData unfinished,
                         std::string& error) {
  const std::uint64_t dataBegin = read64(file, kDataAt);
  const std::uint64_t dataSize = read64(file, kDataAt + 8);
  if (unfinished == UnfinishedData::Refuse) {
    if (dataSize == 0 || dataBegin < kHeaderSize || dataBegin > file.size() ||
        dataSize > file.size() - dataBegin) {
      error = "the perf data file is not finished";
      return false;
    }
    layout.dataBegin = dataBegin;
    layout.dataEnd = dataBegin + dataSize;
    return true;
  }
  if (dataBegin < kHeaderSize || dataBegin > file.size()) {
    error = "the perf data file's data section is damaged";
    return false;
  }
  // A header perf never finished says 0: the records run to the file's end.
  layout.dataBegin = dataBegin;
  // With a file of 1000 bytes and data at 200, a size of 500 ends at 700, while 0 or 900 ends at
  // 1000.
  layout.dataEnd =
      dataSize == 0 || dataSize > file.size() - dataBegin ? file.size() : dataBegin + dataSize;
  return true;
}

} // namespace ovk::recorder
