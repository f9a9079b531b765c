// The process-wide set of recorder commands through which a host drives a
// recording.
#pragma once

#include <OvkPlatform/Export.h>
#include <OvkPlatform/ProfileCommand.h>
#include <OvkPlatform/ProfileCommandStart.h>

#include <atomic>
#include <string>

namespace OVK {

/// The start, stop and cancel commands of a recording, each made on first use
/// with its default arguments ("-start CPU -start GPU";
/// "-stop \"{OutputFileName}\" -skipPdbGen"; "-cancel"), the output folder
/// and the start and cancel sequences. One set exists per process, reached
/// through getProfileCommands(); it owns its commands until unload, and
/// pointers to them stay valid until then unless a move takes them away.
///
/// No member is locked. Only the cancel sequence takes a lock, one for the
/// whole process: InvokeCancelCommand() may run on any thread, also while
/// another thread is blocked in Wait() on the stop command. Everything else
/// must not run on one thread while another uses the same command.
class OVK_API ProfileCommands {
public:
  /// The process-wide set, made at the first call. Any thread; racing first
  /// calls all get the one set.
  static ProfileCommands& getProfileCommands();

  /// Takes the commands, the initialisation text and the output folder of
  /// `other`, which is left with no commands and empty strings; the skip flag
  /// is copied.
  ProfileCommands(ProfileCommands&& other);
  /// As the move constructor; the commands this set held before are
  /// destroyed (their processes run on). Moving a set into itself changes
  /// nothing.
  ProfileCommands& operator=(ProfileCommands&& other);
  ProfileCommands(const ProfileCommands&) = delete;
  ProfileCommands& operator=(const ProfileCommands&) = delete;
  /// Destroys the commands the set holds; their processes run on.
  ~ProfileCommands();

  /// Stores `text` and the output folder `folder`, then writes the report
  /// path, `folder` joined with "Report.etl", in place of the stop command's
  /// "{OutputFileName}" (making the stop command if it is absent). Once the
  /// placeholder is gone a later call changes the folder only. A failure while
  /// writing the report path is dropped. Blocks on nothing.
  void Initialize(const std::string& text, const std::wstring& folder);

  /// The start command, made at the first call; never null. An existing
  /// command is returned as it is. Two threads that make it at once get the
  /// same one. Blocks on nothing.
  ProfileCommandStart* StartCommand();
  /// The stop command, as StartCommand(). The set never invokes it: the host
  /// does, then calls Wait().
  ProfileCommand* StopCommand();
  /// The cancel command, as StartCommand().
  ProfileCommand* CancelCommand();

  /// The start sequence: invokes the process-wide set's start command in this
  /// set's output folder and waits for it; only if it then holds an error
  /// text, runs the cancel sequence and invokes and waits once more. Qt
  /// reports "Unknown error" even after a normal run, so a recorder that
  /// starts gives start, cancel, start. Blocks for up to two launches (30
  /// seconds each), two waits (one hour each) and a cancel sequence. The
  /// host's thread; raises what the cancel sequence raises.
  void InvokeStartCommand();

  /// The cancel sequence, under the process-wide cancel lock: kills the stop
  /// command if it runs (not waiting for it), then invokes the cancel command
  /// in the output folder and, if it launched, waits for it. Any thread;
  /// blocks while another thread holds the lock, then for a launch (30
  /// seconds at most) and a wait (one hour at most). A second entry on a
  /// thread that already holds the lock throws std::system_error
  /// (std::errc::resource_deadlock_would_occur) at once; the lock is
  /// released on every way out.
  void InvokeCancelCommand();

  /// Waits for the stop command of the process-wide set (whatever set it is
  /// called on), up to one hour; returns at once when it holds no process. A
  /// cancel sequence on another thread ends it early. The host's thread.
  void Wait();

  /// Stores the skip flag for the host; nothing in the library reads it.
  void SkipProfiling(bool skip);
  /// The skip flag; false in a new set.
  bool ShouldSkipProfiling();

private:
  // One command that the set owns, absent until first use. The pointer is
  // atomic because the first making is not locked: two threads that find it
  // absent each build one, the compare-and-swap keeps one, and the other,
  // never handed out, is destroyed.
  template <class Command> struct OwnedCommand {
    OwnedCommand() = default;
    explicit OwnedCommand(Command* taken) : pointer(taken) {}
    OwnedCommand(const OwnedCommand&) = delete;
    OwnedCommand& operator=(const OwnedCommand&) = delete;
    ~OwnedCommand() { delete pointer.load(std::memory_order_acquire); }
    std::atomic<Command*> pointer{nullptr};
  };

  ProfileCommands();
  // The report-path step of Initialize.
  void _InitializeReportFileName();

  bool skipProfiling_ = false;
  OwnedCommand<ProfileCommandStart> start_;
  OwnedCommand<ProfileCommand> stop_;
  OwnedCommand<ProfileCommand> cancel_;
  std::string initializationText_;
  std::wstring outputFolder_;
};

} // namespace OVK
