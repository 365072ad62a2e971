/// @file
/// A context carries cancellation and an optional deadline from a caller to the work it starts.
/// A context ends when it is cancelled, when its parent ends, or when its deadline passes.
/// Work that blocks registers a hook, which runs once when the context is cancelled, so that a
/// waiting call can be interrupted (for instance by cancelling its RPC).
///
/// @code{.cpp}
///   auto [ctx, cancel] = Context::WithCancel(Context::Background());
///   ... hand ctx to a watcher ...
///   cancel();  // the watcher's receive fails at once
/// @endcode
///
/// Thread-safety: safe for concurrent use. Contexts are shared by shared_ptr.
#ifndef QUARNDB_UTIL_CONTEXT_H_
#define QUARNDB_UTIL_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <quarndb/util/threadsafety.h>

namespace quarndb::util {

/// Cancellation and an optional deadline carried from a caller to the work it starts (see the
/// file comment).
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::system_clock;   ///< the clock of deadlines
  using CancelFunc = std::function<void()>;  ///< cancels a context; idempotent

  /// The root context: never cancelled, no deadline.
  static std::shared_ptr<const Context> Background();
  /// A child of `parent` that also ends when the returned function is called (idempotent).
  static std::pair<std::shared_ptr<const Context>, CancelFunc> WithCancel(
      std::shared_ptr<const Context> parent);
  /// A child of `parent` whose deadline is the earlier of `deadline` and the parent's. The
  /// returned function cancels it early.
  static std::pair<std::shared_ptr<const Context>, CancelFunc> WithDeadline(
      std::shared_ptr<const Context> parent, Clock::time_point deadline);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  /// Whether the context has ended: cancelled (itself or an ancestor) or past its deadline.
  bool Done() const;
  /// Whether it was cancelled (itself or an ancestor); a passed deadline does not count.
  bool Cancelled() const;
  /// The deadline, if any.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  /// Runs `hook` once when the context is cancelled; at once, on the calling thread, when it
  /// already is. Returns a handle for RemoveHook. A passed deadline runs no hook: work that
  /// waits puts the deadline on its own calls.
  uint64_t AddHook(std::function<void()> hook) const;
  /// Forgets hook `id`. A hook already running may still finish after this returns.
  void RemoveHook(uint64_t id) const;

 private:
  struct Key {};

 public:
  /// Made by Background, WithCancel and WithDeadline only (Key is private); public for
  /// std::make_shared.
  Context(Key, std::shared_ptr<const Context> parent, std::optional<Clock::time_point> deadline);

 private:
  void Cancel() const;

  const std::shared_ptr<const Context> parent_;
  const std::optional<Clock::time_point> deadline_;
  uint64_t parentHook_ = 0;  ///< our hook on parent_, removed when we go
  mutable Mutex mu_;
  mutable bool cancelled_ QUARNDB_GUARDED_BY(mu_) = false;
  mutable uint64_t nextHook_ QUARNDB_GUARDED_BY(mu_) = 1;
  mutable std::map<uint64_t, std::function<void()>> hooks_ QUARNDB_GUARDED_BY(mu_);
};

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_CONTEXT_H_
