// A small program the capture tests run, its behaviour chosen by argv:
//   print OUT ERR STATUS   writes OUT to stdout, ERR to stderr, exits STATUS
//   flood BYTES            writes BYTES bytes to stdout and to stderr
//   stubborn READY         ignores SIGTERM, creates READY, waits to be killed
//   burn SECONDS STATUS    keeps a CPU busy for SECONDS in ovk_helper_burn,
//                          exits STATUS
//   threads N SECONDS      N threads named worker-1...worker-N keep CPUs busy
//                          for SECONDS in ovk_helper_burn while the main
//                          thread waits for them, then exits 0
//   burn-until PATH        keeps a CPU busy in ovk_helper_burn until PATH
//                          exists, then exits 0
//   await PATH             exits 0 once PATH exists (1 after two minutes)
//   stall READY            (installed as "7za") writes its pid to READY, then
//                          waits to be killed
//   pkexec LOG PROGRAM...  (installed as "pkexec") appends its arguments to
//                          LOG (one a line, then a blank line), then runs
//                          PROGRAM... as pkexec would, PKEXEC_UID set
//   recorder LOG ...       (installed as "wpr.exe") appends "uid N" and its
//                          arguments to LOG, then fails
// The mode may also come from the program's name (7za, pkexec, wpr.exe),
// with the value from OVK_TEST_HELPER_ARG.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void waitForever() {
  for (;;)
    ::pause();
}

void createFile(const char* path, const std::string& content) {
  const std::string temporary = std::string(path) + ".tmp";
  std::ofstream(temporary) << content;
  std::rename(temporary.c_str(), path);
}

} // namespace

// Its own function, never inlined, so that a profile of "burn" names it.
extern "C" [[gnu::noinline]] void ovk_helper_burn(std::chrono::steady_clock::time_point until) {
  volatile unsigned long spin = 0;
  while (std::chrono::steady_clock::now() < until)
    for (int i = 0; i < 100000; ++i)
      spin = spin + static_cast<unsigned long>(i);
}

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int first = 2;
  const std::string self = argv[0];
  const std::string name = self.substr(self.rfind('/') + 1);
  const char* argument = std::getenv("OVK_TEST_HELPER_ARG");
  // The library may start the archiver by the name the command line gives.
  const bool archiver = name == "7za" || name == "7za.exe";
  if (archiver || name == "pkexec" || name == "wpr.exe") {
    mode = archiver ? "stall" : name == "pkexec" ? "pkexec" : "recorder";
    first = 1;
  }
  if (mode == "recorder" && argument != nullptr) {
    std::ofstream log(argument, std::ios::app);
    log << "uid " << ::geteuid();
    for (int i = first; i < argc; ++i)
      log << ' ' << argv[i];
    log << '\n';
    return 1;
  }
  if (mode == "print" && argc == 5) {
    std::fputs(argv[2], stdout);
    std::fputs(argv[3], stderr);
    return std::atoi(argv[4]);
  }
  if (mode == "flood" && argc == 3) {
    const long bytes = std::atol(argv[2]);
    const std::string block(4096, 'f');
    for (long done = 0; done < bytes; done += static_cast<long>(block.size())) {
      std::fwrite(block.data(), 1, block.size(), stdout);
      std::fwrite(block.data(), 1, block.size(), stderr);
    }
    return 0;
  }
  if (mode == "stubborn" && argc == 3) {
    std::signal(SIGTERM, SIG_IGN);
    createFile(argv[2], "ready");
    waitForever();
  }
  if (mode == "burn" && argc == 4) {
    ovk_helper_burn(std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(std::atof(argv[2]) * 1000)));
    return std::atoi(argv[3]);
  }
  if (mode == "threads" && argc == 4) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(std::atof(argv[3]) * 1000));
    std::vector<std::thread> workers;
    for (int i = 1; i <= std::atoi(argv[2]); ++i)
      workers.emplace_back([i, until] {
        ::pthread_setname_np(::pthread_self(), ("worker-" + std::to_string(i)).c_str());
        ovk_helper_burn(until);
      });
    for (auto& worker : workers)
      worker.join();
    return 0;
  }
  if (mode == "burn-until" && argc == 3) {
    while (::access(argv[2], F_OK) != 0)
      ovk_helper_burn(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    return 0;
  }
  if (mode == "await" && argc == 3) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::access(argv[2], F_OK) != 0) {
      if (std::chrono::steady_clock::now() > until)
        return 1;
      ::usleep(2000);
    }
    return 0;
  }
  if (mode == "stall" && argument != nullptr) {
    createFile(argument, std::to_string(::getpid()));
    waitForever();
  }
  if (mode == "pkexec" && argument != nullptr && argc > first) {
    std::ofstream log(argument, std::ios::app);
    for (int i = first; i < argc; ++i)
      log << argv[i] << '\n';
    log << '\n';
    log.close();
    ::setenv("PKEXEC_UID", std::to_string(::getuid()).c_str(), 1);
    ::execv(argv[first], argv + first);
    std::perror("execv");
    return 127;
  }
  std::fprintf(stderr, "ovk_capture_child_helper: bad arguments\n");
  return 64;
}
