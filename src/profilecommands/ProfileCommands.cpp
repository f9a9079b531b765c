#include <OvkPlatform/ProfileCommands.h>

#include "kxtext/TextConversion.h"
#include "paths/NativePath.h"
#include "profilecommand/RecorderCommandText.h"
#include "profilecommand/TrackedProcess.h"
#include "profilecommands/CancelLock.h"
#include "profilecommands/CancelLockHook.h"
#include "profilecommands/CommandSetText.h"

#include <OvkPlatform/ExecutableLocation.h>

#include <chrono>
#include <memory>

namespace ovk::profilecommands {

const std::wstring kStartDefaultArguments = L"-start CPU -start GPU";
const std::wstring kStopArgumentsBeforeReport = L"-stop \"";
const std::wstring kStopArgumentsAfterReport = L"\" -skipPdbGen";
const std::wstring kCancelDefaultArguments = L"-cancel";
const std::string kReportFileName = "Report.etl";

} // namespace ovk::profilecommands

namespace {

constexpr std::chrono::milliseconds kKilledStopEndLimit{200};

// The command in `slot`, made from makeArguments() if there is none yet. No
// lock guards the first making: when two threads both find the slot empty,
// each builds a command, the first compare-and-swap publishes its own
// (release, so the other thread sees it whole), and the loser's command,
// which nobody has seen, is destroyed. Both callers return the published one.
template <class Command, class MakeArguments>
Command* madeOnFirstUse(std::atomic<Command*>& slot, MakeArguments makeArguments) {
  if (Command* existing = slot.load(std::memory_order_acquire))
    return existing;
  auto made = std::make_unique<Command>(makeArguments());
  Command* published = nullptr;
  if (slot.compare_exchange_strong(published, made.get(), std::memory_order_acq_rel,
                                   std::memory_order_acquire))
    return made.release();
  return published;
}

// Moves the command of `from` into `to`, destroying the one `to` held.
template <class Command> void takeOver(std::atomic<Command*>& to, std::atomic<Command*>& from) {
  delete to.exchange(from.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_acq_rel);
}

} // namespace

namespace OVK {

ProfileCommands& ProfileCommands::getProfileCommands() {
  // Made at the first call (racing first calls wait for the one being made)
  // and destroyed at unload.
  static ProfileCommands commands;
  return commands;
}

ProfileCommands::ProfileCommands() = default;

ProfileCommands::ProfileCommands(ProfileCommands&& other)
    : skipProfiling_(other.skipProfiling_),
      start_(other.start_.pointer.exchange(nullptr, std::memory_order_acq_rel)),
      stop_(other.stop_.pointer.exchange(nullptr, std::memory_order_acq_rel)),
      cancel_(other.cancel_.pointer.exchange(nullptr, std::memory_order_acq_rel)),
      initializationText_(std::move(other.initializationText_)),
      outputFolder_(std::move(other.outputFolder_)) {
  other.initializationText_.clear();
  other.outputFolder_.clear();
}

ProfileCommands& ProfileCommands::operator=(ProfileCommands&& other) {
  if (this == &other)
    return *this;
  skipProfiling_ = other.skipProfiling_;
  takeOver(start_.pointer, other.start_.pointer);
  takeOver(stop_.pointer, other.stop_.pointer);
  takeOver(cancel_.pointer, other.cancel_.pointer);
  initializationText_ = std::move(other.initializationText_);
  other.initializationText_.clear();
  outputFolder_ = std::move(other.outputFolder_);
  other.outputFolder_.clear();
  return *this;
}

// The members go in reverse order: output folder, initialisation text, then
// the cancel, stop and start commands.
ProfileCommands::~ProfileCommands() = default;

void ProfileCommands::Initialize(const std::string& text, const std::wstring& folder) {
  initializationText_ = text;
  outputFolder_ = folder;
  _InitializeReportFileName();
}

void ProfileCommands::_InitializeReportFileName() {
  // A report path that cannot be made leaves the stop command as it was; the
  // host learns of it only from the recorder.
  try {
    const std::wstring reportPath =
        OVK::OS::getFolderPath(ovk::paths::pathFromWide(ovk::paths::joinNativePath(
            outputFolder_, Kx::ToIString(ovk::profilecommands::kReportFileName))));
    StopCommand()->SetOutputFileName(reportPath);
  } catch (...) {
  }
}

ProfileCommandStart* ProfileCommands::StartCommand() {
  return madeOnFirstUse(start_.pointer,
                        [] { return ovk::profilecommands::kStartDefaultArguments; });
}

ProfileCommand* ProfileCommands::StopCommand() {
  return madeOnFirstUse(stop_.pointer, [] {
    using namespace ovk::profilecommands;
    return kStopArgumentsBeforeReport + ovk::profilecommand::kOutputFileNamePlaceholder +
           kStopArgumentsAfterReport;
  });
}

ProfileCommand* ProfileCommands::CancelCommand() {
  return madeOnFirstUse(cancel_.pointer,
                        [] { return ovk::profilecommands::kCancelDefaultArguments; });
}

void ProfileCommands::InvokeStartCommand() {
  ProfileCommandStart* start = getProfileCommands().StartCommand();
  // The launch's result is not looked at: a start whose log did not open
  // keeps its earlier process, and the wait and its error text decide.
  start->Invoke(outputFolder_);
  start->Wait();
  if (start->ErrorInfo().empty())
    return;
  // Qt reports "Unknown error" after a normal run too, so this retry runs
  // after every start that launched: the recorder must take a cancel right
  // after a start, and a start after that.
  getProfileCommands().InvokeCancelCommand();
  start->Invoke(outputFolder_);
  start->Wait();
}

void ProfileCommands::InvokeCancelCommand() {
  const ovk::profilecommands::CancelLockHold hold;
  ovk::profilecommands::cancelLockTaken();
  // The host may be blocked in Wait() on the stop command on another thread:
  // the command lets IsRunning and Abort run beside it, and the kill wakes it.
  ProfileCommand* stop = StopCommand();
  if (stop->IsRunning()) {
    stop->Abort();
    // A killed process still has to run to end: launched at once, the cancel
    // command would compete with it for a CPU and hold up the waiting
    // thread's return by up to a scheduler slice. A process that has not
    // ended by the limit is stuck in the kernel, and the cancel goes ahead.
    if (QProcess* killed = stop->process_.load(std::memory_order_acquire))
      static_cast<ovk::profilecommand::TrackedProcess*>(killed)->waitForExit(
          std::chrono::steady_clock::now() + kKilledStopEndLimit);
  }
  ProfileCommand* cancel = CancelCommand();
  if (cancel->Invoke(outputFolder_))
    cancel->Wait();
}

void ProfileCommands::Wait() {
  getProfileCommands().StopCommand()->Wait();
}

void ProfileCommands::SkipProfiling(bool skip) {
  skipProfiling_ = skip;
}

bool ProfileCommands::ShouldSkipProfiling() {
  return skipProfiling_;
}

} // namespace OVK
