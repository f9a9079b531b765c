// A stand-in recorder for the library's tests. It records what it received
// and then behaves as the environment says:
//
//   OVK_FAKE_RECORDER_JOURNAL=FILE  append one line per run: the pid, then each
//                                   argument, separated by 0x1F
//   OVK_FAKE_RECORDER_HANG=ACTION   when argv[1] is ACTION (e.g. "-stop"), block
//                                   until killed, after writing the pid to
//   OVK_FAKE_RECORDER_READY=FILE    (written whole through a rename, so a reader
//                                   never sees half a pid)
//   OVK_FAKE_RECORDER_FDS=FILE      write the open descriptors, one a line
//   OVK_FAKE_RECORDER_CRASH=ACTION  when argv[1] is ACTION, die by SIGABRT (the
//                                   sanitizers leave that signal alone)
//   OVK_FAKE_RECORDER_FLOOD=N       write N bytes to stdout and N to stderr, then
//   OVK_FAKE_RECORDER_FLOODED=FILE  write the number of bytes written in all
//                                   (whole, through a rename); a reader that
//                                   does not drain the output stalls the flood
//   OVK_FAKE_RECORDER_EXIT=N        exit with N (default 0)
//
// The journal, descriptor list and flood come first, in that order; then the
// crash or the hang for a matching action; then the exit.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void writeWhole(const char* path, const std::string& text) {
  const std::string temporary = std::string(path) + ".tmp" + std::to_string(::getpid());
  if (FILE* f = std::fopen(temporary.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(temporary.c_str(), path);
  }
}

void appendJournal(const char* path, int argc, char** argv) {
  std::string line = std::to_string(::getpid());
  for (int i = 1; i < argc; ++i) {
    line += '\x1f';
    line += argv[i];
  }
  line += '\n';
  // One write with O_APPEND keeps lines of concurrent runs whole.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
  }
}

void listDescriptors(const char* path) {
  std::string text;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
        continue;
      text += entry->d_name;
      text += '\n';
    }
    ::closedir(dir);
  }
  writeWhole(path, text);
}

// Writes `bytes` to each of stdout and stderr; returns how many got through.
long long flood(long long bytes) {
  const std::vector<char> block(64 * 1024, 'x');
  long long written = 0;
  for (const int fd : {1, 2}) {
    for (long long left = bytes; left > 0;) {
      const auto chunk = static_cast<std::size_t>(std::min<long long>(left, block.size()));
      const ssize_t n = ::write(fd, block.data(), chunk);
      if (n <= 0)
        break;
      written += n;
      left -= n;
    }
  }
  return written;
}

bool actionIs(const char* variable, int argc, char** argv) {
  const char* action = std::getenv(variable);
  return action != nullptr && argc > 1 && std::strcmp(argv[1], action) == 0;
}

} // namespace

int main(int argc, char** argv) {
  if (const char* journal = std::getenv("OVK_FAKE_RECORDER_JOURNAL"))
    appendJournal(journal, argc, argv);
  if (const char* fds = std::getenv("OVK_FAKE_RECORDER_FDS"))
    listDescriptors(fds);
  if (const char* bytes = std::getenv("OVK_FAKE_RECORDER_FLOOD")) {
    const long long written = flood(std::atoll(bytes));
    if (const char* done = std::getenv("OVK_FAKE_RECORDER_FLOODED"))
      writeWhole(done, std::to_string(written));
  }
  if (actionIs("OVK_FAKE_RECORDER_CRASH", argc, argv))
    std::abort();
  if (actionIs("OVK_FAKE_RECORDER_HANG", argc, argv)) {
    if (const char* ready = std::getenv("OVK_FAKE_RECORDER_READY"))
      writeWhole(ready, std::to_string(::getpid()));
    // Blocks until killed; if the test that started it dies first, the
    // recorder is handed to another parent and ends itself instead of
    // lingering after the suite.
    const pid_t parent = ::getppid();
    while (::getppid() == parent)
      ::usleep(100 * 1000);
    return 0;
  }
  const char* code = std::getenv("OVK_FAKE_RECORDER_EXIT");
  return code ? std::atoi(code) : 0;
}
