// The stall bound of a streaming call: a watchdog thread that cancels the call when it waits
// longer than allowed for one message to move, however long the whole call runs. Not for
// callers of the library.
#ifndef QUARNDB_CLIENT_INTERNAL_STALLWATCH_H_
#define QUARNDB_CLIENT_INTERNAL_STALLWATCH_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <quarndb/util/error.h>

namespace quarndb::client::internal {

// Watches one call. The caller arms the watch around every wait for the network (a Read, a
// Write, Finish) and disarms it when the wait ends; when an armed wait outlasts its bound, the
// watch cancels the call with ClientContext::TryCancel, which ends the wait at once, and
// remembers that it did (Fired). Time spent between waits (writing a received chunk to disk,
// reading the next block of a file) never counts.
//
// A watch with a bound of zero or less does nothing and starts no thread. The watch must be
// destroyed before the ClientContext it watches; its destructor stops and joins the thread.
//
// Thread-safety: Arm and Disarm may be called from several threads (the sender and the reader
// of a bidirectional stream); each keeps its own bound (see Slot).
class StallWatch {
 public:
  // Which side of the call waits: a bidirectional stream waits on both at once.
  enum Slot { kRead = 0, kWrite = 1 };

  // `idle`: the longest wait for one message. `first`: the longest wait from now until the
  // first message moves (the call's start keeps the handle's deadline rule); zero or less: the
  // same as `idle`.
  StallWatch(grpc::ClientContext& ctx, std::chrono::nanoseconds idle,
             std::chrono::nanoseconds first = {});
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  bool enabled() const { return idle_.count() > 0; }

  // A wait on `slot` begins: it may last the idle bound (or, until a first message has moved,
  // what is left of the bound of the start).
  void Arm(Slot slot = kRead);
  // The wait on `slot` ended; `moved`: a message moved (the Read or Write succeeded), which ends
  // the start's bound and gives a wait still armed on the other slot its whole idle bound again.
  void Disarm(Slot slot, bool moved);

  // Whether the watch cancelled the call. A call whose status is OK ended on its own before the
  // cancel could take effect (the bound passed between the last message and Disarm): it
  // succeeded, so callers ask Fired only of a call that failed.
  bool Fired() const;

  // The error of a call the watch cancelled: DEADLINE_EXCEEDED, naming the bound that passed
  // (the start's before the first message, else the idle bound).
  util::Error Error() const;

 private:
  using Clock = std::chrono::steady_clock;
  void Run();

  grpc::ClientContext& ctx_;
  const std::chrono::nanoseconds idle_;
  const std::chrono::nanoseconds first_;  // the bound of the start
  const Clock::time_point firstDeadline_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;               // GUARDED_BY(mu_)
  bool fired_ = false;              // GUARDED_BY(mu_)
  bool started_ = false;            // GUARDED_BY(mu_): a message has moved
  bool armed_[2] = {false, false};  // GUARDED_BY(mu_)
  Clock::time_point deadline_[2];   // GUARDED_BY(mu_)
  // GUARDED_BY(mu_): when the thread wakes by itself; max while it waits without a time.
  Clock::time_point sleepUntil_ = Clock::time_point::min();
  std::thread thread_;  // started last, joined by the destructor
};

}  // namespace quarndb::client::internal

#endif  // QUARNDB_CLIENT_INTERNAL_STALLWATCH_H_
