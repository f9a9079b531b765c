/*
 * Checks by table how paths are cut, measured and joined as plain wide strings. The flavour is an
 * argument of each call, so the Windows and POSIX rules are both exercised in one program. The
 * location table chains two functions: what removeFileName leaves is handed to join, so the cut
 * must keep exactly the separator or root that join relies on.
 */
#include "paths/PathRules.h"

#include <gtest/gtest.h>

namespace {

using ovk::paths::Flavour;

// Host executable path -> directory -> recorder path, Windows rules.
struct LocationRow {
  std::wstring file;
  std::wstring dir;
  std::wstring recorder;
};

// The cut falls after the last separator, which stays as written, doubled or forward. A root name
// is not cut into: "C:host.exe" leaves "C:", and the whole of "\\server" stays, to which join then
// adds a backslash.
const LocationRow kWindowsLocations[] = {
    {L"C:\\Tools\\Agent\\host.exe", L"C:\\Tools\\Agent\\", L"C:\\Tools\\Agent\\wpr.exe"},
    {L"C:\\host.exe", L"C:\\", L"C:\\wpr.exe"},
    {L"C:/Tools/host.exe", L"C:/Tools/", L"C:/Tools/wpr.exe"},
    {L"C:\\Tools\\\\host.exe", L"C:\\Tools\\\\", L"C:\\Tools\\\\wpr.exe"},
    {L"\\\\server\\share\\host.exe", L"\\\\server\\share\\", L"\\\\server\\share\\wpr.exe"},
    {L"\\\\?\\C:\\Tools\\host.exe", L"\\\\?\\C:\\Tools\\", L"\\\\?\\C:\\Tools\\wpr.exe"},
    {L"", L"", L"wpr.exe"},
    {L"host.exe", L"", L"wpr.exe"},
    {L"C:host.exe", L"C:", L"C:wpr.exe"},
    {L"\\\\server", L"\\\\server", L"\\\\server\\wpr.exe"},
    {L"\\\\.\\pipe", L"\\\\.\\", L"\\\\.\\wpr.exe"},
    {L"\\??\\C:\\x.exe", L"\\??\\C:\\", L"\\??\\C:\\wpr.exe"},
};

TEST(PathRules, WindowsExecutableLocationTable) {
  for (const auto& row : kWindowsLocations) {
    SCOPED_TRACE(std::string(row.file.begin(), row.file.end()));
    const std::wstring dir = ovk::paths::removeFileName(row.file, Flavour::Windows);
    EXPECT_EQ(dir, row.dir);
    EXPECT_EQ(ovk::paths::join(dir, L"wpr.exe", Flavour::Windows), row.recorder);
  }
}

TEST(PathRules, WindowsRootNames) {
  const std::pair<std::wstring, std::size_t> rows[] = {
      {L"", 0},           {L"C", 0},        {L"C:", 2},       {L"c:\\x", 2},    {L"1:", 0},
      {L"\\x", 0},        {L"\\\\", 0},     {L"\\\\s", 3},    {L"//s/t", 3},    {L"\\\\?\\", 3},
      {L"\\\\?\\\\x", 3}, {L"\\??\\C:", 3}, {L"\\\\.\\x", 3}, {L"\\\\?x\\", 4}, {L"/x/y", 0},
  };
  for (const auto& [text, length] : rows) {
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    EXPECT_EQ(ovk::paths::rootNameLength(text, Flavour::Windows), length);
  }
}

TEST(PathRules, WindowsReportPathJoin) {
  // A backslash is added unless the folder is empty, ends in either separator, or is a bare drive,
  // where it would turn a drive-relative path into one from the root.
  const std::pair<std::wstring, std::wstring> rows[] = {
      {L"C:\\Out", L"C:\\Out\\Report.etl"},
      {L"C:\\Out\\", L"C:\\Out\\Report.etl"},
      {L"C:/Out", L"C:/Out\\Report.etl"},
      {L"", L"Report.etl"},
      {L"C:", L"C:Report.etl"},
      {L"C:/Out/", L"C:/Out/Report.etl"},
  };
  for (const auto& [folder, joined] : rows)
    EXPECT_EQ(ovk::paths::join(folder, L"Report.etl", Flavour::Windows), joined);
}

TEST(PathRules, PosixFlavour) {
  EXPECT_EQ(ovk::paths::join(L"/x/out", L"Report.etl", Flavour::Posix), L"/x/out/Report.etl");
  EXPECT_EQ(ovk::paths::join(L"/x/out/", L"Report.etl", Flavour::Posix), L"/x/out/Report.etl");
  EXPECT_EQ(ovk::paths::join(L"", L"recorder.log", Flavour::Posix), L"recorder.log");
  EXPECT_EQ(ovk::paths::join(L"/", L"wpr.exe", Flavour::Posix), L"/wpr.exe");
  // A backslash is an ordinary character on POSIX.
  EXPECT_EQ(ovk::paths::join(L"a\\", L"b", Flavour::Posix), L"a\\/b");
  EXPECT_EQ(ovk::paths::removeFileName(L"/opt/agent/host", Flavour::Posix), L"/opt/agent/");
  EXPECT_EQ(ovk::paths::removeFileName(L"/host", Flavour::Posix), L"/");
  // Both slashes stay, since the cut does not collapse a run of separators.
  EXPECT_EQ(ovk::paths::removeFileName(L"//host", Flavour::Posix), L"//");
  EXPECT_EQ(ovk::paths::removeFileName(L"host", Flavour::Posix), L"");
  // With no slash in it, the whole text is the file name and no folder is left.
  EXPECT_EQ(ovk::paths::removeFileName(L"a\\b", Flavour::Posix), L"");
}

} // namespace
