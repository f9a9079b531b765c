#include "report/ReportReading.h"

#include "fold/FoldReport.h"
#include "report/ProfilePage.h"
#include "report/ReportSummary.h"
#include "report/SystemInfo.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sched.h>
#include <thread>
#include <time.h>

namespace ovk::capture {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kScriptLimit = std::chrono::minutes(10);
constexpr auto kTerminateGrace = std::chrono::seconds(2);
constexpr auto kProgressEvery = std::chrono::milliseconds(500);
// Each perf script run reads the whole file and loads every object's
// symbols before it skips what lies outside its stretch: beyond a few runs
// that fixed cost is all the more runs add.
constexpr unsigned kMostPasses = 8;
// The page's time view: a few hundred stretches over the recording, never
// finer than 10 ms.
constexpr double kTimeViewStretches = 400.0;
constexpr std::uint64_t kFinestSlice = 10'000'000;

// The CPUs this process may run on (taskset, a container's share), not the
// machine's.
long usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return CPU_COUNT(&set);
  return onlineCpuCount();
}

unsigned passesFor(unsigned asked) {
  if (asked > 0)
    return std::min(asked, 64u);
  return static_cast<unsigned>(std::clamp<long>(usableCpus(), 1, kMostPasses));
}

std::uint64_t sliceFor(double recordedSeconds) {
  if (recordedSeconds <= 0.0)
    return StackFold::kDefaultTimeSlice;
  return std::max(kFinestSlice,
                  static_cast<std::uint64_t>(recordedSeconds * 1e9 / kTimeViewStretches));
}

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

} // namespace

std::uint64_t monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(now.tv_nsec);
}

std::vector<std::string>
perfScriptPartArguments(const std::string& report, unsigned part, unsigned parts,
                        const std::optional<std::pair<std::uint64_t, std::uint64_t>>& span) {
  // Inlined frames would need the debug information of every program, which
  // takes perf minutes for a large one; the functions they are in are shown.
  std::vector<std::string> arguments = perfScriptArguments(report, true);
  if (parts > 1 && span && span->second > span->first) {
    // perf takes both ends of "start,end" in: the parts meet a nanosecond
    // apart, so that no sample is read twice.
    const std::uint64_t width = (span->second - span->first) / parts;
    const auto at = [&](unsigned n) { return span->first + width * n; };
    const auto text = [](std::uint64_t ns) {
      char out[32];
      std::snprintf(out, sizeof out, "%llu.%09llu",
                    static_cast<unsigned long long>(ns / 1000000000ull),
                    static_cast<unsigned long long>(ns % 1000000000ull));
      return std::string(out);
    };
    const std::string from = part == 0 ? "" : text(at(part));
    const std::string to = part + 1 == parts ? "" : text(at(part + 1) - 1);
    arguments.push_back("--time");
    arguments.push_back(from + "," + to);
  }
  return arguments;
}

namespace {

// The readers' progress, which the thread that merges their folds waits on.
struct PartsRead {
  explicit PartsRead(unsigned parts) : finished(parts, false) {}
  std::atomic<std::uint64_t> bytes{0};
  // Guards `finished` and `done`; the readers set them, the merging thread
  // waits on them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> finished;
  unsigned done = 0;
};

// The children start one after the other on this thread, which owns and
// reaps them. On a failure the ones started are ended.
bool startParts(const ReportRequest& request, unsigned parts, std::vector<ChildProcess>& children,
                std::string& error) {
  const StacksRequest& stacks = request.stacks;
  children.reserve(parts);
  for (unsigned part = 0; part < parts; ++part) {
    std::vector<std::string> argv{stacks.perf};
    for (auto& argument : perfScriptPartArguments(stacks.report, part, parts, request.span))
      argv.push_back(std::move(argument));
    auto child = ChildProcess::start(argv, ChildProcess::Streams::Capture, error, stacks.as);
    if (!child) {
      for (auto& started : children)
        started.terminate(kTerminateGrace);
      return false;
    }
    children.push_back(std::move(*child));
  }
  return true;
}

// The parts are put together in time order as they come in, while the
// later ones are still read; the progress is said meanwhile.
void mergeAsTheyCome(const ReportRequest& request, StackFold& fold,
                     std::vector<std::unique_ptr<StackFold>>& folds, PartsRead& read) {
  const auto parts = static_cast<unsigned>(folds.size());
  unsigned merged = 1;
  std::unique_lock<std::mutex> lock(read.mutex);
  while (merged < parts || read.done < parts) {
    if (merged < parts && read.finished[0] && read.finished[merged]) {
      lock.unlock();
      fold.merge(*folds[merged]);
      folds[merged].reset();
      ++merged;
      lock.lock();
      continue;
    }
    if (read.changed.wait_for(lock, kProgressEvery, [&] {
          return read.done == parts ||
                 (merged < parts && read.finished[0] && read.finished[merged]);
        }))
      continue;
    if (request.progress) {
      const std::string text =
          megabytes(read.bytes.load(std::memory_order_relaxed)) + " of stacks read" +
          (parts > 1
               ? ", " + std::to_string(read.done) + " of " + std::to_string(parts) + " parts done"
               : "");
      lock.unlock();
      request.progress(text);
      lock.lock();
    }
  }
}

// The first part that failed says how the reading ended: its read, or its
// perf script's end.
PerfScriptFold partsOutcome(std::vector<ChildProcess>& children, const std::vector<FoldRead>& reads,
                            const std::vector<std::string>& errors) {
  PerfScriptFold outcome;
  for (std::size_t part = 0; part < children.size(); ++part) {
    PerfScriptFold ended = perfScriptEnded(children[part], reads[part], errors[part]);
    if (part == 0 || (outcome.ok() && !ended.ok()))
      outcome = std::move(ended);
  }
  return outcome;
}

} // namespace

PerfScriptFold foldReport(const ReportRequest& request, StackFold& fold) {
  const unsigned parts =
      request.span && request.span->second > request.span->first ? passesFor(request.passes) : 1;
  std::vector<ChildProcess> children;
  if (std::string error; !startParts(request, parts, children, error)) {
    PerfScriptFold outcome;
    outcome.perfScript.error = "cannot run perf script: " + error;
    return outcome;
  }
  // Each part is read by a thread of its own into a fold of its own.
  std::vector<std::unique_ptr<StackFold>> folds;
  for (unsigned part = 0; part < parts; ++part)
    folds.push_back(part == 0 ? nullptr : std::make_unique<StackFold>(fold.timeSlice()));
  std::vector<FoldRead> reads(parts);
  std::vector<std::string> errors(parts);
  PartsRead read(parts);
  const auto deadline = Clock::now() + kScriptLimit;
  std::vector<std::thread> readers;
  for (unsigned part = 0; part < parts; ++part)
    readers.emplace_back([&, part] {
      StackFold& into = part == 0 ? fold : *folds[part];
      reads[part] = foldChildOutput(children[part], into, errors[part], request.stacks.cancelFd,
                                    deadline, &read.bytes);
      std::lock_guard<std::mutex> lock(read.mutex);
      read.finished[part] = true;
      ++read.done;
      read.changed.notify_all();
    });
  mergeAsTheyCome(request, fold, folds, read);
  for (auto& reader : readers)
    reader.join();
  return partsOutcome(children, reads, errors);
}

ReportOutcome readReport(const ReportRequest& request) {
  ReportOutcome outcome;
  StackFold fold(sliceFor(request.recordedSeconds));
  const PerfScriptFold folded = foldReport(request, fold);
  if (!folded.ok()) {
    outcome.interrupted = folded.read.end == FoldRead::End::Cancelled;
    outcome.error = folded.error();
    outcome.lines.push_back("perf script could not read the report: " + outcome.error);
    outcome.lines.push_back("No folded stacks or flame graph: " + outcome.error);
    outcome.summary = outcome.lines[0] + "\n\n" + outcome.lines[1] + "\n";
    return outcome;
  }
  if (request.progress)
    request.progress("writing the summary, the folded stacks and the page");
  // The summary is written beside the stack files, on a thread of its own:
  // both only read the fold.
  SummaryOptions summary;
  summary.command = request.stacks.command;
  std::thread summarising([&] { outcome.summary = renderReportSummary(fold, summary); });
  StacksOutcome files = writeStackFiles(fold, request.stacks, pageAssetsFolder());
  summarising.join();
  outcome.written = std::move(files.written);
  outcome.lines = std::move(files.lines);
  for (const auto& writer : request.writers)
    writer(fold, outcome);
  outcome.summary += "\n";
  for (const auto& line : outcome.lines)
    outcome.summary += line + "\n";
  return outcome;
}

} // namespace ovk::capture
