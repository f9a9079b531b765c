// File size and opening by wide path on Windows: UTF-16 names go to the
// system as they are, and sizes come from the file system.
#include "kxtext/TextConversion.h"

#include <OvkPlatform/SystemHelpers.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <winioctl.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

/// A fresh folder in the temporary folder, removed at the end.
class TempFolder {
public:
  TempFolder() {
    static int counter = 0;
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    path_ = std::wstring(temp) + L"ovk-files-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(fs::path(path_), ignored);
  }
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
  std::wstring path_;
};

void writeBytes(const std::wstring& path, const std::string& bytes) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  ASSERT_EQ(written, bytes.size());
}

/// A file of `size` bytes that occupies (almost) no disk.
std::wstring sparseFile(const TempFolder& folder, const std::wstring& name, std::int64_t size) {
  const std::wstring path = folder / name;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  DWORD ignored = 0;
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  LARGE_INTEGER end{};
  end.QuadPart = size;
  EXPECT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
  EXPECT_TRUE(SetEndOfFile(file));
  CloseHandle(file);
  return path;
}

TEST(GetFileSize, SizesAndFailures) {
  TempFolder folder;
  writeBytes(folder / L"empty", "");
  writeBytes(folder / L"five", "12345");
  CreateDirectoryW((folder / L"folder").c_str(), nullptr);
  const std::pair<std::wstring, std::int32_t> rows[] = {
      {folder / L"empty", 0},
      {folder / L"five", 5},
      {folder / L"missing", -1},
      {L"", -1},
      {folder / L"folder", -1},
      {folder / L"missing\\five", -1},
      {sparseFile(folder, L"max", 0x7FFFFFFF), 0x7FFFFFFF},
      // Too large for the 32-bit result: -1, never the wrapped value.
      {sparseFile(folder, L"2g", std::int64_t{1} << 31), -1},
      {sparseFile(folder, L"4g5", (std::int64_t{1} << 32) + 5), -1},
  };
  for (const auto& [path, size] : rows)
    EXPECT_EQ(OVK::getFileSize(path), size) << Kx::ToHString(path);
}

TEST(GetFileSize, NonAsciiNameNamesItsOwnFile) {
  TempFolder folder;
  // Dropping each unit's high byte would turn U+0141 into 'A' and open "A.bin".
  writeBytes(folder / L"\u0141\u00F3d\u017A \u20AC.bin", "1234567");
  writeBytes(folder / L"A.bin", "123");
  writeBytes(folder / L"A\u00F3dz \u00AC.bin", "12345678901");
  writeBytes(folder / L"\U0001F600.bin", "12");
  EXPECT_EQ(OVK::getFileSize(folder / L"\u0141\u00F3d\u017A \u20AC.bin"), 7);
  EXPECT_EQ(OVK::getFileSize(folder / L"\U0001F600.bin"), 2);
}

TEST(GetFileSize, FileOpenForWritingElsewhereStillHasASize) {
  TempFolder folder;
  const std::wstring path = folder / L"busy.log";
  const HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(writer, "abcd", 4, &written, nullptr);
  // The size asks for no sharing restriction, so the writer is not refused.
  EXPECT_EQ(OVK::getFileSize(path), 4);
  CloseHandle(writer);
}

TEST(OpenFileForReading, OpensANonAsciiNameInBinaryMode) {
  TempFolder folder;
  const std::wstring path = folder / L"\u0141\u00F3d\u017A \U0001F600.txt";
  // Text mode would turn CR LF into LF and stop at the Ctrl-Z.
  writeBytes(path, "r\r\nb\x1Az");
  writeBytes(folder / L"A\u00F3dz =.txt", "wrong");
  std::FILE* f = OVK::OS::openFileForReading(path);
  ASSERT_NE(f, nullptr);
  char text[16] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof text, f), 6u);
  EXPECT_EQ(std::string(text, 6), "r\r\nb\x1Az");
  std::fclose(f);
}

TEST(OpenFileForReading, MissingFileGivesNullAndErrno) {
  TempFolder folder;
  errno = 0;
  EXPECT_EQ(OVK::OS::openFileForReading(folder / L"missing"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(OVK::OS::openFileForReading(L""), nullptr);
}

} // namespace
