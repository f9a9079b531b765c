// What recording costs, with the real recorder beside this program as
// "wpr.exe" (ovk-recorder on Linux perf):
//
//  - start-to-active: the library's start sequence (InvokeStartCommand: start,
//    cancel, start) and a lone "-start CPU", against perf itself started at
//    the recorder's events with perf's own defaults (no option of the
//    recorder's for its speed or its memory mode) until its control fifo
//    acknowledges the "enable", and perf with the recorder's whole command
//    line beside it;
//  - stop-to-report: the library's stop command (-skipPdbGen) until its Wait
//    returns with the report written, in memory mode and in file mode, and a
//    stop that also makes the symbol archive, against a SIGINT to that
//    default perf until it exits with its data written; all after recording
//    for the same time;
//  - the slowdown of a fixed CPU-bound workload while the recorder records
//    at its default rate, and under the default perf, against no recording;
//  - what the OffCPU profile costs beside CPU: the slowdown of a CPU-bound
//    workload and of a pipe ping-pong between two threads, and the data
//    rate each records at (file mode, the report's size over the time
//    recorded), with the span memory mode's default rings would hold at it.
//
// The start command records the CPU profile only, so that the recorder and
// the bare perf record the same events. A machine where perf cannot record
// skips these cases and says why. A recording that is already in progress
// on this machine is not ours: the cases skip rather than touch it.
#include "BenchSupport.h"

#include "io/DescriptorIo.h"
#include "io/UniqueFd.h"

#include <OvkPlatform/ProfileCommands.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace ovk::bench {
namespace {

std::string recorder() {
  return (ownFolder() / "wpr.exe").string();
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the recorder with `arguments` to its end; its exit code, and what it
// said in `said`.
int runRecorder(const std::vector<std::string>& arguments, const TempDir& dir,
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

void mustRecord(const std::vector<std::string>& arguments, const TempDir& dir) {
  std::string said;
  const int code = runRecorder(arguments, dir, &said);
  // After a stop or a cancel, whatever it said, no recording is ours.
  leftovers().recording = arguments.front() == "-start" && code == 0;
  if (code != 0)
    fail("wpr.exe " + arguments.front() + " failed: " + said);
}

// What the recorder adds to perf's command line for its speed and its
// memory mode: taken out, the command line is perf's default at the
// recorder's events.
bool isRecorderOption(const std::string& item) {
  return item == "--no-bpf-event" || item == "--buildid-mmap" || item == "--overwrite";
}

// perf run directly with the command line the recorder gave it, read back
// from the header of a report the recorder wrote; only the paths (its
// control fifos, data file and symbol cache) are this benchmark's own. With
// `perfDefaults`, the recorder's own options are left out.
class BarePerf {
public:
  BarePerf(const std::vector<std::string>& commandLine, const TempDir& dir,
           bool perfDefaults = true)
      : dir_(dir) {
    static int instances = 0;
    const std::string tag = std::to_string(++instances);
    control_ = dir / ("perf-control-" + tag);
    ack_ = dir / ("perf-ack-" + tag);
    data_ = dir / ("perf-" + tag + ".data");
    ::mkfifo(control_.c_str(), 0600);
    ::mkfifo(ack_.c_str(), 0600);
    buildIds_ = dir / ("perf-buildid-" + tag);
    // The header leaves out perf's own options: the recorder gives each
    // recording a fresh symbol cache, and so does this perf.
    argv_ = {commandLine.front(), "--buildid-dir", buildIds_.string()};
    for (std::size_t i = 1; i < commandLine.size(); ++i) {
      const std::string& item = commandLine[i];
      if (perfDefaults && isRecorderOption(item))
        continue;
      if (perfDefaults && item == "-m" && i + 1 < commandLine.size()) {
        ++i;
        continue;
      }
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
    const ovk::io::UniqueFd control(::open(control_.c_str(), O_RDWR | O_CLOEXEC));
    const ovk::io::UniqueFd ack(::open(ack_.c_str(), O_RDWR | O_CLOEXEC));
    if (!control || !ack || !ovk::io::writeAll(control.get(), "enable\n"))
      fail("cannot open the bare perf's control fifos");
    fs::remove_all(buildIds_);
    Measurement m = measure([&] {
      pid_ = leftovers().barePerf = spawn(argv_, (dir_ / "perf-output.txt").string());
      waitForAck(ack.get());
    });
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

  const TempDir& dir_;
  fs::path control_, ack_, data_, buildIds_;
  std::vector<std::string> argv_;
  pid_t pid_ = 0;
};

// What every recorder case needs: a folder, the command set pointed at it,
// and the recorder's perf command line. Nothing when perf cannot record here
// or a recording not ours is in progress; `why` then says so.
struct Recording {
  TempDir dir{"bench-recorder"};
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
    const TempDir scratch("bench-header");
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

// Goal: the start sequence no slower than one start of perf at its defaults
// (ratio 1.0), a lone start at most 0.75 of it.
void recorderStart(benchmark::State& state) {
  Recording& rec = recording();
  if (!rec.usable(state))
    return;
  OVK::ProfileCommands& commands = OVK::ProfileCommands::getProfileCommands();
  BarePerf perf(rec.perfCommandLine, rec.dir);
  BarePerf asRecorder(rec.perfCommandLine, rec.dir, false);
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
              {"perf_as_recorder",
               [&] {
                 const Measurement m = asRecorder.start();
                 asRecorder.discard();
                 return m;
               }},
          });
}

// The library's stop command (-skipPdbGen) until its Wait returns, after a
// recording started with `start`.
Measurement libraryStop(Recording& rec, const std::vector<std::string>& start, bool smoke) {
  OVK::ProfileCommands& commands = OVK::ProfileCommands::getProfileCommands();
  const fs::path report = rec.dir / "Report.etl";
  mustRecord(start, rec.dir);
  recordFor(smoke);
  const Measurement m = measure([&] {
    commands.StopCommand()->Invoke(rec.dir.path().wstring());
    commands.Wait();
  });
  leftovers().recording = false;
  if (!fs::exists(report))
    fail("the stop command left no report at " + report.string());
  fs::remove(report);
  fs::remove(rec.dir / "Report.etl.notes.txt");
  return m;
}

// Goal: -stop ... -skipPdbGen at most 0.2 of perf's own SIGINT stop at its
// defaults, in memory mode and in file mode; the symbol archive is a row of
// its own.
void recorderStop(benchmark::State& state, bool smoke) {
  Recording& rec = recording();
  if (!rec.usable(state))
    return;
  BarePerf perf(rec.perfCommandLine, rec.dir);
  const fs::path withSymbols = rec.dir / "Symbols.etl";
  compare(state, "perf_sigint",
          {
              {"memory_mode",
               [&] {
                 return libraryStop(rec, {"-start", "CPU"}, smoke);
               }},
              {"file_mode",
               [&] {
                 return libraryStop(rec, {"-start", "CPU", "-filemode"}, smoke);
               }},
              {"with_symbols",
               [&] {
                 mustRecord({"-start", "CPU"}, rec.dir);
                 recordFor(smoke);
                 const Measurement m = measure([&] {
                   mustRecord({"-stop", withSymbols.string()}, rec.dir);
                 });
                 for (const char* suffix : {"", ".notes.txt", ".tar.bz2"})
                   fs::remove(withSymbols.string() + suffix);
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

// Two threads hand one byte back and forth through two pipes `rounds`
// times: every step blocks one thread and wakes the other, the most a
// profile that records every context switch has to record.
void pingPong(std::uint64_t rounds) {
  ovk::io::UniqueFd thereRead, thereWrite, backRead, backWrite;
  if (!ovk::io::makePipe(thereRead, thereWrite) || !ovk::io::makePipe(backRead, backWrite))
    fail("cannot make the ping-pong's pipes");
  std::thread echo([&] {
    char byte;
    for (std::uint64_t i = 0; i < rounds; ++i)
      if (::read(thereRead.get(), &byte, 1) != 1 || ::write(backWrite.get(), &byte, 1) != 1)
        return;
  });
  char byte = 0;
  for (std::uint64_t i = 0; i < rounds; ++i)
    if (::write(thereWrite.get(), &byte, 1) != 1 || ::read(backRead.get(), &byte, 1) != 1)
      break;
  echo.join();
}

// The median of three runs of `work`.
Measurement timedWork(const std::function<void()>& work) {
  std::vector<Measurement> runs;
  for (int i = 0; i < 3; ++i)
    runs.push_back(measure(work));
  std::sort(runs.begin(), runs.end(),
            [](const Measurement& a, const Measurement& b) { return a.elapsed < b.elapsed; });
  return runs[1];
}

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Goal: what the OffCPU profile costs beside CPU, for a workload that never
// waits (`switching` false) and one that waits at every step: its slowdown,
// the data rate (file mode: the report's size over the time recorded) and
// the span memory mode's default rings would hold at that rate.
void recorderOffCpu(benchmark::State& state, bool smoke, bool switching) {
  Recording& rec = recording();
  if (!rec.usable(state))
    return;
  std::string said;
  if (runRecorder({"-start", "CPU", "-start", "OffCPU", "-filemode"}, rec.dir, &said) != 0) {
    const std::string why = "the recorder cannot record OffCPU here: " + said;
    state.SkipWithError(why.c_str());
    return;
  }
  leftovers().recording = true;
  mustRecord({"-cancel"}, rec.dir);
  // About 200 ms of work (a few ms in a smoke run), measured on this machine.
  const double target = smoke ? 0.005 : 0.2;
  std::function<void()> work;
  if (switching) {
    const std::uint64_t probe = 20'000;
    const double seconds =
        std::chrono::duration<double>(timedWork([&] { pingPong(probe); }).elapsed).count();
    const auto rounds = static_cast<std::uint64_t>(probe * target / seconds) + 1;
    work = [rounds] { pingPong(rounds); };
  } else {
    const std::uint64_t probe = 2'000'000;
    const double seconds = std::chrono::duration<double>(timedWorkload(probe).elapsed).count();
    const auto rounds = static_cast<std::uint64_t>(probe * target / seconds) + 1;
    work = [rounds] { benchmark::DoNotOptimize(workload(rounds)); };
  }
  const fs::path report = rec.dir / "OffCpu.etl";
  std::vector<double> cpuRate, offCpuRate;
  auto recorded = [&](std::vector<std::string> start, std::vector<double>& rate) {
    start.push_back("-filemode");
    mustRecord(start, rec.dir);
    const auto begin = Clock::now();
    settle(smoke);
    const Measurement m = timedWork(work);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    mustRecord({"-stop", report.string(), "-skipPdbGen"}, rec.dir);
    rate.push_back(static_cast<double>(fs::file_size(report)) / seconds);
    fs::remove(report);
    fs::remove(report.string() + ".notes.txt");
    return m;
  };
  compare(state, "cpu",
          {
              {"offcpu",
               [&] {
                 return recorded({"-start", "CPU", "-start", "OffCPU"}, offCpuRate);
               }},
              {"cpu",
               [&] {
                 return recorded({"-start", "CPU"}, cpuRate);
               }},
              {"unrecorded",
               [&] {
                 settle(smoke);
                 return timedWork(work);
               }},
          });
  // Memory mode's default: a 16 MiB ring on every CPU.
  const double rings = 16.0 * 1024 * 1024 * std::thread::hardware_concurrency();
  const double cpu = median(cpuRate), offCpu = median(offCpuRate);
  state.counters["cpu_bytes_per_s"] = cpu;
  state.counters["offcpu_bytes_per_s"] = offCpu;
  state.counters["cpu_span_s"] = cpu > 0 ? rings / cpu : 0;
  state.counters["offcpu_span_s"] = offCpu > 0 ? rings / offCpu : 0;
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
  for (const bool switching : {false, true})
    benchmark::RegisterBenchmark(switching ? "recorder_offcpu_pingpong"
                                           : "recorder_offcpu_cpu_bound",
                                 recorderOffCpu, scale.smoke, switching)
        ->Iterations(scale.iterations(2))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

const Registration registration(add);

} // namespace
} // namespace ovk::bench
