// A value computed by the first caller that needs it and kept until unload.
#pragma once

#include <atomic>
#include <mutex>

namespace ovk::location {

/// Callers that race on the first fill are serialised by mutex_; the value is
/// written once, under it, and published by filled_ (release), so later readers
/// that see filled_ (acquire) read it without the lock. A compute that throws
/// leaves the cache unfilled and the next call tries again.
template <class T> class OnceCache {
public:
  template <class Compute> const T& get(Compute&& compute) {
    if (filled_.load(std::memory_order_acquire))
      return value_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!filled_.load(std::memory_order_relaxed)) {
      value_ = compute();
      filled_.store(true, std::memory_order_release);
    }
    return value_;
  }

private:
  std::mutex mutex_;
  std::atomic<bool> filled_{false};
  T value_{};
};

} // namespace ovk::location
