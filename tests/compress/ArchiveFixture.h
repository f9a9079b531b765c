// What the compression tests share: input trees, reading archives back with
// an independent ZIP reader (python3's zipfile), and the checks that no
// child process or descriptor is left behind.
#pragma once

#include "ProgramRun.h"
#include "TestSupport.h"
#include "WidePath.h"

#include "kxtext/TextConversion.h"

#include <OvkPlatform/Compression.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace ovk::test {

using ovk::test::wide;

inline std::wstring quoted(const fs::path& path) {
  return L"\"" + wide(path) + L"\"";
}

inline void writeBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

/// `size` bytes that no compressor can shrink, the same for the same seed.
inline std::string incompressibleBytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = seed | 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      bytes[i + k] = static_cast<char>(x >> (8 * k));
  }
  return bytes;
}

/// Every file and folder under `root`, by its path relative to `root`; a
/// folder maps to "/".
inline std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    tree[name] = entry.is_directory() ? "/" : readFile(entry.path());
  }
  return tree;
}

/// Reads `archive` back with python3's zipfile into `folder`: true when it is
/// a whole ZIP whose every entry passed its CRC check.
inline bool readZip(const fs::path& archive, const fs::path& folder) {
  fs::create_directories(folder);
  return ovk::test::runProgram({OVK_PYTHON3, OVK_READ_ZIP, archive.string(), folder.string()}) == 0;
}

/// Polls `done` until it holds or `limit` has passed.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

/// True when this process has no child at all, running or unreaped.
inline bool noChildLeft() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

/// A start of the archiver on a thread of its own.
class BlockedStart {
public:
  explicit BlockedStart(std::function<void()> start)
      : thread_([this, start] {
          start();
          returnedAt_ = std::chrono::steady_clock::now();
          returned_.store(true);
        }) {}
  BlockedStart(const BlockedStart&) = delete;
  BlockedStart& operator=(const BlockedStart&) = delete;
  ~BlockedStart() { joinWithin(std::chrono::milliseconds(0)); }

  bool returned() const { return returned_.load(); }

  /// Waits up to `limit` for the start to return; false when it did not. A
  /// start still blocked then is stopped again and again until it returns,
  /// so that a failing test ends instead of hanging.
  bool joinWithin(std::chrono::milliseconds limit) {
    if (!thread_.joinable())
      return true;
    const bool inTime = waitUntil([this] { return returned(); }, limit);
    while (!returned()) {
      OVK::OS::stopCompressProcess();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
    return inTime;
  }

  /// When the start returned; read after joinWithin().
  std::chrono::steady_clock::time_point returnedAt() const { return returnedAt_; }

private:
  // Set by the start's thread once it has written returnedAt_.
  std::atomic<bool> returned_{false};
  std::chrono::steady_clock::time_point returnedAt_;
  std::thread thread_;
};

} // namespace ovk::test
