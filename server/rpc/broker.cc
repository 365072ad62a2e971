/*
 * Fans changes out to one queue per subscription, from which streams take them in batches. Publish
 * holds mu_ and then a subscription's own mutex, while Next needs only the latter, so a waiting
 * stream does not block the broker. Attach raises a generation number, which Next and Detach
 * compare with their own to learn whether another stream took over. Queued bytes are counted
 * twice, in the subscription and in a total shared by all, and whatever changes a queue must
 * change both. Warnings gathered under a lock are sent after its release.
 */
#include "server/rpc/broker.h"

#include <algorithm>
#include <utility>

namespace quarndb::server {

namespace {
constexpr size_t kBatch = 256;  // notifications a stream takes at a time

// What one queued notification counts for in the bytes limit: its texts and its bookkeeping.
size_t Cost(const ChangeEvent& e) {
  // Depends on the event alone, so what is added when it is queued equals what is taken off when
  // it leaves.
  return sizeof(ChangeEvent) + e.db.size() + e.coll.size() + e.id.size();
}
}  // namespace

Broker::Broker() : Broker(Options{}) {}
Broker::Broker(Options options) : options_(std::move(options)) {}

void Broker::Warn(const std::string& line) const {
  // Callers hold no mutex here, so a slow callback blocks no other thread on one, and a callback
  // that uses the broker cannot deadlock.
  if (options_.warn) options_.warn(line);
}

bool Broker::Subscription::Matches(const ChangeEvent& e) const {
  return (db_.empty() || db_ == e.db) && (coll_.empty() || coll_ == e.coll) &&
         (event_ == EvtAny || event_ == e.op);
}

void Broker::Subscription::Clear() {
  queue_.clear();
  // Callers set end_ under the same lock before this, so neither Publish nor Detach can queue
  // anything afterwards and the total stays right.
  total_->fetch_sub(bytes_);
  bytes_ = 0;
}

std::vector<ChangeEvent> Broker::Subscription::Next(uint64_t gen, std::chrono::milliseconds timeout,
                                                    End& end) {
  // Fixed once, so that wakeups which bring nothing do not lengthen the wait.
  const auto deadline = Clock::now() + timeout;
  util::MutexLock lock(mu_);
  while (queue_.empty() && gen_ == gen && end_ == End::kOpen) {
    if (!cv_.WaitUntil(lock, deadline)) break;
  }
  // An ended subscription outranks a replaced stream. A plain timeout leaves kOpen and returns an
  // empty batch.
  end = end_ != End::kOpen ? end_ : gen_ != gen ? End::kReplaced : End::kOpen;
  // A replaced stream takes nothing more, even when the queue is filled: the backlog belongs to
  // its successor.
  if (end != End::kOpen) return {};
  // A bounded batch, so that a stream that is replaced hands most of the backlog on.
  const size_t n = std::min(queue_.size(), kBatch);
  // With 600 queued, three calls take 256, 256 and 88.
  std::vector<ChangeEvent> out(std::make_move_iterator(queue_.begin()),
                               std::make_move_iterator(queue_.begin() + static_cast<ptrdiff_t>(n)));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
  size_t taken = 0;
  for (const ChangeEvent& e : out) taken += Cost(e);
  bytes_ -= taken;
  total_->fetch_sub(taken);
  return out;
}

util::Result<Broker::Attachment> Broker::Attach(const std::string& sub_id, const std::string& db,
                                                const std::string& coll, int32_t event,
                                                const std::string& client) {
  std::shared_ptr<Subscription> sub;
  uint64_t gen = 0;
  {
    util::MutexLock lock(mu_);
    if (stopped_) {
      // After Shutdown the caller gets a subscription that has already ended and is not in subs_,
      // so its first Next reports kShutdown.
      sub = std::make_shared<Subscription>();
      sub->id_ = sub_id;
      sub->total_ = queued_bytes_;
      util::MutexLock sl(sub->mu_);
      sub->end_ = End::kShutdown;
      return Attachment{sub, 0};
    }
    // A known identifier skips both limits, so a client at its cap can still reconnect. The
    // subscription stays counted for the client that made it.
    auto it = subs_.find(sub_id);
    if (it == subs_.end()) {
      // A new subscription: within the limits, which count those waiting for a stream too.
      const auto have = per_client_.find(client);
      // With a limit of 1000, the 1000th subscription finds 999 and is made, and the next is
      // refused. Nothing is inserted until both limits pass, so a refusal leaves no trace.
      if (options_.max_per_client > 0 && have != per_client_.end() &&
          have->second >= options_.max_per_client) {
        return util::Error::Status(util::kResourceExhausted,
                                   "too many subscriptions from this client (the server keeps " +
                                       std::to_string(options_.max_per_client) +
                                       ", those waiting for a stream included)");
      }
      if (options_.max_total > 0 && subs_.size() >= options_.max_total) {
        return util::Error::Status(
            util::kResourceExhausted,
            "too many subscriptions (the server keeps " + std::to_string(options_.max_total) + ")");
      }
      auto fresh = std::make_shared<Subscription>();
      fresh->id_ = sub_id;
      fresh->client_ = client;
      fresh->total_ = queued_bytes_;
      it = subs_.emplace(sub_id, std::move(fresh)).first;
      ++per_client_[client];
    }
    sub = it->second;
    // Still under mu_, so Expire cannot drop the subscription before the stream is attached.
    util::MutexLock sl(sub->mu_);
    // The new filter applies to later events only; what is already queued stays.
    sub->db_ = db;
    sub->coll_ = coll;
    sub->event_ = event;
    // The first stream gets 1 and its successor 2; the first then finds 2 in gen_ and ends as
    // replaced.
    gen = ++sub->gen_;
    sub->attached_ = true;
  }
  sub->cv_.NotifyAll();  // the stream attached before sees that it was replaced
  return Attachment{sub, gen};
}

Broker::SubMap::iterator Broker::Erase(SubMap::iterator it) {
  // The count is lowered before the map entry goes, since erasing may free the subscription that
  // holds client_. An entry reaching 0 is removed, so departed clients take no room.
  auto n = per_client_.find(it->second->client_);
  if (n != per_client_.end() && --n->second == 0) per_client_.erase(n);
  return subs_.erase(it);
}

void Broker::Detach(const Attachment& a, std::vector<ChangeEvent> unsent) {
  Subscription& s = *a.sub;
  size_t lost = 0;
  {
    util::MutexLock sl(s.mu_);
    // attached_ is left alone here, because after a takeover it describes the newer stream.
    if (s.gen_ != a.gen || s.end_ != End::kOpen) {
      lost = unsent.size();
    } else {
      // Back in the queue, and in the bytes it holds (briefly past the limit at worst: these
      // were counted before the stream took them).
      size_t bytes = 0;
      // Summed before the move below, which may empty the strings and so lower the cost.
      for (const ChangeEvent& e : unsent) bytes += Cost(e);
      s.bytes_ += bytes;
      s.total_->fetch_add(bytes);
      // Unsent events are older than those queued since, so they go in front: 3, 4 returned to a
      // queue of 5, 6 gives 3, 4, 5, 6.
      s.queue_.insert(s.queue_.begin(), std::make_move_iterator(unsent.begin()),
                      std::make_move_iterator(unsent.end()));
      s.attached_ = false;
      s.detachedAt_ = Clock::now();
    }
  }
  if (lost > 0) {
    Warn("subscription " + s.id_ + ": " + std::to_string(lost) +
         " notifications taken by a replaced stream could not be sent");
  }
}

bool Broker::Unsubscribe(const std::string& sub_id) {
  std::shared_ptr<Subscription> sub;
  {
    util::MutexLock lock(mu_);
    auto it = subs_.find(sub_id);
    if (it == subs_.end()) return false;
    sub = it->second;
    Erase(it);
  }
  {
    // Already out of subs_, so Publish and Attach no longer reach it; `sub` keeps it alive until
    // its stream has been woken.
    util::MutexLock sl(sub->mu_);
    sub->end_ = End::kUnsubscribed;
    sub->Clear();
  }
  sub->cv_.NotifyAll();
  return true;
}

Broker::SubMap::iterator Broker::EndOverflowing(SubMap::iterator at,
                                                std::vector<std::string>& warnings) {
  std::shared_ptr<Subscription> sub = at->second;
  {
    util::MutexLock sl(sub->mu_);
    // Built before Clear, after which the queue size would read 0.
    warnings.push_back("subscription " + at->first +
                       " ended: " + std::to_string(sub->queue_.size()) +
                       " notifications undelivered, the most of any, and the backlogs of all "
                       "subscriptions at the server's limit of " +
                       std::to_string(options_.max_queued_bytes) + " bytes");
    sub->end_ = End::kOverflow;
    sub->Clear();
  }
  sub->cv_.NotifyAll();
  return Erase(at);
}

void Broker::Publish(const std::vector<ChangeEvent>& events) {
  std::vector<std::string> warnings;
  {
    // Held for the whole batch, so two concurrent calls cannot mix their events within a queue.
    util::MutexLock lock(mu_);
    for (auto it = subs_.begin(); it != subs_.end();) {
      // Keeps the subscription alive until its lock is released, even when erased below.
      std::shared_ptr<Subscription> keep = it->second;
      Subscription& sub = *keep;
      size_t next = 0;  // the first event not yet looked at for this subscription
      bool ended = false;
      for (;;) {
        bool added = false;
        bool full = false;
        {
          util::MutexLock sl(sub.mu_);
          if (sub.end_ != End::kOpen) next = events.size();
          for (; next < events.size(); ++next) {
            const ChangeEvent& e = events[next];
            if (!sub.Matches(e)) continue;
            const size_t cost = Cost(e);
            // Streams may lower the total meanwhile, which only makes room. On a full total the
            // loop stops without advancing `next`, so the same event is tried again once a backlog
            // has been dropped.
            if (options_.max_queued_bytes > 0 &&
                queued_bytes_->load() + cost > options_.max_queued_bytes) {
              full = true;
              break;
            }
            if (sub.queue_.size() >= options_.max_queued) {
              const size_t dropped = Cost(sub.queue_.front());
              sub.bytes_ -= dropped;
              queued_bytes_->fetch_sub(dropped);
              sub.queue_.pop_front();
              // One warning when dropping starts, then one per max_queued dropped.
              if (sub.dropped_++ % options_.max_queued == 0) {
                warnings.push_back("subscription " + it->first + ": more than " +
                                   std::to_string(options_.max_queued) +
                                   " notifications undelivered; dropping the oldest");
              }
            }
            sub.queue_.push_back(e);
            sub.bytes_ += cost;
            queued_bytes_->fetch_add(cost);
            added = true;
          }
          // Once there is room again, the next overflow counts as a new one and warns at once.
          if (sub.queue_.size() < options_.max_queued) sub.dropped_ = 0;
        }
        if (added) sub.cv_.NotifyAll();
        if (!full) break;
        // The backlogs are at the limit: the subscription furthest behind (the one holding
        // the most bytes) is ended, then this one goes on where it stopped. A notification
        // that could never fit ends the subscription it is for.
        auto victim = it;
        size_t most = 0;
        for (auto o = subs_.begin(); o != subs_.end(); ++o) {
          // This walk also visits `it`, so sub.mu_ must have been released above or the thread
          // would lock it twice.
          util::MutexLock ol(o->second->mu_);
          if (o->second->bytes_ > most) {
            most = o->second->bytes_;
            victim = o;
          }
        }
        if (victim == it) {
          it = EndOverflowing(it, warnings);
          ended = true;
          break;
        }
        // Erasing from a std::map leaves other iterators valid, so `it` can still be used.
        EndOverflowing(victim, warnings);
      }
      if (!ended) ++it;
    }
  }
  for (const std::string& w : warnings) Warn(w);
}

void Broker::Expire(Clock::time_point now) {
  std::vector<std::pair<std::string, size_t>> expired;
  {
    util::MutexLock lock(mu_);
    for (auto it = subs_.begin(); it != subs_.end();) {
      // Keeps the subscription alive until its lock is released, after the erase below.
      std::shared_ptr<Subscription> keep = it->second;
      Subscription& s = *keep;
      util::MutexLock sl(s.mu_);
      // With a grace of 30000 ms, a subscription is dropped at exactly 30000 ms, not after it.
      if (!s.attached_ && now - s.detachedAt_ >= options_.grace) {
        expired.emplace_back(it->first, s.queue_.size());
        // Nobody is notified, as the current stream has already detached.
        s.end_ = End::kUnsubscribed;
        s.Clear();
        it = Erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [id, n] : expired) {
    if (n > 0) {
      Warn("subscription " + id + " expired without a stream; " + std::to_string(n) +
           " notifications dropped");
    }
  }
}

Broker::Stats Broker::GetStats() {
  Stats st;
  util::MutexLock lock(mu_);
  st.subscriptions = subs_.size();
  // Streams can take events between two steps of this loop, so the sums are not a snapshot of one
  // moment.
  for (auto& [id, sub] : subs_) {
    util::MutexLock sl(sub->mu_);
    if (sub->attached_) ++st.streams;
    st.queued += sub->queue_.size();
    st.queued_bytes += sub->bytes_;
  }
  return st;
}

std::vector<Broker::SubInfo> Broker::List() {
  std::vector<SubInfo> out;
  util::MutexLock lock(mu_);
  out.reserve(subs_.size());
  for (auto& [id, sub] : subs_) {
    util::MutexLock sl(sub->mu_);
    out.push_back({sub->client_, sub->db_, sub->coll_, sub->event_, sub->attached_,
                   sub->queue_.size(), sub->bytes_});
  }
  return out;
}

void Broker::Shutdown() {
  std::map<std::string, std::shared_ptr<Subscription>> subs;
  {
    util::MutexLock lock(mu_);
    // Set in the same locked section as the swap, so no Attach can slip in between and leave an
    // open subscription behind.
    stopped_ = true;
    subs.swap(subs_);
    per_client_.clear();
  }
  for (auto& [id, sub] : subs) {
    {
      util::MutexLock sl(sub->mu_);
      // A stream that detaches after this finds the subscription ended and does not put its unsent
      // events back.
      sub->end_ = End::kShutdown;
      sub->Clear();
    }
    sub->cv_.NotifyAll();
  }
}

}  // namespace quarndb::server
