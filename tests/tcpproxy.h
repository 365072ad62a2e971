// A TCP proxy for tests: listens on 127.0.0.1 and forwards every connection to a target port,
// with faults a real network has. It can throttle what the server sends, cut a connection
// (reset) after a number of bytes from the server, and stall one (stop forwarding in both
// directions while both sockets stay open, as a dropped NAT entry or a host without power
// would). Faults apply per connection; connections made after a stall forward normally unless a
// byte threshold applies to them too.
//
// Thread-safety: every member may be called from any thread; the destructor stops and joins
// the proxy's threads and closes every socket.
#ifndef QUARNDB_TESTS_TCPPROXY_H_
#define QUARNDB_TESTS_TCPPROXY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarndb::testing {

class TcpProxy {
 public:
  // Forwards to 127.0.0.1:`target`, listening on 127.0.0.1:`port` (0: a free one).
  explicit TcpProxy(int target, int port = 0);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  bool started() const { return listenFd_ >= 0; }
  int port() const { return port_; }
  std::string url() const { return "quarndb://127.0.0.1:" + std::to_string(port_); }

  // Limits what the server sends to `bytesPerSecond` on each connection; 0: no limit.
  void Throttle(int64_t bytesPerSecond) { rate_.store(bytesPerSecond); }
  // Resets a connection (both sides) once it has forwarded `bytes` from the server; -1: never.
  void CutAfter(int64_t bytes) { cutAfter_.store(bytes); }
  // Stops forwarding on a connection once it has forwarded `bytes` from the server; -1: never.
  void StallAfter(int64_t bytes) { stallAfter_.store(bytes); }
  // Stops forwarding on every connection open now; later connections are not affected.
  void StallNow();
  // Bytes forwarded from the server on all connections so far.
  int64_t Forwarded() const { return forwarded_.load(); }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  struct Conn;
  void AcceptLoop();
  void Pump(const std::shared_ptr<Conn>& c);

  const int target_;
  int listenFd_ = -1;
  int port_ = 0;
  int stopFd_ = -1;  // an eventfd: readable once the proxy stops
  std::atomic<int64_t> rate_{0};
  std::atomic<int64_t> cutAfter_{-1};
  std::atomic<int64_t> stallAfter_{-1};
  std::atomic<int64_t> forwarded_{0};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;  // GUARDED_BY(mu_)
  std::vector<std::thread> pumps_;            // GUARDED_BY(mu_)
  std::thread acceptor_;
};

}  // namespace quarndb::testing

#endif  // QUARNDB_TESTS_TCPPROXY_H_
