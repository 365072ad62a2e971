/*
 * Queues change notifications per subscription until a stream fetches them. Publish copies
 * matching events into each queue; a stream calls Attach, then Next repeatedly, and Detach at the
 * end to return what it could not send. A subscription outlives its stream, so a client can
 * reconnect under the same id until Expire drops it. Each Attach raises a generation number, by
 * which an older stream learns that it was replaced. Where both locks are held, the broker's mu_
 * is taken before the subscription's, and warnings are issued after both are released.
 */
#include "server/broker.h"

#include <algorithm>
#include <utility>

namespace quarndb::server {

namespace {
constexpr size_t kBatch = 256;  // notifications a stream takes at a time
}  // namespace

Broker::Broker() : Broker(Options{}) {}
Broker::Broker(Options options) : options_(std::move(options)) {}

void Broker::Warn(const std::string& line) const {
  if (options_.warn) options_.warn(line);
}

// An empty database or collection matches any. The filter fields change on Attach, so the caller
// holds the subscription's mu_.
bool Broker::Subscription::Matches(const ChangeEvent& e) const {
  return (db_.empty() || db_ == e.db) && (coll_.empty() || coll_ == e.coll) &&
         (event_ == EvtAny || event_ == e.op);
}

// Waits for events, an end or the timeout. An empty result with `end` still kOpen means that the
// time ran out and the stream may call again.
std::vector<ChangeEvent> Broker::Subscription::Next(uint64_t gen, std::chrono::milliseconds timeout,
                                                    End& end) {
  const auto deadline = Clock::now() + timeout;
  util::MutexLock lock(mu_);
  while (queue_.empty() && gen_ == gen && end_ == End::kOpen) {
    // Leaving the loop here decides nothing: the state is read again below under the same lock, so
    // an event that arrives right at the deadline is still returned.
    if (!cv_.WaitUntil(lock, deadline)) break;
  }
  // The end of the subscription outranks replacement. A replaced stream gets no events, and the
  // queue stays for its successor.
  end = end_ != End::kOpen ? end_ : gen_ != gen ? End::kReplaced : End::kOpen;
  if (end != End::kOpen) return {};
  // A bounded batch, so that a stream that is replaced hands most of the backlog on.
  const size_t n = std::min(queue_.size(), kBatch);
  std::vector<ChangeEvent> out(std::make_move_iterator(queue_.begin()),
                               std::make_move_iterator(queue_.begin() + static_cast<ptrdiff_t>(n)));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
  return out;
}

Broker::Attachment Broker::Attach(const std::string& sub_id, const std::string& db,
                                  const std::string& coll, int32_t event) {
  std::shared_ptr<Subscription> sub;
  uint64_t gen = 0;
  {
    util::MutexLock lock(mu_);
    // After Shutdown the stream gets a subscription that has already ended and is not in the map,
    // so its first Next returns kShutdown at once.
    if (stopped_) {
      sub = std::make_shared<Subscription>();
      sub->id_ = sub_id;
      util::MutexLock sl(sub->mu_);
      sub->end_ = End::kShutdown;
      return {sub, 0};
    }
    auto& slot = subs_[sub_id];
    if (!slot) {
      slot = std::make_shared<Subscription>();
      slot->id_ = sub_id;
    }
    sub = slot;
    // Still under mu_, so Expire cannot drop the subscription before the stream is attached.
    util::MutexLock sl(sub->mu_);
    // Reattaching replaces the filter but keeps the queue, so events that matched the earlier
    // filter are still delivered.
    sub->db_ = db;
    sub->coll_ = coll;
    sub->event_ = event;
    gen = ++sub->gen_;
    sub->attached_ = true;
  }
  sub->cv_.NotifyAll();  // the stream attached before sees that it was replaced
  return {sub, gen};
}

void Broker::Detach(const Attachment& a, std::vector<ChangeEvent> unsent) {
  Subscription& s = *a.sub;
  size_t lost = 0;
  {
    util::MutexLock sl(s.mu_);
    // A newer stream owns the subscription, or it has ended, so the events cannot go back.
    // attached_ is left alone because it may describe the newer stream.
    if (s.gen_ != a.gen || s.end_ != End::kOpen) {
      lost = unsent.size();
    } else {
      // Unsent events are older than those queued since, so they go in front. If a stream took 1
      // to 3 and sent only 1 while 4 arrived, the queue becomes 2, 3, 4.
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
    // Keeps the subscription alive past the erase, so that a stream blocked in Next can be told
    // below.
    sub = std::move(it->second);
    subs_.erase(it);
  }
  {
    util::MutexLock sl(sub->mu_);
    sub->end_ = End::kUnsubscribed;
    sub->queue_.clear();
  }
  sub->cv_.NotifyAll();
  return true;
}

// mu_ is held throughout, so concurrent calls cannot interleave and each subscription gets their
// events in the same order.
void Broker::Publish(const std::vector<ChangeEvent>& events) {
  std::vector<std::string> warnings;
  {
    util::MutexLock lock(mu_);
    for (auto& [id, sub] : subs_) {
      bool added = false;
      {
        util::MutexLock sl(sub->mu_);
        if (sub->end_ != End::kOpen) continue;
        for (const ChangeEvent& e : events) {
          if (!sub->Matches(e)) continue;
          // A full queue loses its oldest event for each new one. With max_queued at 3 and 1, 2, 3
          // waiting, publishing 4 and 5 leaves 3, 4, 5 and warns once; the next warning comes with
          // the fourth drop.
          if (sub->queue_.size() >= options_.max_queued) {
            sub->queue_.pop_front();
            // One warning when dropping starts, then one per max_queued dropped.
            if (sub->dropped_++ % options_.max_queued == 0) {
              warnings.push_back("subscription " + id + ": more than " +
                                 std::to_string(options_.max_queued) +
                                 " notifications undelivered; dropping the oldest");
            }
          }
          sub->queue_.push_back(e);
          added = true;
        }
        // The count restarts only once a stream has made room, so a queue that stays full does not
        // warn on every call.
        if (sub->queue_.size() < options_.max_queued) sub->dropped_ = 0;
      }
      if (added) sub->cv_.NotifyAll();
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
      // Only subscriptions without a stream age, counted from their last Detach; one that reaches
      // exactly `grace` is dropped.
      if (!s.attached_ && now - s.detachedAt_ >= options_.grace) {
        expired.emplace_back(it->first, s.queue_.size());
        // An old stream may still hold the subscription, and this makes a late Next or Detach see
        // that it has ended.
        s.end_ = End::kUnsubscribed;
        s.queue_.clear();
        it = subs_.erase(it);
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
  for (auto& [id, sub] : subs_) {
    util::MutexLock sl(sub->mu_);
    if (sub->attached_) ++st.streams;
    st.queued += sub->queue_.size();
  }
  return st;
}

void Broker::Shutdown() {
  std::map<std::string, std::shared_ptr<Subscription>> subs;
  {
    util::MutexLock lock(mu_);
    // Set in the same locked section as the swap, so a concurrent Attach either lands in the map
    // that is ended below or sees stopped_.
    stopped_ = true;
    subs.swap(subs_);
  }
  for (auto& [id, sub] : subs) {
    {
      util::MutexLock sl(sub->mu_);
      sub->end_ = End::kShutdown;
    }
    sub->cv_.NotifyAll();
  }
}

}  // namespace quarndb::server
