// finish: the results of a capture that recorded for a duration, a command
// or until stopped, then what the tool prints and the status it exits with.
#include "run/CaptureRun.h"

#include "cli/CaptureExitCodes.h"

#include <cstdio>
#include <filesystem>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace ovk::capture {
namespace {

std::string humanSize(std::uintmax_t bytes) {
  char text[32];
  // Units are binary and MiB is the largest: 1023 stays "1023 bytes", 1536 gives "1.5 KiB", and 3
  // GiB reads "3072.0 MiB".
  if (bytes < 1024)
    std::snprintf(text, sizeof text, "%ju bytes", bytes);
  else if (bytes < 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// As time and strace do: the command's own status is the tool's.
int commandExit(const std::optional<int>& status) {
  // A command that exited 0 falls through to kExitDone, as does a run without a command.
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
    std::fprintf(stderr, "ovk-capture: recorded command exited %d\n", WEXITSTATUS(*status));
    return WEXITSTATUS(*status);
  }
  // A command killed by a signal has no exit status of its own, so it gets the shell's convention:
  // SIGTERM (15) becomes 143.
  if (status && WIFSIGNALED(*status)) {
    std::fprintf(stderr, "ovk-capture: recorded command exited %d: %s\n", 128 + WTERMSIG(*status),
                 process::describeWaitStatus(*status).c_str());
    return 128 + WTERMSIG(*status);
  }
  return kExitDone;
}

} // namespace

int finishRun(CaptureRun& run, ResultFolder& folder) {
  // Must come before writeResults, which is handed run.info and with it the outcome.
  if (run.commandStatus)
    run.info.commandOutcome = process::describeWaitStatus(*run.commandStatus);
  ResultsRequest results;
  results.zip = run.plan.zip;
  // With untilStopped a signal is the planned end, so it counts as no interruption and the exit
  // status below falls to the command's.
  results.interruptedBy = run.options.untilStopped ? 0 : run.interruptedBy.load();
  results.recordedSeconds =
      std::chrono::duration<double>(CaptureRun::Clock::now() - run.recordingBegan).count();
  std::string summaryText;
  if (const int status = writeResults(run, folder, run.info, results, summaryText); status != 0)
    return status;
  run.cancellation->enter(Stage::Finished);
  run.progress.finish();

  std::error_code ec;
  if (!run.options.noZip)
    std::printf("ZIP: %s (%s)\n", results.zip.c_str(),
                humanSize(fs::file_size(results.zip, ec)).c_str());
  std::printf("Folder: %s\n", folder.path().c_str());
  if (run.commandStatus)
    std::printf("Recorded command: %s\n", process::describeWaitStatus(*run.commandStatus).c_str());
  std::printf("\n%s", summaryText.c_str());
  // Flushed before commandExit writes to stderr, so that its line follows the results when both
  // streams share a terminal or file.
  std::fflush(stdout);
  // An early stop outranks the command's own status: SIGINT (2) gives 130, even if the command
  // exited with an error.
  if (results.interruptedBy != 0)
    return 128 + results.interruptedBy;
  return commandExit(run.commandStatus);
}

} // namespace ovk::capture
