#include "server/broker.h"

namespace quarndb::server {

bool Broker::Subscription::Matches(const ChangeEvent& e) const {
  return (db_.empty() || db_ == e.db) && (coll_.empty() || coll_ == e.coll) &&
         (event_ == 0 || event_ == e.op);
}

void Broker::Subscription::Close(End why) {
  {
    std::scoped_lock lock(mu_);
    if (end_ == End::kOpen) end_ = why;
  }
  cv_.notify_all();
}

std::vector<ChangeEvent> Broker::Subscription::Next(std::chrono::milliseconds timeout, End& end) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return !queue_.empty() || end_ != End::kOpen; });
  std::vector<ChangeEvent> out(std::make_move_iterator(queue_.begin()),
                               std::make_move_iterator(queue_.end()));
  queue_.clear();
  end = end_;
  return out;
}

std::shared_ptr<Broker::Subscription> Broker::Subscribe(const std::string& sub_id,
                                                        const std::string& db,
                                                        const std::string& coll, int event) {
  auto sub = std::make_shared<Subscription>();
  sub->id_ = sub_id;
  sub->db_ = db;
  sub->coll_ = coll;
  sub->event_ = event;
  std::shared_ptr<Subscription> old;
  {
    std::scoped_lock lock(mu_);
    if (stopped_) {
      sub->end_ = End::kShutdown;
      return sub;
    }
    auto [it, inserted] = subs_.try_emplace(sub_id, sub);
    if (!inserted) {
      old = std::move(it->second);
      it->second = sub;
    }
  }
  if (old) old->Close(End::kReplaced);
  return sub;
}

void Broker::Remove(const std::shared_ptr<Subscription>& sub) {
  std::scoped_lock lock(mu_);
  auto it = subs_.find(sub->id_);
  if (it != subs_.end() && it->second == sub) subs_.erase(it);
}

bool Broker::Unsubscribe(const std::string& sub_id) {
  std::shared_ptr<Subscription> sub;
  {
    std::scoped_lock lock(mu_);
    auto it = subs_.find(sub_id);
    if (it == subs_.end()) return false;
    sub = std::move(it->second);
    subs_.erase(it);
  }
  sub->Close(End::kUnsubscribed);
  return true;
}

void Broker::Publish(const std::vector<ChangeEvent>& events) {
  std::scoped_lock lock(mu_);
  for (auto& [id, sub] : subs_) {
    bool added = false;
    bool overflow = false;
    {
      std::scoped_lock sl(sub->mu_);
      if (sub->end_ != End::kOpen) continue;
      for (const ChangeEvent& e : events) {
        if (!sub->Matches(e)) continue;
        if (sub->queue_.size() >= kMaxQueued) {
          overflow = true;
          break;
        }
        sub->queue_.push_back(e);
        added = true;
      }
    }
    if (overflow) {
      sub->Close(End::kOverflow);
    } else if (added) {
      sub->cv_.notify_all();
    }
  }
}

void Broker::Shutdown() {
  std::map<std::string, std::shared_ptr<Subscription>> subs;
  {
    std::scoped_lock lock(mu_);
    stopped_ = true;
    subs.swap(subs_);
  }
  for (auto& [id, sub] : subs) sub->Close(End::kShutdown);
}

}  // namespace quarndb::server
