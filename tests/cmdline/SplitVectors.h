// Argument texts and how the Windows rules split them, shared by the portable
// test of the split and by the Windows tests that hold it against the
// system's own parsers.
#pragma once

#include <string>
#include <vector>

namespace ovk::test {

struct SplitRow {
  std::wstring line;
  std::vector<std::wstring> runtime;
  std::vector<std::wstring> commandLineToArgvW;
};

// Reference vectors taken from a Windows-compatible C runtime and shell32
// (Wine 8.0). They differ only on doubled quotes inside a quoted part.
inline const SplitRow kSplitRows[] = {
    {L"a b c", {L"a", L"b", L"c"}, {L"a", L"b", L"c"}},
    {L"\"a b\" c", {L"a b", L"c"}, {L"a b", L"c"}},
    {L"a\\\"b", {L"a\"b"}, {L"a\"b"}},
    {L"a\\\\\"b c\"", {L"a\\b c"}, {L"a\\b c"}},
    {L"a\\\\\\\"b", {L"a\\\"b"}, {L"a\\\"b"}},
    {L"a\\\\b", {L"a\\\\b"}, {L"a\\\\b"}},
    {L"\"a\\\\\"", {L"a\\"}, {L"a\\"}},
    {L"\"a\\\"", {L"a\""}, {L"a\""}},
    {L"\"a\\\\\\\"\" x", {L"a\\\"", L"x"}, {L"a\\\"", L"x"}},
    {L"\"\"", {L""}, {L""}},
    {L"\"\" \"\"", {L"", L""}, {L"", L""}},
    {L"a\"\"b", {L"ab"}, {L"ab"}},
    {L"\"a\"\"b\"", {L"a\"b"}, {L"a\"b"}},
    {L"\"a\"\"b c\"", {L"a\"b c"}, {L"a\"b", L"c"}},
    {L"\"\"\"\"", {L"\""}, {L"\""}},
    {L"\"\"\"a\"\"\"", {L"\"a\""}, {L"\"a\""}},
    {L"\"\"\" x", {L"\" x"}, {L"\"", L"x"}},
    {L"\"\"\"\"\"\" x", {L"\"\"", L"x"}, {L"\"\"", L"x"}},
    {L"\"a\"b\"c\"", {L"abc"}, {L"abc"}},
    {L"a\\", {L"a\\"}, {L"a\\"}},
    {L"\"a b\\", {L"a b\\"}, {L"a b\\"}},
    {L"a\"b c\"d", {L"ab cd"}, {L"ab cd"}},
    {L"\\\\\\\\\"a b\"", {L"\\\\a b"}, {L"\\\\a b"}},
    {L"\"a\"\"\"b\"", {L"a\"b"}, {L"a\"b"}},
    {L"x\"\"", {L"x"}, {L"x"}},
    {L"  a\tb   ", {L"a", L"b"}, {L"a", L"b"}},
    // Beyond the reference: the empty line, and a stop command's arguments.
    {L"", {}, {}},
    {L"-stop \"/out dir/Report.etl\" -skipPdbGen",
     {L"-stop", L"/out dir/Report.etl", L"-skipPdbGen"},
     {L"-stop", L"/out dir/Report.etl", L"-skipPdbGen"}},
};

} // namespace ovk::test
