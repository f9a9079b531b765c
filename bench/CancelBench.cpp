// How long a cancel takes to reach a thread blocked in a wait: from the call
// of InvokeCancelCommand(), whose kill of the stop command comes first, to
// the return of ProfileCommands::Wait() blocked on that running stop command,
// against a raw kill of the same kind of child with another thread blocked in
// waitpid. p50 and p99. The command's own Abort() is measured beside them.
//
// The child is the fake recorder beside this benchmark, told to hang on
// "-stop" and to say so through a ready file; the kill only comes once the
// waiting thread sleeps in the kernel.
#include "BenchSupport.h"

#include <OvkPlatform/ProfileCommand.h>
#include <OvkPlatform/ProfileCommands.h>

#include <QProcess>
#include <QStringList>

#include <csignal>
#include <memory>

namespace ovk::bench {
namespace {

std::string recorder() {
  return (ownFolder() / "wpr.exe").string();
}

// Once `waiter` sleeps in its wait: runs `kill`, then takes the time from the
// kill to the moment the wait returned.
Measurement killAndTime(BlockedThread& waiter, const std::function<void()>& kill) {
  waiter.waitUntilBlocked();
  Clock::time_point killed, returned;
  Measurement m = measure([&] {
    killed = Clock::now();
    kill();
    returned = waiter.join();
  });
  m.elapsed = returned - killed;
  return m;
}

class Rounds {
public:
  explicit Rounds(const TempDir& dir) : dir_(dir) {}
  // A fresh ready file for the next hanging recorder, named in its
  // environment.
  fs::path next() {
    ready_ = dir_ / ("ready" + std::to_string(++round_));
    readyEnv_.reset();
    readyEnv_ = std::make_unique<ScopedEnv>("OVK_FAKE_RECORDER_READY", ready_.string());
    return ready_;
  }

private:
  const TempDir& dir_;
  int round_ = 0;
  fs::path ready_;
  std::unique_ptr<ScopedEnv> readyEnv_;
};

void cancel(benchmark::State& state) {
  TempDir dir("bench-cancel");
  ScopedEnv hang("OVK_FAKE_RECORDER_HANG", "-stop");
  const std::wstring folder = dir.path().wstring();
  const std::string report = (dir / "Report.etl").string();
  Rounds rounds(dir);
  OVK::ProfileCommands& commands = OVK::ProfileCommands::getProfileCommands();
  commands.Initialize("", folder);
  compare(state, "kill_waitpid",
          {
              // The host's thread waits for the stop command it invoked; the
              // cancel sequence on another thread kills it, then runs the
              // cancel command (which the fake recorder ends at once).
              {"cancel_sequence",
               [&] {
                 const fs::path ready = rounds.next();
                 if (!commands.StopCommand()->Invoke(folder))
                   fail("Invoke of " + recorder() + " failed");
                 waitForFile(ready);
                 BlockedThread waiter([&] { commands.Wait(); });
                 return killAndTime(waiter, [&] { commands.InvokeCancelCommand(); });
               }},
              // The kill of ProfileCommand::Abort, which the cancel sequence uses.
              {"command_abort",
               [&] {
                 const fs::path ready = rounds.next();
                 OVK::ProfileCommand stop(L"-stop \"" + folder + L"/Report.etl\" -skipPdbGen");
                 if (!stop.Invoke(folder))
                   fail("Invoke of " + recorder() + " failed");
                 waitForFile(ready);
                 BlockedThread waiter([&] { stop.Wait(); });
                 return killAndTime(waiter, [&] { stop.Abort(); });
               }},
              // Qt's floor: a plain QProcess, detached from its thread as a
              // wait from another thread needs, killed by pid.
              {"qprocess",
               [&] {
                 const fs::path ready = rounds.next();
                 QProcess stop;
                 stop.setProgram(QString::fromStdString(recorder()));
                 stop.setArguments({QStringLiteral("-stop"), QString::fromStdString(report),
                                    QStringLiteral("-skipPdbGen")});
                 stop.setStandardOutputFile(QProcess::nullDevice());
                 stop.setStandardErrorFile(QProcess::nullDevice());
                 stop.start(QIODevice::ReadWrite);
                 if (!stop.waitForStarted(30000))
                   fail("QProcess could not start " + recorder());
                 stop.moveToThread(nullptr);
                 waitForFile(ready);
                 const auto pid = static_cast<pid_t>(stop.processId());
                 BlockedThread waiter([&] { stop.waitForFinished(-1); });
                 return killAndTime(waiter, [&] { ::kill(pid, SIGKILL); });
               }},
              {"kill_waitpid",
               [&] {
                 const fs::path ready = rounds.next();
                 const pid_t child = spawn({recorder(), "-stop", report, "-skipPdbGen"});
                 waitForFile(ready);
                 BlockedThread waiter([&] { reap(child); });
                 return killAndTime(waiter, [&] { ::kill(child, SIGKILL); });
               }},
          });
}

void add(const Scale& scale) {
  benchmark::RegisterBenchmark("cancel", cancel)
      ->Iterations(scale.iterations(400))
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}

const Registration registration(add);

} // namespace
} // namespace ovk::bench
