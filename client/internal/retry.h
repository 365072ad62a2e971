// Repetition of stores that are safe to repeat. The channel's service configuration repeats the
// methods whose every call is safe (reads, deletes by identifier); a store is safe only when
// its request names the document, which the service configuration cannot tell, so the store
// repeats itself here, with the same policy and the same backoff. Not for callers of the library.
#ifndef QUARNDB_CLIENT_INTERNAL_RETRY_H_
#define QUARNDB_CLIENT_INTERNAL_RETRY_H_

#include <chrono>
#include <optional>
#include <string_view>
#include <type_traits>

#include "client/internal/rpc.h"
#include <quarndb/client/clientoptions.h>
#include <quarndb/util/error.h>
#include <quarndb/util/result.h>

namespace quarndb::client::internal {

// Whether storing the JSON object `doc` twice leaves what storing it once does: it names its
// `_id` (a non-empty text, a number or a boolean), so the server does not name it.
bool NamesItsID(std::string_view doc);

// Paces the attempts of one call: after attempt n, Next waits a random time between zero and
// min(initialBackoff * multiplier^(n-1), maxBackoff), as the framework's own retries do.
class RetryPacer {
 public:
  using Clock = std::chrono::system_clock;
  // `policy` null: no attempt after the first. `deadline`: the call's, when it has one.
  RetryPacer(const RetryPolicy* policy, std::optional<Clock::time_point> deadline);

  // Whether a call that failed with `err` may be sent again: it failed with UNAVAILABLE, the
  // policy allows another attempt, and the wait before it ends before the deadline. Waits that
  // time when it returns true.
  bool Next(const util::Error& err);

 private:
  const RetryPolicy* policy_;
  std::optional<Clock::time_point> deadline_;
  int attempts_ = 1;
  std::chrono::nanoseconds cap_{0};
};

// Runs `attempt` (one call) and repeats it as `pacer` allows. `attempt` returns util::Error or a
// util::Result.
template <typename F>
auto Repeat(RetryPacer& pacer, F attempt) -> decltype(attempt()) {
  for (;;) {
    auto r = attempt();
    util::Error err;
    if constexpr (std::is_same_v<decltype(r), util::Error>) {
      err = r;
    } else {
      if (!r.ok()) err = r.error();
    }
    if (!pacer.Next(err)) return r;
  }
}

// A call whose reply is gathered whole before it is returned (Find, GetMany), so it may be
// repeated even after part of a reply arrived. `attempt(timeout)` makes one call under the
// deadline rule with the time-out it is given: the first attempt gets `timeout`, each repeat
// (under `policy`, null: never) what is left of the first attempt's deadline.
template <typename F>
auto RepeatWithinTimeout(const RetryPolicy* policy, std::chrono::nanoseconds timeout, F attempt)
    -> decltype(attempt(timeout)) {
  using Clock = RetryPacer::Clock;
  std::optional<Clock::time_point> deadline;
  if (timeout.count() > 0) deadline = Clock::now() + timeout;
  RetryPacer pacer(policy, deadline);
  bool first = true;
  return Repeat(pacer, [&]() -> decltype(attempt(timeout)) {
    if (first || !deadline) {
      first = false;
      return attempt(timeout);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return DeadlineExceeded();
    return attempt(left);
  });
}

// One unary call made by `call` (which sends it on the context it is given), under the deadline
// rule with `timeout` and repeated under `policy` (null: never) within that one deadline.
template <typename Call>
util::Error RepeatUnary(const RetryPolicy* policy, std::chrono::nanoseconds timeout, Call call) {
  std::optional<RetryPacer::Clock::time_point> deadline;
  {
    grpc::ClientContext probe;
    ApplyTimeout(probe, timeout);
    if (probe.deadline() != RetryPacer::Clock::time_point::max()) deadline = probe.deadline();
  }
  RetryPacer pacer(policy, deadline);
  return Repeat(pacer, [&] {
    grpc::ClientContext ctx;
    if (deadline) ctx.set_deadline(*deadline);
    return FromStatus(call(ctx));
  });
}

}  // namespace quarndb::client::internal

#endif  // QUARNDB_CLIENT_INTERNAL_RETRY_H_
