#include "recording/Workspace.h"

#include "cli/RecorderExitCodes.h"
#include "perf/RingSpan.h"
#include "profiles/Profiles.h"
#include "recording/RecordingWarden.h"

#include "io/DescriptorIo.h"
#include "io/Interrupted.h"
#include "io/UniqueFd.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ovk::recorder {

namespace {

std::optional<Workspace> openWorkspace(std::string& error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  auto state = PrivateDirectory::openFirst(stateDirectoryCandidates(::geteuid(), runtime), error);
  if (!state)
    return std::nullopt;
  auto spool = PrivateDirectory::openFirst(spoolDirectoryCandidates(::geteuid(), runtime), error);
  if (!spool)
    return std::nullopt;
  return Workspace{std::move(*state), std::move(*spool)};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

namespace {

constexpr const char* kLastWordsFile = "last-words";
constexpr std::size_t kLastWordsBytes = 4096;

// What this run said; the recorder runs one command on one thread.
std::string& saidSoFar() {
  static std::string said;
  return said;
}

} // namespace

void say(const std::string& line) {
  std::fprintf(stderr, "ovk-recorder: %s\n", line.c_str());
  std::string& said = saidSoFar();
  said += (said.empty() ? "" : "; ") + line;
}

void keepLastWords(bool failed) {
  int exitCode = 0;
  const auto locked = lockState(std::chrono::seconds(5), exitCode);
  if (!locked)
    return;
  const int folder = locked->workspace.state.fd();
  const std::string& said = saidSoFar();
  if (!failed || said.empty()) {
    ::unlinkat(folder, kLastWordsFile, 0);
    return;
  }
  const std::string temporary = std::string(".") + kLastWordsFile + ".tmp";
  ::unlinkat(folder, temporary.c_str(), 0);
  io::UniqueFd fd(::openat(folder, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return;
  const bool written = io::writeAll(fd.get(), said.substr(0, kLastWordsBytes));
  fd.reset();
  if (written)
    ::renameat(folder, temporary.c_str(), folder, kLastWordsFile);
  else
    ::unlinkat(folder, temporary.c_str(), 0);
}

std::string lastWords(const Workspace& workspace) {
  const io::UniqueFd fd(
      ::openat(workspace.state.fd(), kLastWordsFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return {};
  // What a command wrote (at most that much); a longer file is cut.
  char buffer[kLastWordsBytes];
  const ssize_t n = io::retryInterrupted([&] { return ::read(fd.get(), buffer, sizeof buffer); });
  std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  for (char& c : text)
    if (c == '\n')
      c = ' ';
  return text;
}

void tell(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
}

std::string utcTime(std::int64_t unixTime) {
  const std::time_t t = static_cast<std::time_t>(unixTime);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const auto& item : items)
    text += (text.empty() ? "" : separator) + item;
  return text;
}

PerfLogSummary Workspace::perfLog(const std::string& id) const {
  return summarizePerfLog(readFile(file(id, kLogFile)));
}

std::optional<LockedState> lockState(Clock::duration wait, int& exitCode) {
  std::string error;
  auto workspace = openWorkspace(error);
  if (!workspace) {
    say(error);
    exitCode = kExitFailed;
    return std::nullopt;
  }
  auto lock = StateLock::acquire(workspace->state, Clock::now() + wait, error);
  if (!lock) {
    say(error);
    exitCode = kExitFailed;
    return std::nullopt;
  }
  bool present = false;
  error.clear();
  auto state = loadState(workspace->state.fd(), present, error);
  const bool unreadable = present && !state;
  return LockedState{std::move(*workspace), std::move(*lock), std::move(state), unreadable,
                     unreadable ? error : std::string()};
}

void removeRecordingFolder(const Workspace& workspace, const std::string& id) {
  // Only names this program makes: the state file is ours, but a recursive
  // removal is not the place to trust it further than that.
  if (!isRecordingId(id))
    return;
  std::error_code ec;
  std::filesystem::remove_all(workspace.folder(id), ec);
}

// Folders and perf processes no state names any more: left by a reboot (the
// state lives in runtime storage, the spool on disk) or by a command killed
// at the wrong moment.
void sweepLeftovers(const Workspace& workspace) {
  for (const auto pid : strayPerfProcesses(workspace.spool.path(), 0))
    killStrayPerf(pid, workspace.spool.path());
  DIR* dir = ::opendir(workspace.spool.path().c_str());
  if (dir == nullptr)
    return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir))
    if (isRecordingId(entry->d_name))
      stale.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const auto& id : stale)
    removeRecordingFolder(workspace, id);
}

// An unreadable state names no process that could still be trusted: it is
// removed, and the sweep for stray perf processes ends whatever it named.
void dropUnreadableState(const Workspace& workspace) {
  removeState(workspace.state.fd());
  sweepLeftovers(workspace);
}

bool discardRecording(const Workspace& workspace, const RecordingState& state,
                      const std::optional<PerfProcess>& perf) {
  if (perf) {
    perf->kill();
    if (!perf->waitForExit(Clock::now() + kKillLimit))
      return false;
  }
  for (const auto& file : state.temporaryFiles)
    ::unlink(file.c_str());
  // The state goes before the folder, whose removal takes a while: killed in
  // between, this leaves a folder no state names, which the next start or
  // cancel sweeps away, rather than a state naming data that is gone.
  removeState(workspace.state.fd());
  removeRecordingFolder(workspace, state.recordingId);
  return true;
}

std::string keepingDescription(const RecordingState& state) {
  if (state.mode == RecordingMode::File)
    return "file mode: everything perf records goes to a file; it stops by itself when the "
           "spool's free space falls below " +
           byteSizeText(state.reserveBytes);
  return "memory mode: a ring of " + byteSizeText(state.ringBytes) + " per CPU (" +
         byteSizeText(state.ringBytes * state.cpus) + " for " + std::to_string(state.cpus) +
         " CPUs) keeps the most recent part, about the last " +
         std::to_string(estimatedRingSeconds(state)) + " s " + rateBasis(state);
}

std::string perfLastWords(const Workspace& workspace, const RecordingState& state) {
  const auto summary = workspace.perfLog(state.recordingId);
  // How it ended first: a perf killed says nothing itself.
  const std::string ending = perfEnding(workspace.folder(state.recordingId));
  return (ending.empty() ? "" : ending + "; ") + (summary.failure.empty()
                                                      ? std::string("it left no message")
                                                      : "its last words: " + summary.failure);
}

std::string describeLeftover(const Workspace& workspace, const RecordingState& state,
                             bool perfRunning) {
  const std::string perf = "perf (pid " + std::to_string(state.perf.pid) + ")";
  switch (state.phase) {
  case Phase::Starting:
    return "a start that did not finish";
  case Phase::Recording:
    return "a recording whose " + perf + " ended on its own (" + perfLastWords(workspace, state) +
           ")";
  case Phase::Stopping:
    return std::string("a stop that did not finish") +
           (perfRunning ? ", with " + perf + " still ending" : "");
  case Phase::Cancelling:
    return "a cancel that did not finish";
  }
  return "a recording";
}

} // namespace ovk::recorder
