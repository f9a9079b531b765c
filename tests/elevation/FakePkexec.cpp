// A stand-in for pkexec: records the argument vector it was started with and
// exits.
//
//   OVK_FAKE_PKEXEC_RECORD=FILE  each argument, argv[0] included, followed by a
//                                zero byte; the file appears whole, through a
//                                rename, so a reader that sees it sees all of it
//   OVK_FAKE_PKEXEC_HOLD=FILE    after recording, stay until FILE exists (at
//                                most 30 seconds), so a test can tell that its
//                                launcher did not wait for this process; then
//                                remove FILE to say it is leaving
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const char* record = std::getenv("OVK_FAKE_PKEXEC_RECORD");
  if (record == nullptr)
    return 2;
  std::string text;
  for (int i = 0; i < argc; ++i) {
    text += argv[i];
    text += '\0';
  }
  const std::string temporary = std::string(record) + ".tmp" + std::to_string(::getpid());
  FILE* f = std::fopen(temporary.c_str(), "wb");
  if (f == nullptr)
    return 3;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  if (std::rename(temporary.c_str(), record) != 0)
    return 4;
  if (const char* hold = std::getenv("OVK_FAKE_PKEXEC_HOLD")) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(hold) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::remove(hold);
  }
  return 0;
}
