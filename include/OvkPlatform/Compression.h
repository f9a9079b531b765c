// Packing results into a ZIP with the 7-Zip console archiver, "7za.exe".
//
// The archiver runs hidden (no window, no visible output) and the caller
// blocks until it ends; another thread may end it early. On Linux the same
// command line runs the system's 7za: "7za.exe" falls back to "7za", and the
// line is split into arguments by the Windows C runtime's rules.
//
// What a stop leaves behind is whatever the archiver had written when it was
// ended. 7-Zip writes a new archive in place, so stopping it leaves a
// truncated file at the archive path that no ZIP reader accepts (or no file,
// when it had not got that far). When it adds to an existing archive it
// writes a copy beside it ("<archive>.tmp") and swaps it in at the end, so a
// stop leaves the old archive as it was and the partial ".tmp" file beside it.
// Neither is cleaned up.
#pragma once

#include <OvkPlatform/Export.h>

#include <cstdint>
#include <string>

/// The process-wide holder of the archiver that start() is waiting on.
///
/// Only getInstance() gives a holder. start() blocks its thread while the
/// archiver runs; stop() may be called from any other thread at any time.
///
/// Overlapping starts: when a second thread calls start() while another
/// start() on the same holder is still waiting, the second archiver is
/// launched and waited for too, each start() on its own. The holder's one
/// slot then stands for all of them: stop() ends every archiver that a start()
/// is waiting on at that moment, and the holder is idle again once stop() has
/// run or the last of them has ended. An archiver stays out of the holder's
/// reach until its start() has launched it, so a stop() that comes earlier
/// does nothing to it.
class OVK_API ProcessHolder {
public:
  /// The one holder, `instance`, a function-local static. Any thread.
  static ProcessHolder& getInstance();

  /// Copies what `other` holds: after it, stop() on this holder ends the
  /// archivers that stop() on `other` would end. Any thread.
  ProcessHolder& operator=(const ProcessHolder& other);

  /// Runs archiverFolder + "7za.exe a -tzip -mx3 " + archive + " " + sources,
  /// hidden, and blocks until the archiver ends, with no time limit.
  ///
  /// Nothing is quoted or trimmed: names with blanks must come quoted, and
  /// `sources` may hold several names or a wildcard. An empty archiverFolder
  /// leaves the program to the system's search. The program runs in the
  /// host's current directory with the host's environment and inherits
  /// nothing else. Nothing is reported: an archiver that cannot be started
  /// makes start() return at once, and its exit status is not read. Throws
  /// std::bad_alloc when the command line cannot be built, with nothing
  /// launched. Any thread.
  void start(const std::wstring& archiverFolder, const std::wstring& sources,
             const std::wstring& archive);

  /// Ends the archivers start() is waiting on, forcefully (on Windows with
  /// exit code 1), without waiting for them: the blocked start() returns as
  /// soon as the system has ended its archiver. Does nothing when the holder
  /// is idle. Never reaches a process that start() has already let go of.
  /// Any thread; blocks only on the holder's short lock.
  void stop();

private:
  ProcessHolder();

  // Which archivers start() on this holder is waiting on: a group number
  // that ProcessHolder.cpp hands out once and never again, 0 when idle. Read
  // and written only under the lock in ProcessHolder.cpp.
  std::uintptr_t process_;
};

namespace OVK {
namespace OS {

/// ProcessHolder::getInstance().start(archiverFolder, sources, archive).
/// Blocks until the archiver ends. Any thread.
OVK_API void startCompressProcess(const std::wstring& archiverFolder, const std::wstring& sources,
                                  const std::wstring& archive);

/// ProcessHolder::getInstance().stop(): ends the archivers that
/// startCompressProcess is waiting on, if any. Any thread.
OVK_API void stopCompressProcess();

} // namespace OS
} // namespace OVK
