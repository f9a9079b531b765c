// What recording costs, with the real recorder beside this program as
// "wpr.exe" (ovk-recorder on Linux perf):
//
//  - start-to-active: the library's start sequence (InvokeStartCommand: start,
//    cancel, start) and a lone "-start CPU", against perf itself started with
//    the recorder's own perf command line until its control fifo
//    acknowledges the "enable";
//  - stop-to-report: the library's stop command until its Wait returns with
//    the report written, against a SIGINT to that bare perf until it exits
//    with its data written; both after recording for the same time;
//  - the slowdown of a fixed CPU-bound workload while the recorder records
//    at its default rate, and under the bare perf, against no recording.
//
// The start command records the CPU profile only, so that the recorder and
// the bare perf record the same events. A machine where perf cannot record
// skips these cases and says why. A recording that is already in progress
// on this machine is not ours: the cases skip rather than touch it.
#include "BenchSupport.h"

#include <OvkPlatform/ProfileCommands.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

namespace ovk::bench {
namespace {

std::string recorder() {
  return (ownDirectory() / "wpr.exe").string();
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the recorder with `arguments` to its end; its exit code, and what it
// said in `said`.
int runRecorder(const std::vector<std::string>& arguments, const ScratchDir& dir,
                std::string* said = nullptr) {
  const fs::path output = dir / "recorder-output.txt";
  fs::remove(output);
  std::vector<std::string> argv{recorder()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const int code = reap(spawn(argv, output.string()));
  if (said != nullptr)
    *said = readText(output);
  return code;
}

// What this program has running that must not outlive it, also when a
// set-up failure ends the run early (std::exit still destroys statics).
struct Leftovers {
  bool recording = false; ///< a recording this program started
  pid_t barePerf = 0;
  ~Leftovers() {
    if (barePerf != 0) {
      ::kill(barePerf, SIGKILL);
      reap(barePerf);
    }
    if (recording)
      reap(spawn({recorder(), "-cancel"}));
  }
};

Leftovers& leftovers() {
  static Leftovers running;
  return running;
}

void mustRecord(const std::vector<std::string>& arguments, const ScratchDir& dir) {
  std::string said;
  const int code = runRecorder(arguments, dir, &said);
  // After a stop or a cancel, whatever it said, no recording is ours.
  leftovers().recording = arguments.front() == "-start" && code == 0;
  if (code != 0)
    fail("wpr.exe " + arguments.front() + " failed: " + said);
}

// perf run directly with the command line the recorder gave it, read back
// from the header of a report the recorder wrote; only the paths (its
// control fifos, data file and symbol cache) are this benchmark's own.
class BarePerf {
public:
  BarePerf(const std::vector<std::string>& commandLine, const ScratchDir& dir) : dir_(dir) {
    control_ = dir / "perf-control";
    ack_ = dir / "perf-ack";
    data_ = dir / "perf.data";
    ::mkfifo(control_.c_str(), 0600);
    ::mkfifo(ack_.c_str(), 0600);
    buildIds_ = dir / "perf-buildid";
    // The header leaves out perf's own options: the recorder gives each
    // recording a fresh symbol cache, and so does this perf.
    argv_ = {commandLine.front(), "--buildid-dir", buildIds_.string()};
    for (std::size_t i = 1; i < commandLine.size(); ++i) {
      const std::string& item = commandLine[i];
      argv_.push_back(item);
      if (i + 1 == commandLine.size())
        break;
      if (item == "--control")
        argv_.push_back("fifo:" + control_.string() + "," + ack_.string()), ++i;
      else if (item == "-o")
        argv_.push_back(data_.string()), ++i;
    }
  }
  ~BarePerf() { discard(); }

  /// From the launch to perf's acknowledgement of the "enable".
  Measurement start() {
    // Both ends held here, so that neither open blocks perf, and the
    // "enable" waits in the fifo as the recorder's does.
    const int control = ::open(control_.c_str(), O_RDWR | O_CLOEXEC);
    const int ack = ::open(ack_.c_str(), O_RDWR | O_CLOEXEC);
    if (control < 0 || ack < 0 || ::write(control, "enable\n", 7) != 7)
      fail("cannot open the bare perf's control fifos");
    fs::remove_all(buildIds_);
    Measurement m = measure([&] {
      pid_ = leftovers().barePerf = spawn(argv_, (dir_ / "perf-output.txt").string());
      waitForAck(ack);
    });
    ::close(control);
    ::close(ack);
    return m;
  }

  /// From the SIGINT to perf's exit, its data written.
  Measurement stop() {
    Measurement m = measure([&] {
      ::kill(pid_, SIGINT);
      reap(std::exchange(pid_, leftovers().barePerf = 0));
    });
    if (!fs::exists(data_) || fs::file_size(data_) == 0)
      fail("the bare perf left no data");
    fs::remove(data_);
    return m;
  }

  void discard() {
    if (pid_ != 0) {
      ::kill(pid_, SIGKILL);
      reap(std::exchange(pid_, leftovers().barePerf = 0));
    }
    std::error_code ignored;
    fs::remove(data_, ignored);
  }

private:
  void waitForAck(int ack) {
    std::string answer;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (answer.find("ack") == std::string::npos) {
      pollfd p{ack, POLLIN, 0};
      if (Clock::now() > deadline || ::poll(&p, 1, 100) < 0)
        fail("the bare perf did not acknowledge the enable: " + readText(dir_ / "perf-output.txt"));
      char buffer[64];
      if ((p.revents & POLLIN) != 0) {
        const ssize_t n = ::read(ack, buffer, sizeof buffer);
        if (n > 0)
          answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }

  const ScratchDir& dir_;
  fs::path control_, ack_, data_, buildIds_;
  std::vector<std::string> argv_;
  pid_t pid_ = 0;
};

// What every recorder case needs: a folder, the command set pointed at it,
// and the recorder's perf command line. Nothing when perf cannot record here
// or a recording not ours is in progress; `why` then says so.
struct Recording {
  ScratchDir dir{"recorder"};
  std::vector<std::string> perfCommandLine;
  std::string why;

  Recording() {
    std::string said;
    // Exit code 0: a recording is in progress.
    if (runRecorder({"-status"}, dir, &said) == 0) {
      why = "a recording is already in progress on this machine: " + said;
      return;
    }
    if (runRecorder({"-start", "CPU"}, dir, &said) != 0) {
      why = "the recorder cannot record here: " + said;
      return;
    }
    leftovers().recording = true;
    const fs::path report = dir / "probe.etl";
    mustRecord({"-stop", report.string(), "-skipPdbGen"}, dir);
    perfCommandLine = recordedCommandLine(report);
    if (perfCommandLine.empty())
      why = "no perf command line in the header of " + report.string();
    OVK::ProfileCommands& commands = OVK::ProfileCommands::getProfileCommands();
    commands.Initialize("", dir.path().wstring());
    commands.StartCommand()->SetProfiles("CPU");
  }

  bool usable(benchmark::State& state) const {
    if (why.empty())
      return true;
    state.SkipWithError(why.c_str());
    return false;
  }

  static std::vector<std::string> recordedCommandLine(const fs::path& report) {
    const ScratchDir scratch("header");
    const fs::path header = scratch / "header.txt";
    reap(spawn({findOnPath("perf"), "report", "--header-only", "-i", report.string()},
               header.string()));
    std::istringstream lines(readText(header));
    std::string line;
    const std::string tag = "# cmdline : ";
    while (std::getline(lines, line)) {
      if (line.rfind(tag, 0) != 0)
        continue;
      std::istringstream items(line.substr(tag.size()));
      std::vector<std::string> commandLine;
      for (std::string item; items >> item;)
        commandLine.push_back(item);
      return commandLine;
    }
    return {};
  }
};

Recording& recording() {
  static Recording shared;
  return shared;
}

void recordFor(bool smoke) {
  std::this_thread::sleep_for(std::chrono::milliseconds(smoke ? 100 : 1000));
}

void recorderStart(benchmark::State& state) {
  Recording& rec = recording();
  if (!rec.usable(state))
    return;
  OVK::ProfileCommands& commands = OVK::ProfileCommands::getProfileCommands();
  BarePerf perf(rec.perfCommandLine, rec.dir);
  compare(state, "perf",
          {
              {"start_sequence",
               [&] {
                 const Measurement m = measure([&] { commands.InvokeStartCommand(); });
                 leftovers().recording = true;
                 mustRecord({"-cancel"}, rec.dir);
                 return m;
               }},
              {"lone_start",
               [&] {
                 const Measurement m = measure([&] { mustRecord({"-start", "CPU"}, rec.dir); });
                 mustRecord({"-cancel"}, rec.dir);
                 return m;
               }},
              {"perf",
               [&] {
                 const Measurement m = perf.start();
                 perf.discard();
                 return m;
               }},
          });
}

void recorderStop(benchmark::State& state, bool smoke) {
  Recording& rec = recording();
  if (!rec.usable(state))
    return;
  OVK::ProfileCommands& commands = OVK::ProfileCommands::getProfileCommands();
  const fs::path report = rec.dir / "Report.etl";
  BarePerf perf(rec.perfCommandLine, rec.dir);
  compare(state, "perf_sigint",
          {
              {"recorder",
               [&] {
                 mustRecord({"-start", "CPU"}, rec.dir);
                 recordFor(smoke);
                 const Measurement m = measure([&] {
                   commands.StopCommand()->Invoke(rec.dir.path().wstring());
                   commands.Wait();
                 });
                 leftovers().recording = false;
                 if (!fs::exists(report))
                   fail("the stop command left no report at " + report.string());
                 fs::remove(report);
                 return m;
               }},
              {"perf_sigint",
               [&] {
                 perf.start();
                 recordFor(smoke);
                 return perf.stop();
               }},
          });
}

// A fixed amount of arithmetic on one thread, with no memory traffic to
// speak of: what the samples' interrupts and the recorder's own work slow
// down.
double workload(std::uint64_t rounds) {
  std::uint64_t x = 88172645463325252ull;
  double sum = 0;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    sum += std::sqrt(static_cast<double>(x & 0xffffff));
  }
  return sum;
}

// The median of three runs of the workload.
Measurement timedWorkload(std::uint64_t rounds) {
  std::vector<Measurement> runs;
  for (int i = 0; i < 3; ++i)
    runs.push_back(measure([&] { benchmark::DoNotOptimize(workload(rounds)); }));
  std::sort(runs.begin(), runs.end(),
            [](const Measurement& a, const Measurement& b) { return a.elapsed < b.elapsed; });
  return runs[1];
}

// Right after the start a recording slows the machine more than later on
// (about twice as much here, with bare perf as with the recorder): the
// workload runs once the recording has settled, and after the same pause
// when nothing records.
void settle(bool smoke) {
  std::this_thread::sleep_for(std::chrono::milliseconds(smoke ? 10 : 1000));
}

void recorderSlowdown(benchmark::State& state, bool smoke) {
  Recording& rec = recording();
  if (!rec.usable(state))
    return;
  OVK::ProfileCommands& commands = OVK::ProfileCommands::getProfileCommands();
  BarePerf perf(rec.perfCommandLine, rec.dir);
  // About 200 ms of work (a few ms in a smoke run), measured on this machine.
  const std::uint64_t probe = 2'000'000;
  const double seconds = std::chrono::duration<double>(timedWorkload(probe).elapsed).count();
  const auto rounds = static_cast<std::uint64_t>(probe * (smoke ? 0.005 : 0.2) / seconds);
  compare(state, "unrecorded",
          {
              {"recorded",
               [&] {
                 commands.InvokeStartCommand();
                 leftovers().recording = true;
                 settle(smoke);
                 const Measurement m = timedWorkload(rounds);
                 mustRecord({"-cancel"}, rec.dir);
                 return m;
               }},
              {"unrecorded",
               [&] {
                 settle(smoke);
                 return timedWorkload(rounds);
               }},
              {"perf",
               [&] {
                 perf.start();
                 settle(smoke);
                 const Measurement m = timedWorkload(rounds);
                 perf.discard();
                 return m;
               }},
          });
}

void add(const Scale& scale) {
  const auto rounds = scale.iterations(3);
  benchmark::RegisterBenchmark("recorder_start", recorderStart)
      ->Iterations(rounds)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("recorder_stop", recorderStop, scale.smoke)
      ->Iterations(rounds)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("recorder_slowdown", recorderSlowdown, scale.smoke)
      ->Iterations(scale.iterations(4))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

const Registration registration(add);

} // namespace
} // namespace ovk::bench
