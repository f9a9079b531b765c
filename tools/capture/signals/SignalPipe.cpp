#include "signals/SignalPipe.h"

#include "signals/HandlerWriteEnd.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace ovk::capture {
namespace {

constexpr int kCaught[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The handler's only state: the write end, published before the handlers
// are installed and withdrawn after they are removed.
HandlerWriteEnd handlerEnd;

extern "C" void onSignal(int signal) {
  // Non-blocking: with the pipe full, more of the same news is dropped.
  handlerEnd.write(static_cast<unsigned char>(signal));
}

} // namespace

SignalPipe::SignalPipe(Source source) : source_(source) {
  if (ovk::io::makePipe(readEnd_, writeEnd_))
    ::fcntl(writeEnd_.get(), F_SETFL, ::fcntl(writeEnd_.get(), F_GETFL) | O_NONBLOCK);
  if (source_ == Source::PostOnly)
    return;
  handlerEnd.publish(writeEnd_.get());
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kCaught)
    ::sigaction(signal, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

SignalPipe::~SignalPipe() {
  if (source_ == Source::Signals) {
    for (int signal : kCaught)
      ::signal(signal, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    handlerEnd.withdraw();
  }
}

void SignalPipe::post(unsigned char number) {
  ssize_t ignored = ::write(writeEnd_.get(), &number, 1);
  (void)ignored;
}

void SignalPipe::wakeReader() {
  const unsigned char zero = 0;
  ssize_t ignored = ::write(writeEnd_.get(), &zero, 1);
  (void)ignored;
}

} // namespace ovk::capture
