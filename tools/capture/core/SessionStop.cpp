/*
 * Ends a capture and places its report. A plain stop first asks the recorder whose recording it
 * holds, then runs the stop command and looks for a report that is not empty; when there is none,
 * recovery tries the held folder again and then fallback folders. The two bundle steps work on a
 * folder that came as a descriptor, and look for the report in the same way. After a stop or a
 * status query the cancellation is checked before the result is judged, so a cancelled capture
 * ends as discarded whatever the recorder did.
 */
#include "core/CoreSessionSteps.h"

#include "output/FallbackFolder.h"
#include "text/WideText.h"

#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace ovk::capture {
namespace {

// A folder whose file system has (almost) nothing left: what a failed
// write there most likely ran into.
bool outOfSpace(const std::string& path) {
  struct statvfs info {};
  // Less than 1 MiB free counts as full: with 4096-byte units, 255 are too few and 256 are enough.
  // A folder that cannot be queried does not count as full.
  return ::statvfs(path.c_str(), &info) == 0 &&
         static_cast<unsigned long long>(info.f_bavail) * info.f_frsize < (1u << 20);
}

} // namespace

bool CoreSession::reportIn(const std::string& folder) const {
  if (held(folder)) {
    const auto size = output_->plainFileSize(kReportName);
    return size && *size > 0;
  }
  struct stat info {};
  // lstat does not follow links, so a link under the report's name is no report.
  return ::lstat((folder + "/" + kReportName).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         info.st_size > 0;
}

// Gives two answers: the return value is false when the capture was cancelled, while `launched`
// tells whether the recorder could be started at all.
bool CoreSession::invokeStop(const std::string& folder, bool& launched,
                             const std::function<void()>& prepare) {
  launched = false;
  if (!cancellation_->enter(Stage::Stopping, [&] {
        if (prepare)
          prepare();
        launched = set_.StopCommand()->Invoke(ovk::text::wideFromUtf8(folder));
      }))
    return false;
  // The wait is outside enter(), and the signal is read after it, so a cancel that arrives while
  // the recorder works still makes this return false.
  if (launched)
    set_.Wait();
  return cancellation_->signal() == 0;
}

int CoreSession::stop() {
  // Another host's start sequence cancels whatever records before it starts
  // its own; stopping then would end that one and take its report for ours.
  if (ourPerf_) {
    const RecorderStatus status = askRecorder();
    if (cancellation_->signal() != 0)
      return finish("discarded");
    // A status that names no perf differs from ours too, and ends here without touching the
    // recorder.
    if (status.perfPid != ourPerf_)
      return finish("failed", "this recording was ended by someone else (the recorder's status: " +
                                  status.said + "); nothing was stopped");
    // Our own perf, gone with its data: the recorder says how it ended.
    if (!status.holdsReport) {
      // The check above has shown that the perf is ours, so this cannot cancel another host's
      // recording.
      cancelRecording();
      return finish("failed",
                    "the recording was lost (the recorder's status: " + status.said + ")");
    }
    if (!status.recording)
      say("note",
          "the recording ended before the stop (" + status.said + "); placing what perf recorded");
  }
  bool launched = false;
  if (!logsIn(folder_))
    return recoverStop("the output folder can no longer take the recorder's log");
  if (!invokeStop(folder_, launched))
    return finish("discarded");
  // A launch says nothing of how the run ended; only the report itself does.
  if (launched && reportIn(folder_))
    return finish("placed");
  return recoverStop(launched ? std::string("the recorder left no report in the output folder")
                              : std::string("cannot launch the recorder to stop the recording "
                                            "(see the output folder's ") +
                                    kLogName + ")");
}

// A stop that placed no report: whatever the recorder still holds is placed
// again, into the held folder or a rescue folder, and discarded only when
// the recorder holds nothing.
int CoreSession::recoverStop(const std::string& problem) {
  std::vector<std::string> candidates;
  if (logsIn(folder_) && !outOfSpace(folder_))
    candidates.push_back(folder_);
  for (const auto& parent : fallbackParents())
    candidates.push_back(parent);
  std::vector<std::string> tried;
  for (const auto& candidate : candidates) {
    // Asked again before each try, since the try before may have changed what the recorder holds.
    const RecorderStatus status = askRecorder();
    if (cancellation_->signal() != 0)
      return finish("discarded");
    if (!status.holdsReport || (ourPerf_ && status.perfPid != ourPerf_)) {
      // Cancels only when nothing is left to place and the perf is not someone else's.
      if (!status.holdsReport && status.perfPid == ourPerf_)
        cancelRecording();
      return finish("failed", problem + "; the recorder holds no report (its status: " +
                                  status.said + "; see the recorder's log)");
    }
    std::string folder = candidate;
    // Fallback candidates are parents, in which a folder must be made first. A failure there is
    // kept as text for the final message, and the next parent is tried.
    if (candidate != folder_) {
      std::string error;
      const auto made = makeFallbackFolder(candidate, error);
      if (!made) {
        tried.push_back(error);
        continue;
      }
      folder = *made;
    }
    // Run by invokeStop() inside enter(), just before the launch, so the log and the report both
    // move to the new folder. The quotes keep a path with blanks in one argument.
    const auto moveThere = [&] {
      set_.Initialize("ovk-capture " OVK_CAPTURE_VERSION, ovk::text::wideFromUtf8(folder));
      *set_.StopCommand() = OVK::ProfileCommand(
          L"-stop \"" + ovk::text::wideFromUtf8(folder + "/" + kReportName) + L"\" -skipPdbGen");
    };
    bool launched = false;
    // The held folder comes first if it is tried at all, so no fallback has replaced its stop
    // command yet and it needs no preparation.
    if (!invokeStop(folder, launched,
                    folder != folder_ ? std::function<void()>(moveThere) : std::function<void()>()))
      return finish("discarded");
    if (launched && reportIn(folder)) {
      if (folder == folder_ && held(folder))
        return finish("placed");
      say("note", problem + "; the recording was placed in " + folder + " instead");
      // Changed inside enter() because the watcher's cancel reads the folder from another thread.
      if (!cancellation_->enter(Stage::Stopping, [&] {
            rescued_ = folder;
            folder_ = folder;
          }))
        return finish("discarded");
      return finish("rescued", folder);
    }
    tried.push_back(folder);
    if (folder != folder_) {
      // Only the log is deleted by name; the second remove takes the folder only if it is empty,
      // so anything else the recorder left there stays. Errors are ignored, as this is mere
      // tidying.
      std::error_code ec;
      fs::remove(folder + "/" + kLogName, ec);
      fs::remove(folder, ec);
    }
  }
  std::string where;
  for (const auto& place : tried)
    where += (where.empty() ? "" : ", ") + place;
  const std::string recorder = ovk::text::utf8FromWide(OVK::OS::getExecutable());
  // Nothing is cancelled here: the recording stays with the recorder, and the message tells the
  // user how to place or discard it.
  return finish("failed", problem + "; no folder took the report (tried " + where +
                              "); the recorder keeps the recording: place it with " + recorder +
                              " -stop PATH, or discard it with " + recorder + " -cancel");
}

// One bundle of a flight: the recorder's snapshot placed in the bundle
// folder the user made and sent, logged there; its log handed over.
bool CoreSession::snapshot(ovk::io::UniqueFd folder, std::string& why) {
  // release() gives the descriptor up to adopt(), so `folder` no longer closes it. Without a user
  // the expected owner is root, uid 0.
  auto bundle = OutputFolder::adopt(folder.release(), user_ ? user_->uid : 0, why);
  if (!bundle || !bundle->writeNewFile(kLogName, "", why))
    return false;
  const std::string held = bundle->heldPath();
  // A command of its own, so the stop command in the shared set stays as it is for the end of the
  // capture.
  OVK::ProfileCommand command(L"-snapshot \"" + ovk::text::wideFromUtf8(held + "/" + kReportName) +
                              L"\" -skipPdbGen");
  bool launched = false;
  // The result is not needed: if nothing was launched the flag stays false, and waitForTheEnd()
  // checks the signal after this returns.
  cancellation_->enter(Stage::Recording,
                       [&] { launched = command.Invoke(ovk::text::wideFromUtf8(held)); });
  if (launched)
    command.Wait();
  // Measured before the handover, so the verdict below is on what the recorder left. The handover
  // happens even without a report, so that the user gets the log.
  const auto size = bundle->plainFileSize(kReportName);
  std::string error;
  if (user_ && !bundle->handOver(user_->uid, user_->gid, error))
    say("note", "warning: " + error);
  if (!launched || !size || *size == 0) {
    why = "the recorder placed no report (see the bundle's " + std::string(kLogName) + ")";
    return false;
  }
  return true;
}

// A flight's end by itself (perf's lifetime): the stop places what perf
// wrote into the last bundle's folder.
int CoreSession::stopInto(ovk::io::UniqueFd folder) {
  std::string why;
  auto bundle = OutputFolder::adopt(folder.release(), user_ ? user_->uid : 0, why);
  if (!bundle || !bundle->writeNewFile(kLogName, "", why))
    return finish("failed", why);
  const std::string held = bundle->heldPath();
  bool launched = false;
  // The stop command is pointed at the bundle only inside enter(), right before its launch. A
  // discard is answered after the handover below, and a missing report ends as failed without
  // going through recoverStop().
  const bool kept = invokeStop(held, launched, [&] {
    *set_.StopCommand() = OVK::ProfileCommand(
        L"-stop \"" + ovk::text::wideFromUtf8(held + "/" + kReportName) + L"\" -skipPdbGen");
  });
  const auto size = bundle->plainFileSize(kReportName);
  std::string error;
  if (user_ && !bundle->handOver(user_->uid, user_->gid, error))
    say("note", "warning: " + error);
  if (!kept)
    return finish("discarded");
  if (!launched || !size || *size == 0)
    return finish("failed",
                  "the recorder placed no report (see the bundle's " + std::string(kLogName) + ")");
  return finish("placed");
}

} // namespace ovk::capture
