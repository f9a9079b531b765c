// Ctrl-C and its kin, turned into bytes on a pipe.
//
// A signal handler may do almost nothing safely, certainly not launch the
// recorder's cancel or stop the archiver. The handlers installed here only
// write the signal's number to a pipe; a normal thread reads it and does the
// work (Cancellation.h).
#pragma once

#include "io/UniqueFd.h"

namespace ovk::capture {

class SignalPipe {
public:
  enum class Source {
    /// Catches SIGINT, SIGQUIT, SIGTERM and SIGHUP (restarting interrupted
    /// system calls), and ignores SIGPIPE: a closed output must not end the
    /// tool while the recorder runs detached. Once, before threads start.
    Signals,
    /// Only what post() writes (the root core's "discard" message).
    PostOnly,
  };
  explicit SignalPipe(Source source = Source::Signals);
  /// Restores the default actions; closes the pipe.
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  /// Readable when a signal has arrived; each byte is a signal number, 0
  /// stands for "stop reading" (see wakeReader).
  int readFd() const { return readEnd_.get(); }
  /// Writes the byte 0, to end a thread blocked on readFd().
  void wakeReader();
  /// Writes `number` as if that signal had arrived. Any thread.
  void post(unsigned char number);

private:
  Source source_;
  ovk::io::UniqueFd readEnd_, writeEnd_;
};

} // namespace ovk::capture
