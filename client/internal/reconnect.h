// Keeps a client's connection moving towards ready while it is down. Not for callers of the
// library.
#ifndef QUARNDB_CLIENT_INTERNAL_RECONNECT_H_
#define QUARNDB_CLIENT_INTERNAL_RECONNECT_H_

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <thread>

namespace quarndb::client::internal {

// The framework makes progress on a connection (a connection attempt completing, its failure,
// the next attempt after the backoff) only while some thread polls it: a call waiting for an
// answer or for the connection, else a background poller that runs every five seconds. A call
// that fails at once while the connection is down polls nothing, so without another poller a
// client that keeps calling a restarted server is told "Connection refused" for up to five
// seconds after the server is back. This class's thread watches the connection's state, which
// polls it, so a reconnection takes the backoff and no more.
//
// Thread-safety: constructed and destroyed by one thread; the destructor stops and joins the
// thread (within about kStep).
class ReconnectPoller {
 public:
  explicit ReconnectPoller(std::shared_ptr<grpc::Channel> channel);
  ~ReconnectPoller();
  ReconnectPoller(const ReconnectPoller&) = delete;
  ReconnectPoller& operator=(const ReconnectPoller&) = delete;

  // The longest single wait of the thread: the delay it adds to a reconnection at most, and to
  // the destruction.
  static constexpr std::chrono::milliseconds kStep{50};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quarndb::client::internal

#endif  // QUARNDB_CLIENT_INTERNAL_RECONNECT_H_
