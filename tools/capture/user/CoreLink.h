// The user process's end of the root core (core/CoreSession.h): the core is
// started here, and only here, with the channel as its standard input and
// output.
//
// As root (a plain root run, or an elevated one before this process drops
// to the user), the core is ovk-capture-core beside this program, run from
// the descriptor of the file that was checked to be root's alone. Without
// root, the same file is started unelevated and relaunches itself through
// the library's elevated relaunch (pkexec), which keeps descriptors 0 to 2;
// this process is made the subreaper of its descendants first, so that the
// detached relaunch is its own to reap.
//
// Main thread only, except channel().send() (Channel.h).
#pragma once

#include "channel/Channel.h"
#include "children/ChildProcess.h"

#include <memory>
#include <optional>
#include <string>

namespace ovk::capture {

/// The core's file name, beside ovk-capture.
inline constexpr const char* kCoreFileName = "ovk-capture-core";

class CoreLink {
public:
  enum class Way { AsRoot, ThroughRelaunch };

  /// Starts the core. Nothing, with `error` set, when it cannot be started
  /// (missing, not root's alone, or the relaunch could not begin).
  static std::unique_ptr<CoreLink> start(Way way, std::string& error);

  /// Closes the channel (a core still recording then stops and keeps the
  /// recording) and waits for a core started as root to end.
  ~CoreLink();
  CoreLink(const CoreLink&) = delete;
  CoreLink& operator=(const CoreLink&) = delete;

  Channel& channel() { return *channel_; }
  Way way() const { return way_; }

  /// After the channel closed without an answer: why, as one line, with the
  /// exit status the tool should end with (pkexec's refusals explained).
  /// Blocks until the relaunch's processes have ended.
  std::string whyNoAnswer(int& status);

private:
  CoreLink(Way way, std::unique_ptr<Channel> channel, std::optional<ChildProcess> core)
      : way_(way), channel_(std::move(channel)), core_(std::move(core)) {}

  Way way_;
  std::unique_ptr<Channel> channel_;
  std::optional<ChildProcess> core_;
};

} // namespace ovk::capture
