/// @file
/// A watcher delivers the server's change notifications for one collection as a queue of
/// Notification records. It runs a receive task of its own that subscribes through the
/// notification service, turns every message into a record and puts it into the queue (up to
/// 4096 records; when the caller does not keep up, the task waits and the stream's flow control
/// slows the server down). The task re-subscribes by itself after any failure, pausing one
/// second, and replaces its stream every NotChanSize()+1 iterations, until the watcher is
/// stopped, its client is closed or destroyed, or its context ends.
///
/// The queue is closed when the watcher is stopped, unwatched, its client closed or destroyed,
/// or its context ends: every reader waiting on it wakes at once, gets the records still
/// queued, and then nothing (Pop and PopFor return an empty optional), so a read loop ends by
/// itself. A quiet queue does not tell a quiet collection from a broken connection; a
/// WatchStatusFunc given at the start does (see StreamStatus).
///
/// @code{.cpp}
///   util::Result<client::WatchResult> w = cli->Watch(EvtAny, "shop", "fruit");
///   while (std::optional<Notification> n = w->notifications->Pop()) Handle(*n);
///   // here the watcher has ended (Unwatch from another thread, or Close)
/// @endcode
///
/// Thread-safety: safe for concurrent use; the queue has one writer (the task) and any number
/// of readers, who are given only its reading side.
#ifndef QUARNDB_CLIENT_CLIENTWATCHER_H_
#define QUARNDB_CLIENT_CLIENTWATCHER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <quarndb/notification.h>
#include <quarndb/util/context.h>
#include <quarndb/util/error.h>
#include <quarndb/util/queue.h>
#include <quarndb/util/result.h>

namespace quarndb::client {

class Client;

/// A change in the state of a watcher's subscription stream.
struct StreamStatus {
  /// The two changes a stream goes through.
  enum class Kind {
    /// The stream ended while the watcher was running (the server went away, refused the
    /// subscription, or the connection broke). The task goes on re-subscribing once a second;
    /// nothing more is reported until a stream works again, however many attempts fail.
    kBroken,
    /// After a break, a new stream is open on a ready connection and has stayed open for a
    /// second (or delivered a notification first): notifications flow again. Changes made
    /// while no stream was open may be lost.
    kResumed,
  };
  /// Which change this is.
  Kind kind = Kind::kBroken;
  /// kBroken: why the stream ended, an RPC status error (for example Unavailable).
  util::Error err;
  /// kResumed: how long the watcher had no stream, from the break to the opening of the stream
  /// that works.
  std::chrono::nanoseconds down{0};
};

/// Receives a watcher's stream status changes, which alternate: kBroken, kResumed, kBroken, ...
/// (the first stream is not reported; a first subscription that fails is a kBroken). Calls come
/// one at a time, from the watcher's task or a gRPC thread, and none after the task has ended
/// (Stop and Unwatch, Close and destruction of the client or of the watcher wait for that). A
/// call must return promptly and must not stop or unwatch the watcher nor close its client:
/// let it record the change or wake a thread of the caller's instead. Must not throw.
using WatchStatusFunc = std::function<void(const StreamStatus&)>;

/// A running watcher: the queue its task fills and the way to stop it.
class Watcher {
 public:
  virtual ~Watcher() = default;

  /// The notification queue, its reading side.
  virtual std::shared_ptr<NotificationQueue> NotChan() = 0;

  /// Stops the watcher: its task ends promptly, also when it waits for a notification, for room
  /// in a full queue (the record in hand is then dropped) or in its pause, and its current
  /// stream is cancelled. The queue is closed: records already queued stay readable, then
  /// readers get nothing. Calling it again does nothing.
  virtual void Stop() = 0;
};

/// What NewWatcher returns.
struct NewWatcherResult {
  std::string subID;                           ///< the subscription identifier, 27 characters
  std::shared_ptr<Watcher> watcher;            ///< the running watcher
  std::shared_ptr<NotificationQueue> notChan;  ///< its notification queue, to read
};

/// Creates and starts a watcher of changes to `coll` in `db` for event code `evt` (passed to
/// the server unchanged), without registering it in the client's watcher table. It ends when
/// stopped, when `ctx` ends, or when `client` is closed or destroyed; destroying the watcher
/// stops it and waits for its task. Nothing is sent before the task starts. Fails only when the
/// system's random source cannot make the subscription identifier or `client` was not made by
/// NewClient. `onStatus`, when not empty, is told when the stream breaks and resumes.
[[nodiscard]] util::Result<NewWatcherResult> NewWatcher(std::shared_ptr<const util::Context> ctx,
                                                        const std::shared_ptr<Client>& client,
                                                        int32_t evt, std::string db,
                                                        std::string coll,
                                                        WatchStatusFunc onStatus = {});

}  // namespace quarndb::client

#endif  // QUARNDB_CLIENT_CLIENTWATCHER_H_
