// The fixture of the tests that record with the real recorder. Each test
// skips, saying why, where perf cannot record every CPU or someone else's
// recording is in progress on the machine; clears what a lost recording
// left; works in a folder of its own; and fails when a perf outlives it.
#pragma once

#include "RecorderRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ovk::recorder::test {

/// Runs the recorder `program` with `arguments`.
RunResult runRecorder(const std::string& program, std::vector<std::string> arguments,
                      const EnvironmentChanges& env = {});

class RecorderFixture : public ::testing::Test {
protected:
  /// `program`: the recorder; `workName`: the start of the name of the
  /// test's folder in the temporary folder.
  RecorderFixture(std::string program, std::string workName)
      : program_(std::move(program)), workName_(std::move(workName)) {}
  static void SetUpTestSuite() { becomeSubreaper(); }
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path work_;

private:
  std::string program_;
  std::string workName_;
};

/// A process named `name` that keeps a CPU busy for `duration` or until
/// killed; its samples carry that name where perf knows its task records.
pid_t namedBurner(const char* name, std::chrono::milliseconds duration);

} // namespace ovk::recorder::test
