/// @file
/// A bounded blocking queue with a capacity fixed at creation. Push waits while the queue is
/// full; Pop waits while it is empty. Shared by shared_ptr between its writer and its readers;
/// readers may be handed only its reading side, QueueReader.
///
/// Ending: AbortPush releases a writer that must stop from a wait for room, and readers never
/// notice it. Close ends the queue for both sides: pushes fail, items already queued stay
/// readable, and once they are taken every waiting and later Pop, PopFor and TryPop returns
/// nothing at once.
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

/// The reading side of a bounded queue (see the file comment): what a consumer may do with it.
template <typename T>
class QueueReader {
 public:
  virtual ~QueueReader() = default;

  /// The most items the queue holds (at least 1).
  virtual size_t capacity() const = 0;
  /// The items queued now.
  virtual size_t size() const = 0;
  /// Whether the writer has closed the queue (items may still be queued).
  virtual bool closed() const = 0;

  /// Removes and returns the oldest item, waiting while the queue is empty and open. Nothing
  /// once the queue is closed and empty.
  virtual std::optional<T> Pop() = 0;
  /// The oldest item, or nothing when the queue is empty. Never waits.
  virtual std::optional<T> TryPop() = 0;
  /// The oldest item, waiting until `deadline` for one; nothing when none came by then or the
  /// queue is closed and empty.
  virtual std::optional<T> PopUntil(std::chrono::steady_clock::time_point deadline) = 0;
  /// The oldest item, waiting at most `timeout` for one; nothing when none came in that time
  /// or the queue is closed and empty.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // A timeout too long for the clock waits as long as the clock can count.
    const auto room =
        std::chrono::duration_cast<std::chrono::duration<double>>(Clock::time_point::max() - now);
    if (std::chrono::duration_cast<std::chrono::duration<double>>(timeout) >= room) {
      return PopUntil(Clock::time_point::max());
    }
    return PopUntil(now + std::chrono::duration_cast<Clock::duration>(timeout));
  }
};

/// A bounded blocking queue of T (see the file comment).
template <typename T>
class Queue final : public QueueReader<T> {
 public:
  /// An empty queue holding at most `capacity` items (0 counts as 1).
  explicit Queue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t capacity() const override { return capacity_; }

  size_t size() const override {
    MutexLock lock(mu_);
    return items_.size();
  }

  bool closed() const override {
    MutexLock lock(mu_);
    return closed_;
  }

  /// Appends `item`, waiting while the queue is full. Returns false, and drops `item`, once
  /// AbortPush or Close has been called (also when that happens during the wait).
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

  /// AbortPush, and wakes every reader: items already queued stay readable, then Pop and its
  /// variants return nothing at once. Idempotent.
  void Close() {
    {
      MutexLock lock(mu_);
      aborted_ = true;
      closed_ = true;
    }
    not_full_.NotifyAll();
    not_empty_.NotifyAll();
  }

  std::optional<T> Pop() override {
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      while (items_.empty() && !closed_) not_empty_.Wait(lock);
      if (items_.empty()) return std::nullopt;
      item.emplace(TakeLocked());
    }
    not_full_.NotifyOne();
    return item;
  }

  std::optional<T> TryPop() override {
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(TakeLocked());
    }
    not_full_.NotifyOne();
    return item;
  }

  std::optional<T> PopUntil(std::chrono::steady_clock::time_point deadline) override {
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      while (items_.empty() && !closed_) {
        if (!not_empty_.WaitUntil(lock, deadline) && items_.empty()) return std::nullopt;
      }
      if (items_.empty()) return std::nullopt;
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
  CondVar not_full_;   ///< room was made, AbortPush or Close
  CondVar not_empty_;  ///< an item was added, or Close
  std::deque<T> items_ QUARNDB_GUARDED_BY(mu_);
  bool aborted_ QUARNDB_GUARDED_BY(mu_) = false;
  bool closed_ QUARNDB_GUARDED_BY(mu_) = false;
};

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_QUEUE_H_
