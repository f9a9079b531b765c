// Small fixtures shared by the tests that drive the fake recorder.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ovk::test {

namespace fs = std::filesystem;

/// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
  explicit TempDir(const std::string& tag = "t") {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("ovk-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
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

/// Polls for `path` to exist until `limit` has passed; true when it does.
/// The writer creates it whole (through a rename), so existing means complete.
inline bool waitForFile(const fs::path& path,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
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
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

/// Number of descriptors this process holds open.
inline std::size_t openDescriptorCount() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

/// Bytes of this process's memory that are resident now.
inline std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

/// The pids of this process's children, running or not yet reaped.
inline std::vector<long> childProcesses() {
  std::vector<long> children;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // The parent's pid is the fourth field, after the name in parentheses
    // (which may itself hold spaces and parentheses).
    const std::string stat = readFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, parent;
    fields >> state >> parent;
    if (parent == self)
      children.push_back(std::atol(name.c_str()));
  }
  return children;
}

} // namespace ovk::test
