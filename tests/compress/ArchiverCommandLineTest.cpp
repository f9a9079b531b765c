// The archiver's command line, and the arguments a POSIX archiver gets from it.
#include "compress/ArchiverCommandLine.h"
#include "cmdline/WindowsCommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ovk::compress::archiverCommandLine;
using Items = std::vector<std::wstring>;

struct Case {
  const wchar_t* folder;
  const wchar_t* sources;
  const wchar_t* archive;
  const wchar_t* line;
  Items items; // what the archiver receives, program first
};

const Case kCases[] = {
    {L"C:\\Tools\\",
     L"C:\\out\\logs",
     L"C:\\out\\r.zip",
     L"C:\\Tools\\7za.exe a -tzip -mx3 C:\\out\\r.zip C:\\out\\logs",
     {L"C:\\Tools\\7za.exe", L"a", L"-tzip", L"-mx3", L"C:\\out\\r.zip", L"C:\\out\\logs"}},
    // All empty: the fixed text, then the blank before the sources.
    {L"", L"", L"", L"7za.exe a -tzip -mx3  ", {L"7za.exe", L"a", L"-tzip", L"-mx3"}},
    // No separator is added after the folder, nothing is trimmed.
    {L"/usr/bin",
     L" s ",
     L" a ",
     L"/usr/bin7za.exe a -tzip -mx3  a   s ",
     {L"/usr/bin7za.exe", L"a", L"-tzip", L"-mx3", L"a", L"s"}},
    // Quoted by the caller, a name with blanks stays one item; unquoted, it
    // becomes two.
    {L"C:\\7-Zip\\",
     L"\"C:\\my logs\"",
     L"\"C:\\out dir\\r.zip\"",
     L"C:\\7-Zip\\7za.exe a -tzip -mx3 \"C:\\out dir\\r.zip\" \"C:\\my logs\"",
     {L"C:\\7-Zip\\7za.exe", L"a", L"-tzip", L"-mx3", L"C:\\out dir\\r.zip", L"C:\\my logs"}},
    {L"/opt/7z/",
     L"/in/my logs",
     L"/out dir/r.zip",
     L"/opt/7z/7za.exe a -tzip -mx3 /out dir/r.zip /in/my logs",
     {L"/opt/7z/7za.exe", L"a", L"-tzip", L"-mx3", L"/out", L"dir/r.zip", L"/in/my", L"logs"}},
    // Several sources and wildcards go through as the caller wrote them.
    {L"",
     L"/in/a.txt /in/*.log",
     L"/out/r.zip",
     L"7za.exe a -tzip -mx3 /out/r.zip /in/a.txt /in/*.log",
     {L"7za.exe", L"a", L"-tzip", L"-mx3", L"/out/r.zip", L"/in/a.txt", L"/in/*.log"}},
};

TEST(ArchiverCommandLine, IsTheFixedTextAroundTheCallersNames) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.line)));
    const std::wstring line = archiverCommandLine(c.folder, c.sources, c.archive);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(ovk::cmdline::splitCommandLine(line), c.items);
  }
}

} // namespace
