// What a launch costs: ProfileCommand::Invoke + Wait of a program that exits
// at once, against posix_spawn + waitpid of the same program, with a plain
// QProcess beside them to tell Qt's share from the library's; and what each
// such cycle leaves behind, against a plain QProcess that is kept the same
// way (the library never destroys the process object of a launch).
//
// The program is the fake recorder beside this benchmark ("wpr.exe"), which
// with no instructions in its environment exits straight away.
#include "BenchSupport.h"

#include <OvkPlatform/ProfileCommand.h>

#include <QProcess>
#include <QStringList>

#include <malloc.h>

namespace ovk::bench {
namespace {

std::string recorder() {
  return (ownFolder() / "wpr.exe").string();
}

// Qt's own share: the same channels as the library's launch (output and
// error to the null device), none of the library's additions.
void startPlainQProcess(QProcess& process, const QString& program) {
  process.setProgram(program);
  process.setArguments({QStringLiteral("-cancel")});
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  process.start(QIODevice::ReadWrite);
  if (!process.waitForStarted(30000))
    fail("QProcess could not start " + program.toStdString());
}

void launch(benchmark::State& state) {
  TempDir dir("bench-launch");
  const std::wstring folder = dir.path().wstring();
  OVK::ProfileCommand command(L"-cancel");
  const std::vector<std::string> argv{recorder(), "-cancel"};
  const QString program = QString::fromStdString(recorder());
  compare(state, "posix_spawn",
          {
              {"library",
               [&] {
                 return measure([&] {
                   if (!command.Invoke(folder))
                     fail("Invoke of " + recorder() + " failed");
                   command.Wait();
                 });
               }},
              {"posix_spawn", [&] { return measure([&] { reap(spawn(argv)); }); }},
              {"qprocess",
               [&] {
                 return measure([&] {
                   QProcess process;
                   startPlainQProcess(process, program);
                   process.waitForFinished(-1);
                 });
               }},
          });
}

// What `cycles` runs of `cycle` left behind, per cycle.
struct Retained {
  double rss = 0, heap = 0, fds = 0;
};

template <class Cycle> Retained retainedBy(int cycles, Cycle cycle) {
  const double rss = residentBytes();
  const double heap = mallinfo2().uordblks;
  const double fds = openDescriptorCount();
  for (int i = 0; i < cycles; ++i)
    cycle();
  return {(residentBytes() - rss) / cycles, (mallinfo2().uordblks - heap) / cycles,
          (openDescriptorCount() - fds) / cycles};
}

void memory(benchmark::State& state, int cycles) {
  TempDir dir("bench-memory");
  const std::wstring folder = dir.path().wstring();
  OVK::ProfileCommand command(L"-cancel");
  const QString program = QString::fromStdString(recorder());
  auto library = [&] {
    if (!command.Invoke(folder))
      fail("Invoke of " + recorder() + " failed");
    command.Wait();
  };
  // The least a launch can keep when every process object must outlive it.
  auto keptQProcess = [&] {
    auto* process = new QProcess;
    startPlainQProcess(*process, program);
    process->waitForFinished(-1);
  };
  // One-time allocations (Qt's, the path caches) are not per cycle.
  for (int i = 0; i < 10; ++i) {
    library();
    keptQProcess();
  }
  for (auto _ : state) {
    const auto begin = Clock::now();
    const Retained ours = retainedBy(cycles, library);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    const Retained plain = retainedBy(cycles, keptQProcess);
    state.counters["library_rss_bytes"] = ours.rss;
    state.counters["library_heap_bytes"] = ours.heap;
    state.counters["library_fds"] = ours.fds;
    state.counters["kept_qprocess_rss_bytes"] = plain.rss;
    state.counters["kept_qprocess_heap_bytes"] = plain.heap;
    state.counters["kept_qprocess_fds"] = plain.fds;
  }
}

void add(const Scale& scale) {
  benchmark::RegisterBenchmark("launch", launch)
      ->Iterations(scale.iterations(300))
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("memory", memory, scale.cycles(2000, 3))
      ->Iterations(1)
      ->Repetitions(scale.smoke ? 1 : 3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

const Registration registration(add);

} // namespace
} // namespace ovk::bench
