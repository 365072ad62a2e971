#include "client/internal/stallwatch.h"

#include <algorithm>
#include <string>

#include "client/internal/rpc.h"

namespace quarndb::client::internal {

namespace {

// "10s", "1.5s", "250ms": the bound as the error text shows it.
std::string ShowDuration(std::chrono::nanoseconds d) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms >= 1000) {
    std::string frac = std::to_string(ms % 1000);
    frac.insert(0, 3 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    return std::to_string(ms / 1000) + "." + frac + "s";
  }
  return std::to_string(ms) + "ms";
}

}  // namespace

StallWatch::StallWatch(grpc::ClientContext& ctx, std::chrono::nanoseconds idle,
                       std::chrono::nanoseconds first)
    : ctx_(ctx),
      idle_(idle),
      first_(first.count() > 0 ? first : idle),
      firstDeadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(first_)) {
  if (!enabled()) return;
  thread_ = std::thread([this] { Run(); });
}

StallWatch::~StallWatch() {
  if (!thread_.joinable()) return;
  {
    std::scoped_lock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StallWatch::Arm(Slot slot) {
  if (!enabled()) return;
  const Clock::time_point now = Clock::now();
  bool wake = false;
  {
    std::scoped_lock lock(mu_);
    armed_[slot] = true;
    deadline_[slot] =
        started_ ? now + std::chrono::duration_cast<Clock::duration>(idle_) : firstDeadline_;
    // A thread that sleeps until an earlier deadline needs no wake-up: it finds the later one
    // when it wakes (the common case: each wait pushes the deadline further). One that sleeps
    // without a time, or past this deadline (the start's bound was longer), must be woken.
    wake = deadline_[slot] < sleepUntil_;
  }
  if (wake) cv_.notify_all();
}

void StallWatch::Disarm(Slot slot, bool moved) {
  if (!enabled()) return;
  const Clock::time_point now = Clock::now();
  std::scoped_lock lock(mu_);
  armed_[slot] = false;
  if (!moved) return;
  started_ = true;
  // A message moved: the other side's wait (the reader of a bidirectional stream while the
  // sender makes progress) starts counting again.
  for (int s = 0; s < 2; ++s) {
    if (armed_[s]) deadline_[s] = now + std::chrono::duration_cast<Clock::duration>(idle_);
  }
}

bool StallWatch::Fired() const {
  if (!enabled()) return false;
  std::scoped_lock lock(mu_);
  return fired_;
}

util::Error StallWatch::Error() const {
  bool started = false;
  {
    std::scoped_lock lock(mu_);
    started = started_;
  }
  if (!started) {
    return FromStatus(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                   "no message on the stream within " + ShowDuration(first_) +
                                       " of its start (request time-out)"));
  }
  return FromStatus(grpc::Status(
      grpc::StatusCode::DEADLINE_EXCEEDED,
      "no message moved on the stream for " + ShowDuration(idle_) + " (stream idle time-out)"));
}

void StallWatch::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!armed_[kRead] && !armed_[kWrite]) {
      sleepUntil_ = Clock::time_point::max();
      cv_.wait(lock);
      continue;
    }
    Clock::time_point due = Clock::time_point::max();
    for (int s = 0; s < 2; ++s) {
      if (armed_[s]) due = std::min(due, deadline_[s]);
    }
    if (Clock::now() >= due) {
      fired_ = true;
      ctx_.TryCancel();  // ends the waiting Read, Write or Finish
      return;
    }
    sleepUntil_ = due;
    cv_.wait_until(lock, due);
  }
}

}  // namespace quarndb::client::internal
