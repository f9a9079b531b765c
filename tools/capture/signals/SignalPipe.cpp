#include "signals/SignalPipe.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace ovk::capture {
namespace {

constexpr int kCaught[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The handler's only state: the write end, set before the handlers are
// installed and cleared after they are removed. Lock-free, so the handler
// may read it.
std::atomic<int> writeEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onSignal(int signal) {
  const int saved = errno;
  const int fd = writeEnd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    // Non-blocking: with the pipe full, more of the same news is dropped.
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

} // namespace

SignalPipe::SignalPipe(Source source) : source_(source) {
  if (ovk::io::makePipe(readEnd_, writeEnd_))
    ::fcntl(writeEnd_.get(), F_SETFL, ::fcntl(writeEnd_.get(), F_GETFL) | O_NONBLOCK);
  if (source_ == Source::PostOnly)
    return;
  writeEnd.store(writeEnd_.get());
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
    writeEnd.store(-1);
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
