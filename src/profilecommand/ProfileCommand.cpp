#include <OvkPlatform/ProfileCommand.h>

#include "files/LogAppend.h"
#include "kxtext/TextConversion.h"
#include "location/RecorderPath.h"
#include "paths/NativePath.h"
#include "process/ProgramLookup.h"
#include "profilecommand/LeakedByDesign.h"
#include "profilecommand/QtLaunch.h"
#include "profilecommand/RecorderCommandText.h"
#include "profilecommand/TrackedProcess.h"

#include <memory>

namespace ovk::profilecommand {

const std::wstring kOutputFileNamePlaceholder = L"{OutputFileName}";

} // namespace ovk::profilecommand

namespace {

const std::wstring kLogFileName = L"recorder.log";
constexpr int kStartTimeoutMs = 30 * 1000;
constexpr int kFinishTimeoutMs = 60 * 60 * 1000;

ovk::profilecommand::TrackedProcess* tracked(QProcess* process) {
  // Every process object a command holds was made by Invoke below.
  return static_cast<ovk::profilecommand::TrackedProcess*>(process);
}

} // namespace

namespace OVK {

ProfileCommand::ProfileCommand(const std::wstring& arguments)
    : executable_(ovk::location::getRecorderPath()), arguments_(arguments) {}

ProfileCommand::ProfileCommand(const ProfileCommand& other)
    : executable_(other.executable_), arguments_(other.arguments_), errorInfo_(other.errorInfo_),
      process_(other.process_.load(std::memory_order_acquire)) {}

ProfileCommand::ProfileCommand(ProfileCommand&& other)
    : executable_(std::move(other.executable_)), arguments_(std::move(other.arguments_)),
      errorInfo_(std::move(other.errorInfo_)),
      process_(other.process_.load(std::memory_order_acquire)) {
  other.executable_.clear();
  other.arguments_.clear();
  other.errorInfo_.clear();
}

ProfileCommand::~ProfileCommand() = default;

ProfileCommand& ProfileCommand::operator=(const ProfileCommand& other) {
  if (this != &other) {
    executable_ = other.executable_;
    arguments_ = other.arguments_;
    errorInfo_ = other.errorInfo_;
  }
  process_.store(other.process_.load(std::memory_order_acquire), std::memory_order_release);
  return *this;
}

ProfileCommand& ProfileCommand::operator=(ProfileCommand&& other) {
  if (this != &other) {
    executable_ = std::move(other.executable_);
    arguments_ = std::move(other.arguments_);
    errorInfo_ = std::move(other.errorInfo_);
    other.executable_.clear();
    other.arguments_.clear();
    other.errorInfo_.clear();
  }
  process_.store(other.process_.load(std::memory_order_acquire), std::memory_order_release);
  return *this;
}

bool ProfileCommand::Invoke(const std::wstring& folder) {
  errorInfo_.clear();
  try {
    // The joined text is the log's path as it is: turning it into a path
    // value and back (getFolderPath) gives the same text again.
    const bool logged = ovk::files::appendToLog(
        ovk::paths::pathFromWide(ovk::paths::joinNativePath(folder, kLogFileName)), [this] {
          std::string entry;
          entry.reserve(2 + executable_.size() + arguments_.size());
          entry += '\n';
          entry += Kx::ToHString(executable_);
          entry += ' ';
          entry += Kx::ToHString(arguments_);
          return entry;
        });
    if (!logged)
      return false;
    // From here on the pointer names this launch's process, or none.
    process_.store(nullptr, std::memory_order_release);

    // A program that does not exist is not started at all: every failed
    // start of a missing program costs a descriptor inside Qt.
    const auto program = ovk::process::resolveLaunchProgram(executable_);
    if (!program)
      return false;

    auto process = std::make_unique<ovk::profilecommand::TrackedProcess>();
    // The object is kept for good, so it keeps no slack: a conversion from
    // UTF-32 reserves room for twice the units it needs.
    QString programText = QString::fromStdWString(*program);
    programText.squeeze();
    process->setProgram(programText);
    OVK::OS::setArgumentsForQProcess(process.get(), arguments_);
    ovk::profilecommand::restrictInheritance(*process);
    // Nobody reads the recorder's output; a pipe that nobody drains would
    // stall a talkative recorder or fill memory while Qt buffers it.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(QIODevice::ReadWrite);
    if (!process->waitForStarted(kStartTimeoutMs) || !process->takeHold())
      return false;
    // Successful launches are never destroyed: copies of this command, and
    // the host, may still refer to the object after the command is gone.
    ovk::profilecommand::markLeakedByDesign(process.get());
    process_.store(process.release(), std::memory_order_release);
    return true;
  } catch (...) {
    process_.store(nullptr, std::memory_order_release);
    return false;
  }
}

void ProfileCommand::Wait() {
  QProcess* held = process_.load(std::memory_order_acquire);
  if (held == nullptr)
    return;
  auto* process = tracked(held);
  // A wait that runs out of time goes on like one that saw the end; the
  // process is not killed at the limit.
  process->waitForFinished(kFinishTimeoutMs);
  errorInfo_ = process->errorString().toStdString();
  process->releaseIfFinished();
}

bool ProfileCommand::IsRunning() {
  QProcess* held = process_.load(std::memory_order_acquire);
  return held != nullptr && tracked(held)->running();
}

void ProfileCommand::Abort() {
  if (QProcess* held = process_.load(std::memory_order_acquire))
    tracked(held)->kill();
}

void ProfileCommand::SetOutputFileName(const std::wstring& name) {
  const auto& placeholder = ovk::profilecommand::kOutputFileNamePlaceholder;
  const auto at = arguments_.find(placeholder);
  if (at != std::wstring::npos)
    arguments_.replace(at, placeholder.size(), name);
}

void ProfileCommand::CustomizeFrom(const std::string& text) {
  if (text.empty())
    return;
  // The text is taken as a character string: up to its first null.
  const std::string whole(text.c_str());
  executable_ = Kx::ToIString(whole);
  arguments_.clear();
  const auto space = text.find(' ');
  if (space == std::string::npos)
    return;
  executable_ = Kx::ToIString(text.substr(0, space));
  arguments_ = Kx::ToIString(text.substr(space + 1));
}

const std::wstring& ProfileCommand::Executable() {
  return executable_;
}

const std::wstring& ProfileCommand::Arguments() {
  return arguments_;
}

const std::string& ProfileCommand::ErrorInfo() {
  return errorInfo_;
}

} // namespace OVK
