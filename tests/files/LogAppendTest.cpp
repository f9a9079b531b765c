// The append behind every recorder.log entry: opened and closed around one
// entry, made only once the file is open, nothing left open on any way out.
#include "LogRefusal.h"
#include "PlatformExpectations.h"
#include "TestSupport.h"

#include "files/LogAppend.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <thread>

namespace {

using namespace ovk::test;

TEST(LogAppend, AppendsEachEntryAfterWhatIsThereAndClosesTheFile) {
  TempDir dir("log");
  const fs::path log = dir / "recorder.log";
  const std::size_t before = openDescriptorCount();
  EXPECT_TRUE(ovk::files::appendToLog(log, [] { return std::string("\nfirst"); }));
  EXPECT_TRUE(ovk::files::appendToLog(log, [] { return std::string("\nsecond -a"); }));
  EXPECT_TRUE(ovk::files::appendToLog(log, [] { return std::string(); }));
  // Text mode: each line break is the platform's own.
  EXPECT_EQ(readFile(log), logEntry("first") + logEntry("second -a"));
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(LogAppend, EntriesFromManyThreadsAtOnceAllLandWhole) {
  TempDir dir("log");
  const fs::path log = dir / "recorder.log";
  constexpr int kThreads = 4, kEntries = 2000;
  std::vector<std::thread> appenders;
  for (int t = 0; t < kThreads; ++t)
    appenders.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i)
        ovk::files::appendToLog(log, [&] { return "\nthread " + std::to_string(t) + " -cancel"; });
    });
  for (auto& appender : appenders)
    appender.join();
  std::map<std::string, int> entries;
  const std::string text = readFile(log);
  const std::string lineBreak = platform().logLineBreak;
  for (std::size_t at = 0; (at = text.find(lineBreak, at)) != std::string::npos;) {
    at += lineBreak.size();
    ++entries[text.substr(at, std::min(text.find(lineBreak, at), text.size()) - at)];
  }
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(entries["thread " + std::to_string(t) + " -cancel"], kEntries) << "thread " << t;
}

TEST(LogAppend, AFileThatDoesNotOpenMakesNoEntry) {
  TempDir dir("log");
  bool made = false;
  EXPECT_FALSE(ovk::files::appendToLog(dir / "missing" / "recorder.log", [&] {
    made = true;
    return std::string("\nx");
  }));
  EXPECT_FALSE(made);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(LogAppend, AFailureWhileMakingTheEntryLeavesTheFileOpenedAndClosedWithoutIt) {
  TempDir dir("log");
  const fs::path log = dir / "recorder.log";
  const std::size_t before = openDescriptorCount();
  EXPECT_THROW(ovk::files::appendToLog(log, []() -> std::string { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(readFile(log), "");
  EXPECT_EQ(openDescriptorCount(), before);
}

// The log is appended by path in a folder its user may own while an elevated
// host writes: a name that leads to another file is refused, and that file
// keeps its bytes. (Wine makes hard links; links of the other kinds are
// tested on POSIX, and on Windows by their attributes.)
TEST(LogAppend, ANameThatLeadsElsewhereIsRefusedAndItsTargetKeepsItsBytes) {
  TempDir dir("log");
  const fs::path target = dir / "target";
  std::ofstream(target) << "precious";
  const PlantedLog cases[] = {
      {"a hard link", [&](const fs::path& log) { fs::create_hard_link(target, log); }},
      {"a folder", [&](const fs::path& log) { fs::create_directory(log); }},
  };
  expectRefused(dir, target, cases);
}

} // namespace
