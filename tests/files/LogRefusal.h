// Plants something in place of a log and checks that an append refuses it
// and leaves the target alone.
#pragma once

#include "TestSupport.h"

#include "files/LogAppend.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ovk::test {

struct PlantedLog {
  const char* what;
  std::function<void(const fs::path&)> plant;
};

template <std::size_t N>
void expectRefused(const TempDir& dir, const fs::path& target, const PlantedLog (&cases)[N]) {
  const std::string before = readFile(target);
  int n = 0;
  for (const auto& c : cases) {
    const fs::path log = dir / ("recorder" + std::to_string(++n) + ".log");
    c.plant(log);
    ASSERT_TRUE(fs::symlink_status(log).type() != fs::file_type::not_found) << c.what;
    bool made = false;
    EXPECT_FALSE(ovk::files::appendToLog(log, [&] {
      made = true;
      return std::string("\nentry");
    })) << c.what;
    EXPECT_FALSE(made) << c.what;
    EXPECT_EQ(readFile(target), before) << c.what;
  }
}

} // namespace ovk::test
