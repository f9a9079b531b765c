/*
 * Checks file size and opening for reading by wide path on POSIX, where names on disk are bytes.
 * The tests create files of known size or content in a temporary folder and reach them through
 * wide text, so a wrong conversion shows up as a wrong size, wrong content or a failed open.
 */
#include "TestSupport.h"
#include "WidePath.h"
#include "io/UniqueFd.h"
#include "kxtext/TextConversion.h"
#include "paths/NativePath.h"

#include <OvkPlatform/ExecutableLocation.h>
#include <OvkPlatform/SystemHelpers.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ovk::test::TempDir;

void writeBytes(const fs::path& path, std::size_t count) {
  std::ofstream(path, std::ios::binary) << std::string(count, 'x');
}

// ftruncate extends the file without writing data, so sizes past 4 GiB take next to no disk where
// the file system supports holes.
fs::path sparseFile(const TempDir& dir, const std::string& name, std::int64_t size) {
  const fs::path path = dir / name;
  const ovk::io::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  return path;
}

using ovk::test::wide;

TEST(GetFileSize, SizesAndFailures) {
  TempDir dir("size");
  writeBytes(dir / "empty", 0);
  writeBytes(dir / "five", 5);
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  struct Row {
    std::wstring path;
    std::int32_t size;
  };
  // The sparse rows sit on both sides of the 32-bit limit. Cut to 32 bits, 2^32 + 5 would come out
  // as 5, a believable size.
  const Row rows[] = {
      {wide(dir / "empty"), 0},
      {wide(dir / "five"), 5},
      {wide(dir / "missing"), -1},
      {L"", -1},
      {wide(dir / "folder"), -1},
      // Must neither block waiting for a writer nor report a size.
      {wide(dir / "fifo"), -1},
      {wide(sparseFile(dir, "max", 0x7FFFFFFF)), 0x7FFFFFFF},
      // Too large for the 32-bit result: -1, never the wrapped value.
      {wide(sparseFile(dir, "2g", std::int64_t{1} << 31)), -1},
      {wide(sparseFile(dir, "4g5", (std::int64_t{1} << 32) + 5)), -1},
  };
  for (const Row& row : rows)
    EXPECT_EQ(OVK::getFileSize(row.path), row.size) << Kx::ToHString(row.path);
}

TEST(GetFileSize, NonAsciiNameNamesItsOwnFile) {
  TempDir dir("size");
  // Dropping each unit's high byte would turn U+0141 into 'A' and open "A.bin".
  const std::wstring name = L"\u0141\u00F3d\u017A \u20AC.bin";
  writeBytes(ovk::paths::pathFromWide(wide(dir.path()) + L"/" + name), 7);
  writeBytes(dir / "A.bin", 3);
  // The low bytes of the name's units before ".bin" are 41 F3 64 7A 20 AC, which is this decoy;
  // the sizes 7, 3 and 11 tell which file was opened. The d is written \x64 because a plain d
  // would extend \xF3.
  writeBytes(dir / "A\xF3\x64z \xAC.bin", 11);
  EXPECT_EQ(OVK::getFileSize(wide(dir.path()) + L"/" + name), 7);
}

TEST(OpenFileForReading, OpensByUtf8PathAndClosesOnExec) {
  TempDir dir("open");
  const std::wstring path = wide(dir.path()) + L"/\u0141\u00F3d\u017A.txt";
  std::ofstream(ovk::paths::pathFromWide(path), std::ios::binary) << "r\nb";
  std::FILE* f = OVK::OS::openFileForReading(path);
  ASSERT_NE(f, nullptr);
  char text[8] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof text, f), 3u);
  EXPECT_EQ(std::string(text, 3), "r\nb");
  // Without this flag the descriptor would stay open in programs started by exec.
  EXPECT_NE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC, 0);
  std::fclose(f);

  // Cleared first, so that ENOENT must come from the call below.
  errno = 0;
  EXPECT_EQ(OVK::OS::openFileForReading(wide(dir / "missing")), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(OVK::OS::openFileForReading(L""), nullptr);
}

} // namespace
