/*
 * Lists a ZIP's entry names by working backwards from the end of its bytes: it finds the end
 * record, takes the directory's place and entry count from it or from its ZIP64 counterpart, then
 * walks the directory. One parser serves both a ZIP held in memory and one in a file; each public
 * function supplies a reader that refuses a range it cannot give in full. Lengths taken from the
 * archive are checked against the bytes present before they are relied on.
 */
#include "pack/ZipListing.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>

namespace ovk::capture {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralEntrySignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralEntrySize = 46;
constexpr std::size_t kMaxCommentSize = 0xffff;
// A central directory larger than this is not one the capture wrote.
constexpr std::uint64_t kMaxDirectorySize = 64u << 20;

// Reads `length` bytes at `offset` into `out`; false when they are not all
// there. Only the end of an archive and its directory are read, never the
// (possibly large) data in front of them.
using ReadAt = std::function<bool(std::uint64_t offset, std::size_t length, std::string& out)>;

// Little-endian value at `at`; the caller has checked the bounds.
std::uint64_t readLE(const std::string& bytes, std::size_t at, int width) {
  // Starts at the last byte, the highest in value: 50 4b 05 06 becomes 0x06054b50. The unsigned
  // cast keeps bytes from 0x80 up from being sign-extended into the higher bits.
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

std::optional<std::vector<std::string>> listEntries(std::uint64_t fileSize, const ReadAt& readAt,
                                                    std::string& error) {
  if (fileSize < kEndSize) {
    error = "too short to be a ZIP";
    return std::nullopt;
  }
  // The end record is the last thing in the file but for its comment, so it
  // is searched for backwards within the longest comment there can be.
  const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, kEndSize + kMaxCommentSize);
  const std::uint64_t tailStart = fileSize - tailSize;
  std::string tail;
  if (!readAt(tailStart, static_cast<std::size_t>(tailSize), tail)) {
    error = "cannot read its end";
    return std::nullopt;
  }
  std::size_t end = tail.size() - kEndSize;
  for (;;) {
    // The signature may also occur inside the comment, so the stored comment length must reach
    // exactly to the end of the file. With a 1000-byte tail and a 5-byte comment, the record is
    // accepted at 973, as 1000 - 973 - 22 = 5.
    if (readLE(tail, end, 4) == kEndSignature &&
        readLE(tail, end + 20, 2) == tail.size() - end - kEndSize)
      break;
    if (end == 0) {
      error = "no end of central directory record";
      return std::nullopt;
    }
    --end;
  }
  std::uint64_t count = readLE(tail, end + 10, 2);
  std::uint64_t size = readLE(tail, end + 12, 4);
  std::uint64_t offset = readLE(tail, end + 16, 4);

  // A field with all bits set means the real value stands in the ZIP64 record; one such field is
  // enough to take all three values from there.
  if (count == 0xffff || size == 0xffffffff || offset == 0xffffffff) {
    std::string record;
    // Position of the end record in the whole file; the 20-byte locator sits directly before it,
    // so a record at 5000 has its locator at 4980.
    const std::uint64_t locatorAt = tailStart + end;
    if (locatorAt < kZip64LocatorSize ||
        !readAt(locatorAt - kZip64LocatorSize, kZip64LocatorSize, record) ||
        readLE(record, 0, 4) != kZip64LocatorSignature) {
      error = "its ZIP64 end record locator is missing";
      return std::nullopt;
    }
    const std::uint64_t at64 = readLE(record, 8, 8);
    if (!readAt(at64, kZip64EndSize, record) || readLE(record, 0, 4) != kZip64EndSignature) {
      error = "its ZIP64 end record is missing";
      return std::nullopt;
    }
    count = readLE(record, 32, 8);
    size = readLE(record, 40, 8);
    offset = readLE(record, 48, 8);
  }
  std::string directory;
  // The order matters: the size limit bounds the buffer before the read, and offset is compared
  // with the file size before the subtraction, which could otherwise wrap.
  if (size > kMaxDirectorySize || offset > fileSize || size > fileSize - offset ||
      !readAt(offset, static_cast<std::size_t>(size), directory)) {
    error = "its central directory lies outside the file";
    return std::nullopt;
  }

  std::vector<std::string> names;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The position never passes the directory's end, so the subtraction cannot wrap. A count
    // larger than the directory holds ends here, not in a read beyond it.
    if (directory.size() - at < kCentralEntrySize ||
        readLE(directory, at, 4) != kCentralEntrySignature) {
      error = "central directory entry " + std::to_string(i + 1) + " is damaged";
      return std::nullopt;
    }
    const std::size_t nameLength = readLE(directory, at + 28, 2);
    const std::size_t extraLength = readLE(directory, at + 30, 2);
    const std::size_t commentLength = readLE(directory, at + 32, 2);
    const std::size_t entrySize = kCentralEntrySize + nameLength + extraLength + commentLength;
    if (directory.size() - at < entrySize) {
      error = "central directory entry " + std::to_string(i + 1) + " is truncated";
      return std::nullopt;
    }
    names.push_back(directory.substr(at + kCentralEntrySize, nameLength));
    at += entrySize;
  }
  return names;
}

} // namespace

std::optional<std::vector<std::string>> zipEntryNames(const std::string& bytes,
                                                      std::string& error) {
  return listEntries(
      bytes.size(),
      [&bytes](std::uint64_t offset, std::size_t length, std::string& out) {
        // Compared by subtraction, since offset + length could overflow.
        if (offset > bytes.size() || length > bytes.size() - offset)
          return false;
        out = bytes.substr(static_cast<std::size_t>(offset), length);
        return true;
      },
      error);
}

std::optional<std::vector<std::string>> zipFileEntryNames(const std::string& path,
                                                          std::string& error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    error = "cannot open it";
    return std::nullopt;
  }
  const std::streamoff size = in.tellg();
  if (size < 0) {
    error = "cannot read its size";
    return std::nullopt;
  }
  return listEntries(
      static_cast<std::uint64_t>(size),
      [&in](std::uint64_t offset, std::size_t length, std::string& out) {
        out.assign(length, '\0');
        // A short read leaves failure flags that would make the next seek and read fail, so they
        // are cleared first.
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(out.data(), static_cast<std::streamsize>(length));
        return in.gcount() == static_cast<std::streamsize>(length);
      },
      error);
}

} // namespace ovk::capture
