// The log's refusals that only POSIX tests make: links of every kind and a
// FIFO, where an open that follows or blocks would let another user choose
// what the entry overwrites, or stall the launch.
#include "LogRefusal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace ovk::test;

TEST(LogAppend, ALinkOrAFifoInPlaceOfTheLogIsRefused) {
  TempDir dir("log");
  const fs::path target = dir / "target";
  std::ofstream(target) << "precious";
  const PlantedLog cases[] = {
      {"a symbolic link", [&](const fs::path& log) { fs::create_symlink(target, log); }},
      {"a dangling symbolic link",
       [&](const fs::path& log) { fs::create_symlink(dir / "nowhere", log); }},
      {"a FIFO", [&](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
  };
  expectRefused(dir, target, cases);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

} // namespace
