/// @file
/// A bounded blocking queue with a capacity fixed at creation. Push waits while the queue is
/// full; Pop waits while it is empty. Shared by shared_ptr between its writer and its readers.
/// AbortPush releases a writer that must stop from a wait for room; readers never notice it.
///
/// Thread-safety: safe for concurrent use.
#ifndef QUARNDB_UTIL_QUEUE_H_
#define QUARNDB_UTIL_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include <quarndb/util/threadsafety.h>

namespace quarndb::util {

/// A bounded blocking queue of T (see the file comment).
template <typename T>
class Queue {
 public:
  /// An empty queue holding at most `capacity` items (0 counts as 1).
  explicit Queue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  /// The most items the queue holds (at least 1).
  size_t capacity() const { return capacity_; }

  /// The items queued now.
  size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

  /// Appends `item`, waiting while the queue is full. Returns false, and drops `item`, once
  /// AbortPush has been called (also when that happens during the wait).
  bool Push(T item) {
    {
      MutexLock lock(mu_);
      while (!aborted_ && items_.size() >= capacity_) not_full_.Wait(lock);
      if (aborted_) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.NotifyOne();
    return true;
  }

  /// Wakes every Push waiting for room and makes it, and every later Push, fail without adding.
  /// Items already queued stay readable; Pop and its variants behave as before. Idempotent.
  void AbortPush() {
    {
      MutexLock lock(mu_);
      aborted_ = true;
    }
    not_full_.NotifyAll();
  }

  /// Removes and returns the oldest item, waiting while the queue is empty.
  T Pop() {
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      while (items_.empty()) not_empty_.Wait(lock);
      item.emplace(TakeLocked());
    }
    not_full_.NotifyOne();
    return std::move(*item);
  }

  /// The oldest item, or nothing when the queue is empty. Never waits.
  std::optional<T> TryPop() {
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(TakeLocked());
    }
    not_full_.NotifyOne();
    return item;
  }

  /// The oldest item, waiting at most `timeout` for one.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      while (items_.empty()) {
        if (!not_empty_.WaitUntil(lock, deadline) && items_.empty()) return std::nullopt;
      }
      item.emplace(TakeLocked());
    }
    not_full_.NotifyOne();
    return item;
  }

 private:
  T TakeLocked() QUARNDB_REQUIRES(mu_) {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar not_full_;   ///< room was made, or AbortPush
  CondVar not_empty_;  ///< an item was added
  std::deque<T> items_ QUARNDB_GUARDED_BY(mu_);
  bool aborted_ QUARNDB_GUARDED_BY(mu_) = false;
};

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_QUEUE_H_
