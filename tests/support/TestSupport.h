// Small fixtures shared by the tests that drive the fake recorder. What the
// platform does its own way is declared here and defined once per platform
// (TestSystem_posix.cpp, TestSystem_windows.cpp); what the platform's
// conventions make the tests expect differently is the table in
// PlatformExpectations.h.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ovk::test {

namespace fs = std::filesystem;

/// This process's id.
long processId();
/// Sets (or, with `value` null, removes) a variable of this process's
/// environment, where both the C runtime and the programs it starts see it.
void setEnv(const char* name, const char* value);
/// The folder of this program's executable.
fs::path ownFolder();
/// Ends process `pid` forcefully; for recorders a failed test left behind.
void killProcess(long pid);
/// Number of descriptors (Windows: handles) this process holds open.
std::size_t openDescriptorCount();
/// Bytes of this process's memory that are resident now.
std::size_t residentBytes();
/// The pids of this process's children, running or not yet reaped.
std::vector<long> childProcesses();

/// The fake recorder, as the library finds it beside the test program.
inline std::string recorderPath() {
  return (ownFolder() / "wpr.exe").string();
}

/// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
  explicit TempDir(const std::string& tag = "t") {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("ovk-" + tag + "-" + std::to_string(processId()) + "-" + std::to_string(++counter));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

private:
  fs::path path_;
};

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Polls for `path` to exist and open for reading until `limit` has passed;
/// true when it does. The writer creates it whole (through a rename), so
/// existing means complete; but on Windows the writer's rename still holds
/// the file for a moment after its name appears, and an open in that moment
/// fails for sharing, which would read as an empty file.
inline bool waitForFile(const fs::path& path,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path) || !std::ifstream(path, std::ios::binary).is_open()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

/// One run of the fake recorder as its journal records it.
struct RecorderRun {
  long pid = 0;
  std::vector<std::string> args;
};

inline std::vector<RecorderRun> readJournal(const fs::path& path) {
  std::vector<RecorderRun> runs;
  std::istringstream lines(readFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    RecorderRun run;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
      const std::size_t end = line.find('\x1f', start);
      const std::string field = line.substr(start, end == std::string::npos ? end : end - start);
      if (first)
        run.pid = std::atol(field.c_str());
      else
        run.args.push_back(field);
      first = false;
      if (end == std::string::npos)
        break;
      start = end + 1;
    }
    runs.push_back(run);
  }
  return runs;
}

/// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old, had_ = true;
    setEnv(name, value.c_str());
  }
  ~ScopedEnv() { setEnv(name_, had_ ? old_.c_str() : nullptr); }

private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

} // namespace ovk::test
