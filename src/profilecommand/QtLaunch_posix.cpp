#include "profilecommand/QtLaunch.h"

#include "cmdline/WindowsCommandLine.h"

#include <OvkPlatform/ProfileCommand.h>

#include <QProcess>
#include <QStringList>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace ovk::profilecommand {

void restrictInheritance(QProcess& process) {
  // Computed here, in the parent: the modifier runs between fork and exec and
  // may only make async-signal-safe calls. Once per process: only kernels
  // without close_range use it, and a launch should not pay a system call
  // for it.
  static const long maxFd = ::sysconf(_SC_OPEN_MAX);
  process.setChildProcessModifier([] {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
      return;
    for (long fd = 3; fd < maxFd; ++fd) {
      const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0)
        ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  });
}

} // namespace ovk::profilecommand

void OVK::OS::setArgumentsForQProcess(QProcess* process, const std::wstring& arguments) {
  if (process == nullptr)
    return;
  // No native argument string here: split it the way the program's C runtime
  // would on Windows, so each option and value arrives as one argument.
  // The list stays in the process object, which is often kept for good: no
  // slack in it or in its strings (a conversion from UTF-32 reserves twice
  // the units it needs).
  const std::vector<std::wstring> split = ovk::cmdline::splitArguments(arguments);
  QStringList list;
  list.reserve(static_cast<qsizetype>(split.size()));
  for (const auto& argument : split) {
    QString text = QString::fromStdWString(argument);
    text.squeeze();
    list.push_back(std::move(text));
  }
  process->setArguments(list);
}
