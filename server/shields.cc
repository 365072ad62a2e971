/*
 * Grants named locks in sets: a caller gets its whole set under one id or nothing. Acquire waits
 * until Free finds no conflict, then records the locks and the id; Release undoes both by id and
 * wakes the waiters. Shutdown makes current and later Acquire calls fail, while Release still
 * works. All of them share the state under mu_.
 */
#include "server/shields.h"

#include <algorithm>
#include <set>

#include "server/envelope.h"

namespace quarndb::server {
namespace {

constexpr int kCancelled = 1;
constexpr int kDeadlineExceeded = 4;
constexpr int kAborted = 10;

}  // namespace

// Call with mu_ held. An exclusive key conflicts with any holder, a shared one only with an
// exclusive holder.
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

util::Result<std::string> Shields::Acquire(const std::string& db,
                                           const std::vector<std::string>& exclusive,
                                           const std::vector<std::string>& shared,
                                           Clock::time_point deadline, bool deadline_is_limit,
                                           const std::function<bool()>& cancelled) {
  // Keys are unique per database; a name asked for both ways is taken exclusively.
  std::set<std::string> ex, sh;
  // The NUL keeps the pairs "a", "bc" and "ab", "c" from joining into the same key.
  for (const std::string& n : exclusive) ex.insert(db + '\0' + n);
  for (const std::string& n : shared) {
    std::string k = db + '\0' + n;
    if (!ex.count(k)) sh.insert(k);
  }
  Held h{{ex.begin(), ex.end()}, {sh.begin(), sh.end()}};

  std::unique_lock lock(mu_);
  while (!stopped_ && !Free(h)) {
    if (cancelled && cancelled())
      return util::Error::Status(kCancelled, "shield request cancelled");
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      if (deadline_is_limit) {
        return util::Error::Status(kAborted,
                                   "locks are held by another shield; gave up waiting for them");
      }
      return util::Error::Status(kDeadlineExceeded, "deadline passed while waiting for locks");
    }
    // Nothing signals cv_ on cancellation, so waits last at most 100 ms before cancelled() is
    // polled again.
    cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
  }
  if (stopped_) return util::Error::Status(kCancelled, "server is stopping");
  // mu_ has been held since Free succeeded, so no other request can take a key in between.
  for (const std::string& k : h.exclusive) locks_[k].exclusive = true;
  for (const std::string& k : h.shared) ++locks_[k].shared;
  std::string id = "sh" + std::to_string(++next_) + "-" + NewDocId();
  shields_.emplace(id, std::move(h));
  return id;
}

bool Shields::Release(const std::string& id) {
  {
    std::scoped_lock lock(mu_);
    auto it = shields_.find(id);
    if (it == shields_.end()) return false;
    // An exclusive key has no other holder, so its entry can go outright.
    for (const std::string& k : it->second.exclusive) locks_.erase(k);
    for (const std::string& k : it->second.shared) {
      auto l = locks_.find(k);
      // With two shared holders the count goes 2, 1, 0, and only the second release drops the
      // entry.
      if (l != locks_.end() && --l->second.shared <= 0 && !l->second.exclusive) locks_.erase(l);
    }
    shields_.erase(it);
  }
  cv_.notify_all();
  return true;
}

void Shields::Shutdown() {
  {
    std::scoped_lock lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace quarndb::server
