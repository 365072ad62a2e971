/// @file
/// Compiler-checked locking. The macros wrap Clang's thread-safety attributes (they expand to
/// nothing under other compilers), and Mutex, SharedMutex and their scoped locks are the
/// standard mutexes with those attributes, which libstdc++'s own types lack. A member declared
/// QUARNDB_GUARDED_BY(mu_) is then only touched with mu_ held, and a function marked
/// QUARNDB_REQUIRES(mu_) only called with it held; clang's -Wthread-safety reports every place
/// where that does not hold.
///
/// Waiting on a condition variable releases and retakes the mutex inside the wait, which the
/// analysis does not see: write waits as a loop around CondVar::Wait so that the condition is
/// read in the scope that holds the lock, not in a predicate lambda.
///
/// Thread-safety: the mutex types are safe for concurrent use; a scoped lock belongs to the
/// thread that made it.
#ifndef QUARNDB_UTIL_THREADSAFETY_H_
#define QUARNDB_UTIL_THREADSAFETY_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

///@{
/// Clang's thread-safety annotations, checked by -Wthread-safety (empty under other compilers).
/// The names carry the project's prefix so that a user's own macros of the same short names
/// (other libraries define GUARDED_BY, RELEASE and the like) never clash with them.
#if defined(__clang__)
#define QUARNDB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARNDB_THREAD_ANNOTATION(x)
#endif

#define QUARNDB_CAPABILITY(x) QUARNDB_THREAD_ANNOTATION(capability(x))
#define QUARNDB_SCOPED_CAPABILITY QUARNDB_THREAD_ANNOTATION(scoped_lockable)
#define QUARNDB_GUARDED_BY(x) QUARNDB_THREAD_ANNOTATION(guarded_by(x))
#define QUARNDB_PT_GUARDED_BY(x) QUARNDB_THREAD_ANNOTATION(pt_guarded_by(x))
#define QUARNDB_ACQUIRED_BEFORE(...) QUARNDB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QUARNDB_REQUIRES(...) QUARNDB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUARNDB_REQUIRES_SHARED(...) \
  QUARNDB_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QUARNDB_ACQUIRE(...) QUARNDB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUARNDB_ACQUIRE_SHARED(...) \
  QUARNDB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QUARNDB_RELEASE(...) QUARNDB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUARNDB_RELEASE_SHARED(...) \
  QUARNDB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QUARNDB_RELEASE_GENERIC(...) \
  QUARNDB_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define QUARNDB_EXCLUDES(...) QUARNDB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUARNDB_NO_THREAD_SAFETY_ANALYSIS QUARNDB_THREAD_ANNOTATION(no_thread_safety_analysis)
///@}

namespace quarndb::util {

class CondVar;

/// std::mutex as a capability.
class QUARNDB_CAPABILITY("mutex") Mutex {
 public:
  void Lock() QUARNDB_ACQUIRE() { mu_.lock(); }      ///< locks; waits while another holds it
  void Unlock() QUARNDB_RELEASE() { mu_.unlock(); }  ///< unlocks

 private:
  friend class MutexLock;
  std::mutex mu_;
};

/// Holds a Mutex for its scope.
class QUARNDB_SCOPED_CAPABILITY MutexLock {
 public:
  /// Locks `mu` until the end of the scope.
  explicit MutexLock(Mutex& mu) QUARNDB_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() QUARNDB_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

/// A condition variable waited on with a MutexLock held. Each wait may return spuriously; wait
/// in a loop that checks the condition.
class CondVar {
 public:
  /// Unlocks, waits for a notification, and locks again.
  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  /// Returns false when `deadline` passed (the mutex is held again either way).
  template <typename Clock, typename Duration>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }  ///< wakes one waiter
  void NotifyAll() { cv_.notify_all(); }  ///< wakes every waiter

 private:
  std::condition_variable cv_;
};

/// std::shared_mutex as a capability: held exclusively by writers, shared by readers.
class QUARNDB_CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() QUARNDB_ACQUIRE() { mu_.lock(); }                          ///< locks exclusively
  void Unlock() QUARNDB_RELEASE() { mu_.unlock(); }                      ///< unlocks Lock
  void LockShared() QUARNDB_ACQUIRE_SHARED() { mu_.lock_shared(); }      ///< locks shared
  void UnlockShared() QUARNDB_RELEASE_SHARED() { mu_.unlock_shared(); }  ///< unlocks LockShared

 private:
  std::shared_mutex mu_;
};

/// Holds a SharedMutex exclusively for its scope.
class QUARNDB_SCOPED_CAPABILITY WriterLock {
 public:
  /// Locks `mu` exclusively until the end of the scope.
  explicit WriterLock(SharedMutex& mu) QUARNDB_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() QUARNDB_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

/// Holds a SharedMutex shared for its scope.
class QUARNDB_SCOPED_CAPABILITY ReaderLock {
 public:
  /// Locks `mu` shared until the end of the scope.
  explicit ReaderLock(SharedMutex& mu) QUARNDB_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() QUARNDB_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_THREADSAFETY_H_
