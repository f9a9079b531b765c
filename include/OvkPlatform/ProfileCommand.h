// One recorder invocation held as a value.
#pragma once

#include <OvkPlatform/Export.h>

#include <atomic>
#include <string>

class QProcess;

namespace OVK {

class ProfileCommandStart;
class ProfileCommands;

/// An executable, its argument string, the error text of its last run and the
/// process object of its last launch.
///
/// A command has no lock of its own: use one command from one thread at a
/// time, with one exception. IsRunning() and Abort() may be called from another
/// thread while a thread is blocked in Wait() on the same command (or a copy of
/// it); the kill ends the process and the blocked Wait() returns promptly.
/// Invoke() and Wait() may run on different threads.
///
/// Copies and moves share the process: Wait, IsRunning and Abort on either act
/// on the same child. Process objects of successful launches are never
/// destroyed, and destroying a command never ends its process.
class OVK_API ProfileCommand {
public:
  /// Executable := the recorder path; arguments := `arguments`.
  explicit ProfileCommand(const std::wstring& arguments);
  ProfileCommand(const ProfileCommand& other);
  /// Takes the three strings (left empty in `other`) and shares the process.
  ProfileCommand(ProfileCommand&& other);
  ~ProfileCommand();
  ProfileCommand& operator=(const ProfileCommand& other);
  ProfileCommand& operator=(ProfileCommand&& other);

  /// Appends the command line to "recorder.log" in `folder`, launches the
  /// executable and waits up to 30 seconds for it to run. True when it runs.
  /// False, with nothing launched and the earlier process kept, when the log
  /// cannot be opened; false, with no process held, when the launch fails.
  /// Never throws. Blocks for the file operations and the start.
  bool Invoke(const std::wstring& folder);

  /// Waits up to one hour for the launched process to end, then stores the
  /// process facility's error text (non-empty even after a normal run: Qt
  /// says "Unknown error"). Returns at once when no process is held. May run
  /// on another thread than Invoke.
  void Wait();

  /// True while the launched process runs; false before any launch and once
  /// the process has exited, even if nobody has waited for it yet. Any thread.
  bool IsRunning();

  /// Kills the launched process without waiting. Does nothing when no process
  /// is held or it has already been reaped. Any thread.
  void Abort();

  /// Replaces the first "{OutputFileName}" in the arguments with `name`.
  void SetOutputFileName(const std::wstring& name);

  /// Executable := `text` up to its first space, arguments := the rest (no
  /// quoting is recognised). An empty text changes nothing.
  void CustomizeFrom(const std::string& text);

  const std::wstring& Executable();
  const std::wstring& Arguments();
  const std::string& ErrorInfo();

private:
  // SetProfiles rebuilds the arguments in place.
  friend class ProfileCommandStart;
  // The cancel sequence waits for the stop command it killed to end.
  friend class ProfileCommands;

  std::wstring executable_;
  std::wstring arguments_;
  std::string errorInfo_;
  // Atomic because the cancel sequence may ask and kill from another thread
  // at any moment, also while this command's Invoke replaces its process.
  std::atomic<QProcess*> process_{nullptr};
};

namespace OS {

/// Hands `arguments`, a native Windows command-line text, to `process`: as
/// its native arguments on Windows; elsewhere split by the Windows C runtime's
/// rules into the argument list. Does nothing for a null process.
OVK_API void setArgumentsForQProcess(QProcess* process, const std::wstring& arguments);

} // namespace OS
} // namespace OVK
