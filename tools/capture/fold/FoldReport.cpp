/*
 * Pumps perf script's text from a pipe into a StackFold and keeps how the reading ended apart from
 * how the program ended. The reading itself is done in drain, which watches the output, the error
 * output and the cancel descriptor under one fixed deadline. foldPerfScript starts the child,
 * drains it and passes the result to perfScriptEnded, which reaps it; a caller that owns the child
 * takes the same steps with foldChildOutput and then perfScriptEnded.
 */
#include "fold/FoldReport.h"

#include "children/ChildProcess.h"
#include "io/Interrupted.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace ovk::capture {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kErrorTextLimit = 4096;
constexpr auto kTerminateGrace = std::chrono::seconds(2);

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// perf's first line that says what went wrong, past its notes on fields it
// ignores for some events.
std::string firstProblem(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(start, end - start);
    if (!line.empty() && line.find("Ignoring.") == std::string::npos)
      return line;
    start = end + 1;
  }
  return {};
}

// Folds `fd` until its end, and keeps the start of what arrives on
// `errorFd` (if not -1): both pipes are drained together, since a child that
// fills one while nobody reads it would never end.
FoldRead drain(int fd, int errorFd, std::string& errors, StackFold& fold, int cancelFd,
               Clock::time_point deadline, std::atomic<std::uint64_t>* read = nullptr) {
  FoldRead outcome;
  std::vector<char> buffer(1 << 16);
  while (fd >= 0 || errorFd >= 0) {
    // poll skips negative descriptors and leaves their revents 0, so a pipe set to -1 at its end,
    // or a cancelFd of -1, drops out without reordering the entries.
    pollfd entries[3] = {{fd, POLLIN, 0}, {errorFd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    // The time left is taken again for each call a signal interrupted.
    const int ready =
        ovk::io::retryInterrupted([&] { return ::poll(entries, 3, millisecondsLeft(deadline)); });
    if (ready < 0) {
      outcome.error = std::string("cannot wait for perf script's output: ") + std::strerror(errno);
      return outcome;
    }
    if (ready == 0) {
      outcome.end = FoldRead::End::TimedOut;
      outcome.error = "perf script took too long";
      return outcome;
    }
    // Looked at before the pipes, so a child that keeps writing cannot put off a cancel.
    if ((entries[2].revents & POLLIN) != 0) {
      outcome.end = FoldRead::End::Cancelled;
      outcome.error = "cancelled";
      return outcome;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: poll also reports hangups and errors, and the read then
      // tells the end or the cause.
      if (entries[i].fd < 0 || entries[i].revents == 0)
        continue;
      const ssize_t got = ovk::io::retryInterrupted(
          [&] { return ::read(entries[i].fd, buffer.data(), buffer.size()); });
      if (got < 0 && i == 0) {
        outcome.error = std::string("cannot read perf script's output: ") + std::strerror(errno);
        return outcome;
      }
      // A failed read of the error output is taken as its end, since the fold does not depend on
      // it.
      if (got <= 0) {
        (i == 0 ? fd : errorFd) = -1;
        continue;
      }
      const std::string_view text(buffer.data(), static_cast<std::size_t>(got));
      // The limit is checked before appending, so one read may overshoot it: 4095 bytes held can
      // grow by 65536. Later error text is still read but dropped, which keeps the pipe from
      // filling.
      if (i == 0) {
        fold.feed(text);
        if (read != nullptr)
          read->fetch_add(text.size(), std::memory_order_relaxed);
      } else if (errors.size() < kErrorTextLimit)
        errors.append(text);
    }
  }
  // Reached only when both pipes have ended. It folds a last line without a newline and the record
  // still open, which the early returns above leave out.
  fold.finish();
  outcome.end = FoldRead::End::Complete;
  return outcome;
}

} // namespace

std::string PerfScriptFold::error() const {
  if (!perfScript.started || read.complete())
    return perfScript.error;
  return read.error;
}

FoldRead foldStream(int fd, StackFold& fold, int cancelFd, Clock::time_point deadline) {
  std::string unused;
  return drain(fd, -1, unused, fold, cancelFd, deadline);
}

FoldRead foldChildOutput(const ChildProcess& child, StackFold& fold, std::string& errors,
                         int cancelFd, Clock::time_point deadline,
                         std::atomic<std::uint64_t>* read) {
  return drain(child.outputFd(), child.errorFd(), errors, fold, cancelFd, deadline, read);
}

PerfScriptFold perfScriptEnded(ChildProcess& child, const FoldRead& read,
                               const std::string& errors) {
  PerfScriptFold outcome;
  outcome.read = read;
  // A child whose output is no longer read could block on a full pipe, so plain waiting is only
  // for a complete reading.
  const int status = read.complete() ? child.wait() : child.terminate(kTerminateGrace);
  outcome.perfScript = ovk::process::outcomeOfStatus(status);
  // Ended by its owner: how it then ended says nothing of the report.
  outcome.perfScript.interrupted = !read.complete();
  if (!outcome.perfScript.interrupted && !outcome.perfScript.succeeded()) {
    const std::string why = firstProblem(errors);
    outcome.perfScript.error = "perf script ended with " + process::describeWaitStatus(status) +
                               (why.empty() ? std::string() : ": " + why);
  }
  return outcome;
}

PerfScriptFold foldPerfScript(const std::vector<std::string>& perfArgv, StackFold& fold,
                              int cancelFd, std::chrono::milliseconds limit, const RunAs* as) {
  std::string error;
  auto child = ChildProcess::start(perfArgv, ChildProcess::Streams::Capture, error, as);
  if (!child) {
    // The reading keeps its default End::Failed, so ok() is false here.
    PerfScriptFold outcome;
    outcome.perfScript.error = "cannot run perf script: " + error;
    return outcome;
  }
  std::string errors;
  const FoldRead read =
      drain(child->outputFd(), child->errorFd(), errors, fold, cancelFd, Clock::now() + limit);
  return perfScriptEnded(*child, read, errors);
}

} // namespace ovk::capture
