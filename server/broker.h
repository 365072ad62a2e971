// Change notifications of the reference server: subscriptions filtered by database,
// collection and event code, each with its own queue fed by the store's writes. An empty
// database or collection, and the event code 0, match everything. A new subscription with the
// identifier of an open one ends the old one; a subscriber that falls more than kMaxQueued
// events behind is ended too (its client subscribes again).
//
// Thread-safety: safe for concurrent use.
#ifndef QUARNDB_SERVER_BROKER_H_
#define QUARNDB_SERVER_BROKER_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/store.h"

namespace quarndb::server {

class Broker {
 public:
  static constexpr size_t kMaxQueued = 100000;

  // Why a subscription ended.
  enum class End { kOpen, kReplaced, kUnsubscribed, kOverflow, kShutdown };

  class Subscription {
   public:
    // Waits up to `timeout` for events; returns those queued (possibly none) and moves them
    // out of the queue. `end` is set when the subscription has ended.
    std::vector<ChangeEvent> Next(std::chrono::milliseconds timeout, End& end);
    const std::string& id() const { return id_; }

   private:
    friend class Broker;
    bool Matches(const ChangeEvent& e) const;
    std::string id_, db_, coll_;
    int event_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ChangeEvent> queue_;  // GUARDED_BY(mu_)
    End end_ = End::kOpen;           // GUARDED_BY(mu_)
    void Close(End why);
  };

  // Opens a subscription; ends an open one with the same identifier.
  std::shared_ptr<Subscription> Subscribe(const std::string& sub_id, const std::string& db,
                                          const std::string& coll, int event);
  // Forgets `sub` (called by its stream when it ends).
  void Remove(const std::shared_ptr<Subscription>& sub);
  // Ends the subscription `sub_id`; returns whether one was open.
  bool Unsubscribe(const std::string& sub_id);
  // Queues `events` for every matching subscription.
  void Publish(const std::vector<ChangeEvent>& events);
  // Ends every subscription; later ones end at once.
  void Shutdown();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Subscription>> subs_;  // GUARDED_BY(mu_)
  bool stopped_ = false;                                       // GUARDED_BY(mu_)
};

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_BROKER_H_
