/// @file
/// A one-shot closable signal. Closing is idempotent and wakes every present and future waiter;
/// it carries no value. Shared by shared_ptr between the side that closes it and its waiters.
///
/// Thread-safety: safe for concurrent use.
#ifndef QUARNDB_UTIL_SIGNAL_H_
#define QUARNDB_UTIL_SIGNAL_H_

#include <chrono>

#include <quarndb/util/threadsafety.h>

namespace quarndb::util {

/// A one-shot closable signal (see the file comment).
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  /// Closes the signal; later calls do nothing.
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.NotifyAll();
  }

  /// Whether Close has been called. Never waits.
  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

  /// Waits until the signal is closed.
  void Wait() const {
    MutexLock lock(mu_);
    while (!closed_) cv_.Wait(lock);
  }

  /// Waits at most `timeout`; returns whether the signal is closed.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    while (!closed_ && cv_.WaitUntil(lock, deadline)) {
    }
    return closed_;
  }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;  ///< signalled when closed
  bool closed_ QUARNDB_GUARDED_BY(mu_) = false;
};

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_SIGNAL_H_
