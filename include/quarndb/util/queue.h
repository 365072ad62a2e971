// A bounded blocking queue with a capacity fixed at creation. Push waits while the queue is
// full; Pop waits while it is empty. Shared by shared_ptr between its writer and its readers.
// AbortPush releases a writer that must stop from a wait for room; readers never notice it.
//
// Thread-safety: safe for concurrent use.
#ifndef QUARNDB_UTIL_QUEUE_H_
#define QUARNDB_UTIL_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quarndb::util {

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t capacity() const { return capacity_; }

  size_t size() const {
    std::scoped_lock lock(mu_);
    return items_.size();
  }

  // Appends `item`, waiting while the queue is full. Returns false, and drops `item`, once
  // AbortPush has been called (also when that happens during the wait).
  bool Push(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [this] { return aborted_ || items_.size() < capacity_; });
    if (aborted_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Wakes every Push waiting for room and makes it, and every later Push, fail without adding.
  // Items already queued stay readable; Pop and its variants behave as before. Idempotent.
  void AbortPush() {
    {
      std::scoped_lock lock(mu_);
      aborted_ = true;
    }
    not_full_.notify_all();
  }

  // Appends `item` unless the queue is still full after `timeout` or AbortPush was called;
  // returns whether it did.
  template <typename Rep, typename Period>
  bool PushFor(T item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait_for(lock, timeout,
                            [this] { return aborted_ || items_.size() < capacity_; }) ||
        aborted_) {
      return false;
    }
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Removes and returns the oldest item, waiting while the queue is empty.
  T Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [this] { return !items_.empty(); });
    return TakeLocked(lock);
  }

  // The oldest item, or nothing when the queue is empty. Never waits.
  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return TakeLocked(lock);
  }

  // The oldest item, waiting at most `timeout` for one.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_for(lock, timeout, [this] { return !items_.empty(); })) {
      return std::nullopt;
    }
    return TakeLocked(lock);
  }

 private:
  T TakeLocked(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;   // GUARDED_BY(mu_)
  bool aborted_ = false;  // GUARDED_BY(mu_)
};

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_QUEUE_H_
