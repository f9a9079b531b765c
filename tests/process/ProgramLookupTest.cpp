/*
 * Checks how findProgram turns a program name and a search path into a file. Existence is answered
 * from a fixed set of names, so the machine's own files and PATH play no part.
 */
#include "process/ProgramLookup.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(ProgramLookup, ExeFallbackAndSearchPath) {
  const std::set<std::string> files = {"/usr/bin/7za", "/opt/t/wpr.exe", "/opt/t/rec", "./local"};
  const auto exists = [&](const std::string& p) { return files.count(p) > 0; };
  struct Row {
    std::string program;
    std::string path;
    std::optional<std::string> found;
  };
  // A name with a slash is found even with an empty search path. Dropping ".exe" must leave a
  // name: "/opt/t/.exe" finds nothing.
  const Row rows[] = {
      {"7za.exe", "/bin:/usr/bin", "/usr/bin/7za"},
      {"7za", "/bin:/usr/bin/", "/usr/bin/7za"},
      {"7ZA.EXE", "/usr/bin", std::nullopt},    // the name keeps its case
      {"/opt/t/wpr.exe", "", "/opt/t/wpr.exe"}, // an existing .exe is run as it is
      {"/opt/t/rec.exe", "", "/opt/t/rec"},
      {"/opt/t/missing.exe", "/usr/bin", std::nullopt},
      {"local", "/usr/bin:", "./local"}, // an empty entry is the current folder
      {"7za.exe", "", std::nullopt},
      {"/opt/t/.exe", "", std::nullopt},
      {"", "/usr/bin", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program + " on " + row.path);
    EXPECT_EQ(ovk::process::findProgram(row.program, row.path, exists), row.found);
  }
}

} // namespace
