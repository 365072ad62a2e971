/*
 * Grants and releases sets of named locks under a single mutex, with two maps kept in step: one
 * from lock key to its current holders, one from shield identifier to the keys it took. A request
 * builds its keys, waits until the whole set is free, then records it in both maps without letting
 * go of the mutex, so no partial grant is ever visible. Explicit release and lease expiry undo a
 * grant through the same helper and then wake all waiters, which test their own sets again.
 */
#include "server/rpc/shields.h"

#include <algorithm>
#include <set>

#include <quarndb/util/uid.h>

namespace quarndb::server {

// An exclusive key conflicts with any holder, a shared key only with an exclusive one. A key with
// no entry is free, so two shared requests for one name can both pass.
bool Shields::Free(const Held& h) const {
  for (const std::string& k : h.exclusive) {
    auto it = locks_.find(k);
    if (it != locks_.end() && (it->second.exclusive || it->second.shared > 0)) return false;
  }
  for (const std::string& k : h.shared) {
    auto it = locks_.find(k);
    if (it != locks_.end() && it->second.exclusive) return false;
  }
  return true;
}

util::Result<std::string> Shields::Acquire(const std::string& cli_id, const std::string& db,
                                           const std::vector<std::string>& exclusive,
                                           const std::vector<std::string>& shared,
                                           Clock::time_point deadline, bool deadline_is_limit,
                                           const std::function<bool()>& cancelled) {
  // Keys are unique per database; a name asked for both ways is taken exclusively.
  std::set<std::string> ex, sh;
  for (const std::string& n : exclusive) ex.insert(db + '\0' + n);
  for (const std::string& n : shared) {
    std::string k = db + '\0' + n;
    if (!ex.count(k)) sh.insert(k);
  }
  // Passing through the sets removed duplicates, so each shared key is counted once here and given
  // back once on release.
  Held h{{ex.begin(), ex.end()}, {sh.begin(), sh.end()}, cli_id, db, {}};
  // Random, so that an identifier cannot be guessed from another one.
  util::Result<std::string> id = util::UID();
  if (!id.ok()) return util::Error::Status(util::kInternal, "cannot make a shield identifier");

  auto timedOut = [&] {
    if (deadline_is_limit) {
      return util::Error::Status(util::kAborted,
                                 "locks are held by another shield; gave up waiting for them");
    }
    return util::Error::Status(util::kDeadlineExceeded, "deadline passed while waiting for locks");
  };
  util::MutexLock lock(mu_);
  bool waited = false;
  while (!stopped_ && !Free(h)) {
    if (cancelled && cancelled())
      return util::Error::Status(util::kCancelled, "shield request cancelled");
    Clock::time_point now = Clock::now();
    if (now >= deadline) return timedOut();
    // Waits are cut into slices of at most 100 ms because nothing signals a cancellation; with 250
    // ms left, it is polled about every 100 ms and the last slice is about 50 ms.
    cv_.WaitUntil(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
    waited = true;
  }
  if (stopped_) return util::Error::Status(util::kCancelled, "server is stopping");
  // Locks freed only after the caller stopped waiting must not go to a shield nobody holds.
  if (waited) {
    // A request that never waited skips these checks, so it succeeds on free names even if its
    // deadline has already passed.
    if (cancelled && cancelled())
      return util::Error::Status(util::kCancelled, "shield request cancelled");
    if (Clock::now() >= deadline) return timedOut();
  }
  for (const std::string& k : h.exclusive) locks_[k].exclusive = true;
  for (const std::string& k : h.shared) ++locks_[k].shared;
  h.since = Clock::now();
  shields_.emplace(*id, std::move(h));
  return *id;
}

void Shields::ReleaseLocked(std::map<std::string, Held>::iterator it) {
  // The whole entry can go, since an exclusive key never has a second holder.
  for (const std::string& k : it->second.exclusive) locks_.erase(k);
  for (const std::string& k : it->second.shared) {
    auto l = locks_.find(k);
    // A count of 2 drops to 1 and the entry stays; the last holder brings it to 0 and removes it.
    if (l != locks_.end() && --l->second.shared <= 0 && !l->second.exclusive) locks_.erase(l);
  }
  shields_.erase(it);
}

util::Error Shields::Release(const std::string& cli_id, const std::string& id) {
  {
    util::MutexLock lock(mu_);
    auto it = shields_.find(id);
    if (it == shields_.end()) return {};
    if (it->second.owner != cli_id) {
      return util::Error::Status(util::kPermissionDenied,
                                 "this shield was taken by another client identifier");
    }
    ReleaseLocked(it);
  }
  // Waiters may want different keys, so waking just one could pick a request that is still
  // blocked.
  cv_.NotifyAll();
  return {};
}

std::vector<std::string> Shields::ExpireLeases(std::chrono::milliseconds lease,
                                               Clock::time_point now) {
  std::vector<std::string> expired;
  {
    util::MutexLock lock(mu_);
    for (auto it = shields_.begin(); it != shields_.end();) {
      // Taken first because the release erases the current element, which invalidates its
      // iterator.
      auto next = std::next(it);
      if (now - it->second.since >= lease) {
        expired.push_back("shield of database " + it->second.db + " (" +
                          std::to_string(it->second.exclusive.size()) + " exclusive, " +
                          std::to_string(it->second.shared.size()) + " shared locks)");
        ReleaseLocked(it);
      }
      it = next;
    }
  }
  if (!expired.empty()) cv_.NotifyAll();
  return expired;
}

std::vector<Shields::Info> Shields::List(Clock::time_point now) {
  std::vector<Info> out;
  {
    util::MutexLock lock(mu_);
    for (const auto& [id, h] : shields_) {
      Info info{h.db,
                h.owner,
                {},
                {},
                std::chrono::duration_cast<std::chrono::milliseconds>(now - h.since)};
      // Keys are the database, a zero byte and the lock name.
      for (const std::string& k : h.exclusive) info.exclusive.push_back(k.substr(h.db.size() + 1));
      for (const std::string& k : h.shared) info.shared.push_back(k.substr(h.db.size() + 1));
      out.push_back(std::move(info));
    }
  }
  // Map order follows the random identifiers, so age has to be sorted explicitly.
  std::stable_sort(out.begin(), out.end(),
                   [](const Info& a, const Info& b) { return a.held > b.held; });
  return out;
}

void Shields::Shutdown() {
  {
    util::MutexLock lock(mu_);
    // Never reset; shields already held stay recorded and can still be released.
    stopped_ = true;
  }
  cv_.NotifyAll();
}

}  // namespace quarndb::server
