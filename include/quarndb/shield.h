/// @file
/// A shield is a set of locks on collections and documents of one database, taken on the server
/// in one request and released with one call. A collection is locked by its name, one document by
/// the collection name, "_" and the document identifier. In the collection part of a name each
/// "_" and each backslash is preceded by a backslash, so names never collide: document a1 of
/// users is users_a1, the collection users_a1 is users\_a1 (a collection name without either
/// character is used as it is).
///
/// Two ways to release: the unlock function that Lock returns, or a ShieldGuard from
/// LockGuard, which releases in its destructor and can release under a deadline with an error
/// to look at:
/// @code{.cpp}
///   util::Result<ShieldGuard> g = db->Shield()->DocExclusive("users", "a1")
///                                     .WithTimeout(std::chrono::seconds(5)).LockGuard();
///   if (IsShieldHeld(g.error())) { /* another shield holds the lock; try later */ }
///   ...
///   util::Error err = g->Release(std::chrono::seconds(2));  // or let it go out of scope
/// @endcode
///
/// Thread-safety: a shield builder is built and locked by one thread at a time. The unlock
/// function it returns may be called from any thread; a ShieldGuard is used by one thread at a
/// time.
#ifndef QUARNDB_QUARNDB_SHIELD_H_
#define QUARNDB_QUARNDB_SHIELD_H_

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include <quarndb/util/error.h>
#include <quarndb/util/result.h>

namespace quarndb {

/// Releases the locks of one successful Lock. It returns once the server has confirmed the
/// release; while the release fails it retries every 100 ms, until the client is closed or the
/// attempts have failed for 10 minutes, and then gives up (the library's logger says so). It
/// reports nothing to its caller and may be called again, which sends the release again.
using UnlockFunc = std::function<void()>;

/// True when Lock or LockGuard failed because another shield holds one of the locks and kept it
/// until the shield's time-out: the status ABORTED, which the reference server answers shortly
/// before the deadline (at most a second, and half the time-out for time-outs under two
/// seconds), so that the answer arrives in time. A DEADLINE_EXCEEDED status instead means the
/// server did not answer in time at all (a slow network or server).
inline bool IsShieldHeld(const util::Error& err) { return util::StatusCode(err) == util::kAborted; }

/// Holds the locks of one successful LockGuard and releases them when destroyed, waiting at
/// most kReleaseTimeout for the server's confirmation (the destructor cannot report; call
/// Release to see the outcome). Move-only; a moved-from or default-made guard holds nothing.
class ShieldGuard {
 public:
  /// How long the destructor waits for the release.
  static constexpr std::chrono::seconds kReleaseTimeout{5};
  /// Releases the locks within `timeout`; the error says why not (see Release).
  using ReleaseFunc = std::function<util::Error(std::chrono::nanoseconds timeout)>;

  ShieldGuard() = default;
  /// A guard that calls `release` once, at the latest when it is destroyed.
  explicit ShieldGuard(ReleaseFunc release) : release_(std::move(release)) {}
  /// Takes over `other`'s locks; `other` then holds none.
  ShieldGuard(ShieldGuard&& other) noexcept : release_(std::move(other.release_)) {
    other.release_ = nullptr;
  }
  /// Releases what this guard held (as the destructor does), then takes over `other`'s locks.
  ShieldGuard& operator=(ShieldGuard&& other) noexcept {
    if (this != &other) {
      (void)Release(kReleaseTimeout);
      release_ = std::move(other.release_);
      other.release_ = nullptr;
    }
    return *this;
  }
  ShieldGuard(const ShieldGuard&) = delete;
  ShieldGuard& operator=(const ShieldGuard&) = delete;
  ~ShieldGuard() { (void)Release(kReleaseTimeout); }

  /// Whether the guard still holds its locks (it was made by LockGuard and not released).
  bool held() const { return release_ != nullptr; }

  /// Releases the locks: sends the release, and while it fails sends it again every 100 ms,
  /// until the server confirms it or `timeout` has passed (zero or less: one attempt) or the
  /// client is closed. Afterwards the guard holds nothing, whatever the outcome: locks the
  /// server still holds end with its lease. Returns the null error on success and when nothing
  /// was held; otherwise "quarncli: shield <id> of database <db> was not released" wrapping the
  /// last error of the server or the connection (util::StatusCode and canonical_code() give
  /// its code, DEADLINE_EXCEEDED when time ran out).
  [[nodiscard]] util::Error Release(std::chrono::nanoseconds timeout = kReleaseTimeout) {
    if (!release_) return {};
    ReleaseFunc release = std::move(release_);
    release_ = nullptr;
    return release(timeout);
  }

 private:
  ReleaseFunc release_;
};

class ShieldChain;

/// A set of locks on collections and documents of one database (see the file comment).
class Shield {
 public:
  /// The view of a shield that calls chained on a temporary owner go through (builder.h).
  using Chain = ShieldChain;

  virtual ~Shield() = default;

  /// Adds `coll` (escaped as the file comment says) to the names locked exclusively. Names are
  /// not examined otherwise; empty and repeated names are sent too.
  virtual Shield& CollExclusive(const std::string& coll) = 0;
  /// Adds `coll` to the names locked shared.
  virtual Shield& CollShared(const std::string& coll) = 0;
  /// Adds coll + "_" + id to the names locked exclusively (`coll` escaped as the file comment
  /// says).
  virtual Shield& DocExclusive(const std::string& coll, const std::string& id) = 0;
  /// Adds coll + "_" + id to the names locked shared (`coll` escaped).
  virtual Shield& DocShared(const std::string& coll, const std::string& id) = 0;

  /// Takes the locks named so far in one request, under the shield's own time-out only (the
  /// handle's time-out is not used). Returns the unlock function, or the RPC error unchanged (a
  /// conflict that outlasts the deadline, a refusal, an unreachable server); then no lock is
  /// held. The builder may be changed and locked again afterwards. IsShieldHeld tells a lock
  /// held by another shield from other failures.
  [[nodiscard]] virtual util::Result<UnlockFunc> Lock() = 0;

  /// Lock, with the locks held by a guard that releases them when destroyed, or earlier with
  /// ShieldGuard::Release. Errors: those of Lock.
  [[nodiscard]] virtual util::Result<ShieldGuard> LockGuard() = 0;

  /// Sets the deadline of Lock; zero or negative means none.
  virtual Shield& WithTimeout(std::chrono::nanoseconds timeout) = 0;
};

/// A shield as calls chained on a temporary owner see it (see <quarndb/builder.h>): the same
/// setters, each returning the view as an rvalue so that no reference to it outlives the
/// statement, Lock and LockGuard.
class ShieldChain {
 public:
  /// The view of `s`, which the owner keeps alive for the statement.
  explicit ShieldChain(Shield* s) : s_(s) {}

  ///@{
  /// As the Shield member of the same name (see Shield); a setter returns this view.
  ShieldChain&& CollExclusive(const std::string& coll) {
    s_->CollExclusive(coll);
    return std::move(*this);
  }
  ShieldChain&& CollShared(const std::string& coll) {
    s_->CollShared(coll);
    return std::move(*this);
  }
  ShieldChain&& DocExclusive(const std::string& coll, const std::string& id) {
    s_->DocExclusive(coll, id);
    return std::move(*this);
  }
  ShieldChain&& DocShared(const std::string& coll, const std::string& id) {
    s_->DocShared(coll, id);
    return std::move(*this);
  }
  [[nodiscard]] util::Result<UnlockFunc> Lock() { return s_->Lock(); }
  [[nodiscard]] util::Result<ShieldGuard> LockGuard() { return s_->LockGuard(); }
  ShieldChain&& WithTimeout(std::chrono::nanoseconds timeout) {
    s_->WithTimeout(timeout);
    return std::move(*this);
  }
  ///@}

 private:
  Shield* s_;
};

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_SHIELD_H_
