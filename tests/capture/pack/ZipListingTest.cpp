/*
 * Checks the ZIP name lister against archives from two sources: ones packed by 7za from a small
 * folder, and one built byte by byte so that no huge file is needed. The damaged cases mostly
 * start from those same bytes and change or cut a few of them. A refusal shows as a false result,
 * with the reason in the error argument.
 */
#include "pack/ZipListing.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using ovk::capture::zipEntryNames;
using ovk::capture::zipFileEntryNames;
using ovk::test::readFile;
using ovk::test::TempDir;

namespace {

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A capture folder packed by the real archiver, the way the tool packs one.
std::string packedByTheArchiver(const TempDir& dir) {
  const fs::path folder = dir / "ovk capture \xc3\xa9";
  fs::create_directories(folder / "sub");
  writeFile(folder / "Report.etl", std::string(100000, 'r'));
  writeFile(folder / "recorder.log", "\nwpr.exe -start CPU");
  writeFile(folder / "sub" / "x.txt", "x");
  const fs::path zip = dir / "out.zip";
  // The single quotes keep the blank in the folder's name from splitting it into two shell words.
  // A failed run is only recorded, and reading goes on.
  const std::string command =
      "7za a -tzip -mx3 '" + zip.string() + "' '" + folder.string() + "' >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return readFile(zip);
}

// Appends the low width bytes of value, lowest first, as ZIP stores numbers: 0x02014b50 in 4 bytes
// becomes 50 4b 01 02, the PK mark of a directory entry.
void put(std::string& bytes, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A ZIP64 archive whose counts and offsets live in the ZIP64 records only,
// as an archiver writes them for a report of 4 GiB or more.
std::string zip64Archive(const std::string& name) {
  std::string bytes(64, 'd'); // stands for the entries' data
  const std::uint64_t directoryAt = bytes.size();
  put(bytes, 0x02014b50, 4);
  put(bytes, 45, 2);
  put(bytes, 45, 2);
  put(bytes, 0, 2);
  put(bytes, 0, 2);
  put(bytes, 0, 4);
  put(bytes, 0, 4);
  // All bits set in the two sizes here, and in the offset below, send the reader to the ZIP64
  // extra field after the name.
  put(bytes, 0xffffffff, 4);
  put(bytes, 0xffffffff, 4);
  put(bytes, name.size(), 2);
  put(bytes, 28, 2);
  put(bytes, 0, 2);
  put(bytes, 0, 2);
  put(bytes, 0, 2);
  put(bytes, 0, 4);
  put(bytes, 0xffffffff, 4);
  bytes += name;
  put(bytes, 0x0001, 2);
  // The field's 24 bytes are three 8-byte numbers: both sizes, 5 GiB each, and the entry's offset
  // 0. With the 4 bytes of id and length they make the 28 declared above.
  put(bytes, 24, 2);
  put(bytes, 5ull << 30, 8);
  put(bytes, 5ull << 30, 8);
  put(bytes, 0, 8);
  const std::uint64_t directorySize = bytes.size() - directoryAt;
  const std::uint64_t recordAt = bytes.size();
  put(bytes, 0x06064b50, 4);
  // The record's size leaves out its first 12 bytes, the mark and this number: 56 - 12 = 44.
  put(bytes, 44, 8);
  put(bytes, 45, 2);
  put(bytes, 45, 2);
  put(bytes, 0, 4);
  put(bytes, 0, 4);
  put(bytes, 1, 8);
  put(bytes, 1, 8);
  put(bytes, directorySize, 8);
  put(bytes, directoryAt, 8);
  put(bytes, 0x07064b50, 4);
  put(bytes, 0, 4);
  put(bytes, recordAt, 8);
  put(bytes, 1, 4);
  put(bytes, 0x06054b50, 4);
  put(bytes, 0, 2);
  put(bytes, 0, 2);
  put(bytes, 0xffff, 2);
  put(bytes, 0xffff, 2);
  put(bytes, 0xffffffff, 4);
  put(bytes, 0xffffffff, 4);
  put(bytes, 0, 2);
  return bytes;
}

} // namespace

TEST(ZipListing, ListsWhatTheArchiverPacked) {
  TempDir dir("zip");
  const std::string bytes = packedByTheArchiver(dir);
  std::string error;
  const auto names = zipEntryNames(bytes, error);
  ASSERT_TRUE(names) << error;
  for (const char* expected :
       {"ovk capture \xc3\xa9/Report.etl", "ovk capture \xc3\xa9/recorder.log",
        "ovk capture \xc3\xa9/sub/x.txt"})
    EXPECT_NE(std::find(names->begin(), names->end(), expected), names->end())
        << expected << " in " << testing::PrintToString(*names);

  const auto fromFile = zipFileEntryNames((dir / "out.zip").string(), error);
  ASSERT_TRUE(fromFile) << error;
  EXPECT_EQ(*fromFile, *names);
}

TEST(ZipListing, ArchiveCommentsAndZip64RecordsAreRead) {
  TempDir dir("zip");
  std::string commented = packedByTheArchiver(dir);
  // The end record's comment length, then the comment, which holds what
  // looks like another end record.
  const std::string comment = std::string("PK\x05\x06", 4) + " a comment";
  // Only the low byte is set, enough for a comment of 14 bytes; an archive without a comment has
  // zero in the high one.
  commented[commented.size() - 2] = static_cast<char>(comment.size());
  commented += comment;
  std::string error;
  const auto names = zipEntryNames(commented, error);
  ASSERT_TRUE(names) << error;
  EXPECT_EQ(names->size(), zipEntryNames(packedByTheArchiver(dir), error)->size());

  const auto big = zipEntryNames(zip64Archive("capture/Report.etl"), error);
  ASSERT_TRUE(big) << error;
  EXPECT_EQ(*big, (std::vector<std::string>{"capture/Report.etl"}));
}

TEST(ZipListing, DamagedArchivesAreRefusedNotMisread) {
  TempDir dir("zip");
  const std::string good = packedByTheArchiver(dir);
  std::string directoryAtTheEnd = good;
  // The directory's offset (in the end record) now points past the file.
  directoryAtTheEnd[directoryAtTheEnd.size() - 6] = '\x7f';
  std::string badEntry = good;
  const auto directory = badEntry.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(directory, std::string::npos);
  badEntry[directory + 28] = '\xff'; // a name running past the directory
  badEntry[directory + 29] = '\xff';
  // The last case keeps the 64 data bytes and joins on what follows the entry (46 + 1 + 28 bytes)
  // and the record (56). The locator still names offset 64 + 75 = 139, but only 64 + 20 + 22 = 106
  // bytes are left.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a ZIP", std::string(5000, 'x')},
      {"cut short", good.substr(0, good.size() - 10)},
      {"only the data", good.substr(0, good.size() / 2)},
      {"directory outside", directoryAtTheEnd},
      {"entry past the directory", badEntry},
      {"ZIP64 record missing",
       zip64Archive("r").substr(0, 64) + zip64Archive("r").substr(64 + 46 + 1 + 28 + 56)},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(zipEntryNames(c.bytes, error)) << c.what;
    EXPECT_NE(error, "") << c.what;
  }
  std::string error;
  EXPECT_FALSE(zipFileEntryNames((dir / "missing.zip").string(), error));
}
