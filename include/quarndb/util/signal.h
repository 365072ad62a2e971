// A one-shot closable signal. Closing is idempotent and wakes every present and future waiter;
// it carries no value. Shared by shared_ptr between the side that closes it and its waiters.
//
// Thread-safety: safe for concurrent use.
#ifndef QUARNDB_UTIL_SIGNAL_H_
#define QUARNDB_UTIL_SIGNAL_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quarndb::util {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal; later calls do nothing.
  void Close() {
    {
      std::scoped_lock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Whether Close has been called. Never waits.
  bool Closed() const {
    std::scoped_lock lock(mu_);
    return closed_;
  }

  // Waits until the signal is closed.
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
  }

  // Waits at most `timeout`; returns whether the signal is closed.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;  // GUARDED_BY(mu_)
};

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_SIGNAL_H_
