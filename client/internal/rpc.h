// Helpers shared by the client's operations: the per-request deadline rule and the conversion
// of gRPC statuses into errors. Not for callers of the library.
#ifndef QUARNDB_CLIENT_INTERNAL_RPC_H_
#define QUARNDB_CLIENT_INTERNAL_RPC_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>

#include <quarndb/util/error.h>

namespace quarndb::client::internal {

// Puts the deadline "now + timeout" on `ctx` when `timeout` is greater than zero; a time-out of
// zero or less leaves the call without deadline. A time-out beyond the clock's range saturates
// to the farthest deadline (never wraps into the past). Called once, at the start of the
// operation, so the deadline covers every message of a stream.
inline void ApplyTimeout(grpc::ClientContext& ctx, std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return;
  using Clock = std::chrono::system_clock;
  const Clock::time_point now = Clock::now();
  const Clock::time_point last = Clock::time_point::max();
  if (timeout >= std::chrono::duration_cast<std::chrono::nanoseconds>(last - now)) {
    ctx.set_deadline(last);  // the framework reads the largest time point as "no deadline"
  } else {
    ctx.set_deadline(now + std::chrono::duration_cast<Clock::duration>(timeout));
  }
}

// Applies the earlier of two time-outs (each ignored when not greater than zero).
inline void ApplyTimeouts(grpc::ClientContext& ctx, std::chrono::nanoseconds a,
                          std::chrono::nanoseconds b) {
  if (a.count() <= 0 || (b.count() > 0 && b < a)) a = b;
  ApplyTimeout(ctx, a);
}

// Puts the deadline of a streaming call on `ctx`: the whole-call deadline of `timeout` when the
// call has no stall bound (`idle` zero or less); none otherwise, since a StallWatch then bounds
// the start by `timeout` and every later wait by `idle`.
inline void ApplyStreamTimeout(grpc::ClientContext& ctx, std::chrono::nanoseconds timeout,
                               std::chrono::nanoseconds idle) {
  if (idle.count() <= 0) ApplyTimeout(ctx, timeout);
}

// The name of a gRPC status code as it appears in error texts ("Unavailable", ...).
const char* CodeName(grpc::StatusCode code);

// A status error carrying the code and message of `status` unchanged; null for OK. The text
// reads "rpc error: code = <Name> desc = <message>".
util::Error FromStatus(const grpc::Status& status);

// The error of an operation whose deadline passed while it waited between messages, worded as
// the framework's own DEADLINE_EXCEEDED.
util::Error DeadlineExceeded();

}  // namespace quarndb::client::internal

#endif  // QUARNDB_CLIENT_INTERNAL_RPC_H_
