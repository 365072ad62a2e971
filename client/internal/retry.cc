#include "client/internal/retry.h"

#include <algorithm>
#include <random>
#include <thread>

#include <quarndb/util/json.h>

namespace quarndb::client::internal {

bool NamesItsID(std::string_view doc) {
  const util::PathResult id = util::JSONGet(doc, "_id");
  switch (id.kind) {
    case util::JSONKind::kString:
      return !id.str.empty();
    case util::JSONKind::kNumber:
    case util::JSONKind::kTrue:
    case util::JSONKind::kFalse:
      return true;
    default:
      return false;
  }
}

RetryPacer::RetryPacer(const RetryPolicy* policy, std::optional<Clock::time_point> deadline)
    : policy_(policy), deadline_(deadline) {
  if (policy_ != nullptr) cap_ = std::max(policy_->initialBackoff, std::chrono::nanoseconds(1));
}

bool RetryPacer::Next(const util::Error& err) {
  if (!err || util::StatusCode(err) != util::kUnavailable || policy_ == nullptr) return false;
  if (attempts_ >= std::min(policy_->maxAttempts, 5)) return false;
  ++attempts_;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> pick(0, cap_.count());
  const std::chrono::nanoseconds wait(pick(rng));
  const double grown = static_cast<double>(cap_.count()) * std::max(policy_->multiplier, 1.0);
  const std::chrono::nanoseconds ceiling = std::max(policy_->maxBackoff, policy_->initialBackoff);
  cap_ = grown >= static_cast<double>(ceiling.count())
             ? ceiling
             : std::chrono::nanoseconds(static_cast<int64_t>(grown));
  if (deadline_ && Clock::now() + wait >= *deadline_) return false;
  std::this_thread::sleep_for(wait);
  return true;
}

}  // namespace quarndb::client::internal
