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
//   OVK_FAKE_RECORDER_EXIT=N        exit with N (default 0)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

} // namespace

int main(int argc, char** argv) {
  if (const char* journal = std::getenv("OVK_FAKE_RECORDER_JOURNAL"))
    appendJournal(journal, argc, argv);
  if (const char* fds = std::getenv("OVK_FAKE_RECORDER_FDS"))
    listDescriptors(fds);
  const char* hang = std::getenv("OVK_FAKE_RECORDER_HANG");
  if (hang != nullptr && argc > 1 && std::strcmp(argv[1], hang) == 0) {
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
