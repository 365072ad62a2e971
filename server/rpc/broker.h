// Change notifications of the reference server: subscriptions filtered by database,
// collection and event code, each with its own queue fed by the store's writes in the order
// they were applied. An empty database or collection, and the event code EvtAny, match everything.
//
// A subscription outlives its streams: clients replace their stream now and then, and
// re-subscribe after a failure, with the same identifier. While no stream is attached, the
// subscription keeps collecting for a grace period and hands its backlog to the next stream
// with its identifier; a stream with the identifier of an attached one takes over, and the
// old stream ends after writing what it had already taken. Unsubscribe ends a subscription at
// once; Expire drops those left without a stream past the grace period. A queue holds at most
// max_queued notifications; past that the oldest are dropped, with a warning.
//
// Subscriptions are bounded whether or not a stream is attached: each client (see ClientId in
// server/rpc/limits.h) may have max_per_client of them and the server max_total, those in their
// grace period included; beyond that Attach refuses a new one with RESOURCE_EXHAUSTED. The
// backlogs of all subscriptions together hold at most max_queued_bytes (notifications counted
// by their names and identifier plus a fixed overhead): a subscription whose next notification
// does not fit is ended (its stream with kOverflow), so its client learns that it missed some.
//
// Thread-safety: safe for concurrent use.
#ifndef QUARNDB_SERVER_RPC_BROKER_H_
#define QUARNDB_SERVER_RPC_BROKER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/storage/store.h"
#include <quarndb/util/result.h>
#include <quarndb/util/threadsafety.h>

namespace quarndb::server {

class Broker {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::milliseconds grace{30000};        // how long a subscription waits for a stream
    size_t max_queued = 100000;                    // notifications kept per subscription
    size_t max_per_client = 1000;                  // subscriptions per client, 0: no limit
    size_t max_total = 10000;                      // subscriptions in all, 0: no limit
    size_t max_queued_bytes = 64 << 20;            // bytes of all backlogs, 0: no limit
    std::function<void(const std::string&)> warn;  // where warnings go; none: dropped
  };

  // Why a stream ended.
  enum class End { kOpen, kReplaced, kUnsubscribed, kShutdown, kOverflow };

  class Subscription;

  // A stream's hold on its subscription.
  struct Attachment {
    std::shared_ptr<Subscription> sub;
    uint64_t gen = 0;  // which stream of the subscription this is
  };

  class Subscription {
   public:
    // Waits up to `timeout` for notifications for the stream `gen` and moves out those queued
    // (possibly none). `end` is set when the stream must end.
    std::vector<ChangeEvent> Next(uint64_t gen, std::chrono::milliseconds timeout, End& end);

   private:
    friend class Broker;
    bool Matches(const ChangeEvent& e) const QUARNDB_REQUIRES(mu_);
    // Empties the queue, giving its bytes back to the broker's total.
    void Clear() QUARNDB_REQUIRES(mu_);
    std::string id_;      // set before the subscription is shared
    std::string client_;  // the client that made it; set before it is shared
    std::shared_ptr<std::atomic<size_t>> total_;  // the broker's queued bytes; set before shared
    util::Mutex mu_;
    util::CondVar cv_;  // signalled when the queue grows, the stream is replaced or ends
    std::string db_ QUARNDB_GUARDED_BY(mu_), coll_ QUARNDB_GUARDED_BY(mu_);
    int32_t event_ QUARNDB_GUARDED_BY(mu_) = EvtAny;
    std::deque<ChangeEvent> queue_ QUARNDB_GUARDED_BY(mu_);
    uint64_t gen_ QUARNDB_GUARDED_BY(mu_) = 0;  // the attached stream
    bool attached_ QUARNDB_GUARDED_BY(mu_) = false;
    Clock::time_point detachedAt_ QUARNDB_GUARDED_BY(mu_);
    uint64_t dropped_ QUARNDB_GUARDED_BY(mu_) = 0;  // dropped since the last warning
    size_t bytes_ QUARNDB_GUARDED_BY(mu_) = 0;      // bytes of the notifications in queue_
    End end_ QUARNDB_GUARDED_BY(mu_) = End::kOpen;
  };

  struct Stats {
    size_t subscriptions = 0;  // alive, with or without a stream
    size_t streams = 0;        // subscriptions with a stream attached
    size_t queued = 0;         // notifications waiting in all queues
    size_t queued_bytes = 0;   // their bytes as the limit counts them
  };

  Broker();
  explicit Broker(Options options);

  // Attaches a new stream to subscription `sub_id`, making it for `client` when needed (the
  // filter is the one given last). A stream attached before ends with kReplaced. Errors:
  // RESOURCE_EXHAUSTED when a new subscription would pass max_per_client or max_total.
  [[nodiscard]] util::Result<Attachment> Attach(const std::string& sub_id, const std::string& db,
                                                const std::string& coll, int32_t event,
                                                const std::string& client = {});
  // The stream `a` ended; `unsent` are notifications it took but could not write. They go back
  // to the front of the queue unless another stream has taken over (then they are dropped).
  void Detach(const Attachment& a, std::vector<ChangeEvent> unsent);
  // Ends subscription `sub_id` and drops its backlog; returns whether it existed.
  bool Unsubscribe(const std::string& sub_id);
  // Queues `events` for every matching subscription.
  void Publish(const std::vector<ChangeEvent>& events);
  // Drops subscriptions that have had no stream for longer than the grace period.
  void Expire(Clock::time_point now = Clock::now());
  Stats GetStats();

  // One subscription as the console shows it: no identifier, which would let its reader take
  // over the stream.
  struct SubInfo {
    std::string client, db, coll;  // empty db or coll: every one
    int32_t event = EvtAny;
    bool attached = false;  // a stream is attached
    size_t queued = 0;      // notifications waiting
    size_t queued_bytes = 0;
  };
  // Every subscription alive now, in identifier order.
  std::vector<SubInfo> List();
  // Ends every stream and subscription; later ones end at once.
  void Shutdown();

 private:
  void Warn(const std::string& line) const;
  using SubMap = std::map<std::string, std::shared_ptr<Subscription>>;
  // Removes the subscription at `it` from subs_ and its client's count; returns the next.
  SubMap::iterator Erase(SubMap::iterator it) QUARNDB_REQUIRES(mu_);
  // Ends the subscription at `at`, whose backlog is in the way of max_queued_bytes: its stream
  // ends with kOverflow, its backlog is dropped and a warning added to `warnings`. Returns the
  // next entry of subs_.
  SubMap::iterator EndOverflowing(SubMap::iterator at, std::vector<std::string>& warnings)
      QUARNDB_REQUIRES(mu_);

  const Options options_;
  util::Mutex mu_;  // taken before any Subscription::mu_
  SubMap subs_ QUARNDB_GUARDED_BY(mu_);
  std::map<std::string, size_t> per_client_ QUARNDB_GUARDED_BY(mu_);  // subscriptions, > 0
  // Bytes of every queue; lowered by streams as they take notifications, without mu_.
  const std::shared_ptr<std::atomic<size_t>> queued_bytes_ =
      std::make_shared<std::atomic<size_t>>(0);
  bool stopped_ QUARNDB_GUARDED_BY(mu_) = false;
};

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_RPC_BROKER_H_
