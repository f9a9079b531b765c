/*
 * Gets a flight recording's rings onto disk and finds the resulting file again. A dump clears old
 * files, sets a watch on the folder, signals perf and then waits for a rename, perf's end or the
 * deadline. The folder itself is the only record of which dumps exist, so the functions for an
 * ended recording list it anew and take the last name as the newest. Settling moves that file to
 * the data file's name; looking up the finished path moves nothing and works before or after
 * settling.
 */
#include "recording/FlightDump.h"

#include "io/UniqueFd.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace ovk::recorder {

namespace {

// perf's names for its dumps: the data file's name, a dot and a timestamp
// of digits, so that they sort by time.
bool isDumpName(const std::string& name) {
  const std::string prefix = std::string(kDataFile) + ".";
  // A bare prefix is refused here, because all_of below would accept an empty run of digits.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> dumpNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (isDumpName(entry->d_name))
        names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  // readdir gives no useful order; callers rely on back() being the newest dump.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads what the inotify descriptor holds; the name of a dump moved into
// place, or empty.
std::string movedDump(int fd) {
  // Room for one event with the longest possible name, so a read can always return at least one;
  // the alignment allows the cast below.
  alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // The descriptor is non-blocking, so once the queue is drained read fails and the search ends
    // instead of hanging.
    if (n <= 0)
      return {};
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Events vary in length: len counts the name with its padding, and is 0 when there is no
      // name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len != 0 && isDumpName(event->name))
        return event->name;
    }
  }
}

} // namespace

std::int64_t monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::optional<RingDump> dumpRings(const Workspace& workspace, const RecordingState& state,
                                  const PerfProcess& perf, Clock::time_point deadline,
                                  std::string& error) {
  const std::string folder = workspace.folder(state.recordingId);
  // Must come before the request, or it could delete the dump being asked for.
  for (const auto& name : dumpNames(folder))
    ::unlink((folder + "/" + name).c_str());
  const io::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // The watch has to exist before perf is signalled, or a quick rename could go unseen. Only
  // renames into the folder are watched, since a file still being written is not yet whole.
  if (!watch || ::inotify_add_watch(watch.get(), folder.c_str(), IN_MOVED_TO) < 0) {
    error = std::string("cannot watch the recording's folder: ") + std::strerror(errno);
    return std::nullopt;
  }
  RingDump dump;
  // Taken before the signal, so that askedNs to wholeNs encloses the whole time the rings were
  // paused.
  dump.askedNs = monotonicNow();
  perf.requestDump();
  pollfd fds[2] = {{watch.get(), POLLIN, 0}, {perf.pollFd(), POLLIN, 0}};
  std::string name;
  while (name.empty()) {
    // Worked out afresh each round, so unrelated events and interrupted polls do not extend the
    // wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error = "perf did not write its rings out within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kDumpLimit).count()) +
              " s";
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    // EINTR is no failure: ready stays negative, both checks below are skipped and the loop polls
    // again.
    if (ready < 0 && errno != EINTR) {
      error = std::string("cannot wait for perf: ") + std::strerror(errno);
      break;
    }
    if (ready > 0 && (fds[0].revents & POLLIN))
      name = movedDump(watch.get());
    // perf renames the dump before it ends; a perf gone without one wrote none.
    if (name.empty() && ready > 0 && (fds[1].revents & POLLIN)) {
      // Looks once more, because the rename may have come after the poll or the read above; perf
      // has ended, so no later one can follow.
      name = movedDump(watch.get());
      if (name.empty())
        error = "perf ended while writing its rings out";
      break;
    }
  }
  // Each way out of the loop without a name has set the error.
  if (name.empty())
    return std::nullopt;
  dump.wholeNs = monotonicNow();
  dump.dataPath = folder + "/" + name;
  return dump;
}

void settleFlightData(const Workspace& workspace, const RecordingState& state) {
  if (!state.flight)
    return;
  const std::string folder = workspace.folder(state.recordingId);
  const auto names = dumpNames(folder);
  if (names.empty())
    return;
  // Stops short of the last name, which is the one to keep.
  for (std::size_t i = 0; i + 1 < names.size(); ++i)
    ::unlink((folder + "/" + names[i]).c_str());
  ::rename((folder + "/" + names.back()).c_str(),
           workspace.file(state.recordingId, kDataFile).c_str());
}

std::string finishedDataPath(const Workspace& workspace, const RecordingState& state) {
  if (state.flight) {
    // No dump is left once the data has been settled, and the data file's own name is then the
    // answer.
    const auto names = dumpNames(workspace.folder(state.recordingId));
    if (!names.empty())
      return workspace.folder(state.recordingId) + "/" + names.back();
  }
  return workspace.file(state.recordingId, kDataFile);
}

} // namespace ovk::recorder

namespace ovk::recorder {

std::string flightSpanNote(const RecordingState& state) {
  // Without an earlier snapshot nothing has emptied the rings, so only their size limits the span.
  if (state.snapshots.empty())
    return "flight recording: no snapshot was taken before this one, so the rings reach back to "
           "the start (or as far as they hold)";
  const auto& last = state.snapshots.back();
  return "flight recording: each snapshot writes the rings out and empties them, so this one "
         "reaches back at most to snapshot " +
         std::to_string(last.number) + " at " + utcTime(last.takenAt) + " (" + last.reportPath +
         "); the two together cover what the rings held";
}

} // namespace ovk::recorder
