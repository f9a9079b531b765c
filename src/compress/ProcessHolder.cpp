// The holder of the archiver that start() waits on, and the race it must
// win: stop() on one thread against the end of start()'s wait on another.
//
// Every running start() links a record of its archiver into one list, under
// one lock, and unlinks it under the same lock before it collects the
// archiver and closes its handle. stop() ends archivers only through records
// it finds in that list while it holds the lock, so it can never signal a
// reaped child or terminate through a closed (and perhaps reused) handle.
// A holder names its archivers by a group number that is never handed out
// twice, so even a stale copy of a holder cannot reach a later archiver.
#include <OvkPlatform/Compression.h>

#include "compress/ArchiverCommandLine.h"
#include "compress/ArchiverProcess.h"
#include "compress/WaitingArchivers.h"

#include <mutex>

namespace {

using ovk::compress::ArchiverProcess;

// One archiver that a start() is waiting on; lives on that start()'s stack.
struct WaitingRun {
  const ArchiverProcess* archiver = nullptr;
  std::uintptr_t group = 0;
  WaitingRun* previous = nullptr;
  WaitingRun* next = nullptr;
};

// Constant-initialised (std::mutex has a constexpr constructor), so it is
// ready from load and any thread may be the first to use it.
struct HolderState {
  // Guards every field here and every holder's process_.
  std::mutex lock;
  WaitingRun* runs = nullptr;
  std::uintptr_t lastGroup = 0;
};

HolderState& holderState() {
  static HolderState state;
  return state;
}

// Under the lock.
void link(HolderState& state, WaitingRun& run) {
  run.next = state.runs;
  if (state.runs != nullptr)
    state.runs->previous = &run;
  state.runs = &run;
}

// Under the lock.
void unlink(HolderState& state, WaitingRun& run) {
  if (run.previous != nullptr)
    run.previous->next = run.next;
  else
    state.runs = run.next;
  if (run.next != nullptr)
    run.next->previous = run.previous;
  run.previous = run.next = nullptr;
}

// Under the lock.
bool anyRunIn(const HolderState& state, std::uintptr_t group) {
  for (const WaitingRun* run = state.runs; run != nullptr; run = run->next)
    if (run->group == group)
      return true;
  return false;
}

} // namespace

ProcessHolder::ProcessHolder() : process_(0) {}

ProcessHolder& ProcessHolder::getInstance() {
  static ProcessHolder instance;
  return instance;
}

ProcessHolder& ProcessHolder::operator=(const ProcessHolder& other) {
  std::lock_guard<std::mutex> guard(holderState().lock);
  process_ = other.process_;
  return *this;
}

void ProcessHolder::start(const std::wstring& archiverFolder, const std::wstring& sources,
                          const std::wstring& archive) {
  // Built before anything is launched: running out of memory here leaves
  // the holder as it was. The launch may write into this buffer.
  std::wstring commandLine = ovk::compress::archiverCommandLine(archiverFolder, sources, archive);
  ArchiverProcess archiver;
  if (!archiver.launch(commandLine))
    return;

  HolderState& state = holderState();
  WaitingRun run;
  run.archiver = &archiver;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (process_ == 0)
      process_ = ++state.lastGroup;
    run.group = process_;
    link(state, run);
  }

  archiver.waitForEnd();

  {
    std::lock_guard<std::mutex> guard(state.lock);
    unlink(state, run);
    if (process_ == run.group && !anyRunIn(state, run.group))
      process_ = 0;
  }
  // Out of stop()'s reach now: collect the archiver and close its handles.
  archiver.release();
}

void ProcessHolder::stop() {
  HolderState& state = holderState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (process_ == 0)
    return;
  for (const WaitingRun* run = state.runs; run != nullptr; run = run->next)
    if (run->group == process_)
      run->archiver->end();
  process_ = 0;
}

std::size_t ovk::compress::waitingArchiverCount() {
  HolderState& state = holderState();
  std::lock_guard<std::mutex> guard(state.lock);
  std::size_t count = 0;
  for (const WaitingRun* run = state.runs; run != nullptr; run = run->next)
    ++count;
  return count;
}

void OVK::OS::startCompressProcess(const std::wstring& archiverFolder, const std::wstring& sources,
                                   const std::wstring& archive) {
  ProcessHolder::getInstance().start(archiverFolder, sources, archive);
}

void OVK::OS::stopCompressProcess() {
  ProcessHolder::getInstance().stop();
}
