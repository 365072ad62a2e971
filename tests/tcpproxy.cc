/*
 * Relays bytes between loopback clients and a target port while applying the faults a test has
 * set. The constructor opens the listening socket and starts the accept thread, which pairs each
 * client with a new connection to the target and gives the pair to a Pump thread. Pumps reread the
 * fault settings from atomics on each pass, so changes reach open connections. At the end one
 * eventfd wakes all threads; they are joined first and the sockets closed afterwards.
 */
#include "tests/tcpproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace quarndb::testing {

namespace {

constexpr size_t kBufferLimit = 64 << 10;  // bytes held per direction before reading pauses

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes `fd` with a reset instead of an orderly close.
void Reset(int fd) {
  // Lingering for zero seconds makes the next close() send a reset and drop unsent data. This only
  // sets the option, so the caller must still close `fd`.
  linger l{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

// Shared by `conns_` and its pump. The entry in `conns_` stays until the proxy is destroyed, which
// keeps a stalled connection's sockets open after its pump has ended.
struct TcpProxy::Conn {
  int client = -1;
  int server = -1;
  std::atomic<bool> stalled{false};
  ~Conn() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

TcpProxy::TcpProxy(int target, int port) : target_(target) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || stopFd_ < 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Set before the thread starts, because AcceptLoop polls it. On the failure paths above it stays
  // -1 and started() is false.
  listenFd_ = fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpProxy::~TcpProxy() {
  if (stopFd_ >= 0) {
    // Nobody reads the eventfd, so it stays readable and this one write wakes the acceptor and
    // every pump.
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  // The acceptor goes first: it is the one adding to `pumps_`, so after this the list is final.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::scoped_lock lock(mu_);
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
  {
    std::scoped_lock lock(mu_);
    conns_.clear();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

void TcpProxy::StallNow() {
  std::scoped_lock lock(mu_);
  for (const auto& c : conns_) c->stalled.store(true);
}

void TcpProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int cfd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->client = cfd;
    c->server = Connect(target_);
    if (c->server < 0) continue;  // the client sees its connection closed
    const int one = 1;
    (void)::setsockopt(c->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)::setsockopt(c->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted only once the target has accepted, so a client dropped above is not included.
    accepted_.fetch_add(1);
    std::scoped_lock lock(mu_);
    conns_.push_back(c);
    pumps_.emplace_back([this, c] { Pump(c); });
  }
}

void TcpProxy::Pump(const std::shared_ptr<Conn>& c) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::string up, down;  // client to server, server to client
  int64_t fromServer = 0;
  char buf[16384];
  // When one side goes, the other sees its connection end too (the sockets close with the proxy).
  struct Hangup {
    Conn& c;
    ~Hangup() {
      if (c.stalled.load()) return;
      if (c.client >= 0) ::shutdown(c.client, SHUT_RDWR);
      if (c.server >= 0) ::shutdown(c.server, SHUT_RDWR);
    }
  } hangup{*c};
  for (;;) {
    const int64_t stallAt = stallAfter_.load();
    if (stallAt >= 0 && fromServer >= stallAt) c->stalled.store(true);
    const int64_t cutAt = cutAfter_.load();
    // Waiting for `down` to empty hands the client's socket all bytes up to the threshold before
    // the reset.
    if (cutAt >= 0 && fromServer >= cutAt && down.empty()) {
      Reset(c->client);
      Reset(c->server);
      ::close(c->client);
      ::close(c->server);
      // With -1 neither Hangup nor ~Conn touches these numbers, which the system may already have
      // reused for other descriptors.
      c->client = c->server = -1;
      return;
    }
    const bool stalled = c->stalled.load();
    // How much may be read from the server now: the throttle's allowance and the thresholds.
    int64_t allowance = static_cast<int64_t>(sizeof buf);
    if (const int64_t rate = rate_.load(); rate > 0) {
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      // At 1000 bytes per second, 2.5 s after the start and with 2000 bytes read, 500 more may be
      // read. At zero or below, reading from the server waits.
      allowance = std::min<int64_t>(allowance, static_cast<int64_t>(secs * rate) - fromServer);
    }
    if (stallAt >= 0) allowance = std::min(allowance, stallAt - fromServer);
    // Reads stop exactly at a threshold: with a cut at 1000 and 900 read, at most 100 are taken.
    if (cutAt >= 0) allowance = std::min(allowance, cutAt - fromServer);

    pollfd fds[3] = {{c->client, 0, 0}, {c->server, 0, 0}, {stopFd_, POLLIN, 0}};
    if (!stalled) {
      if (up.size() < kBufferLimit) fds[0].events |= POLLIN;
      if (!down.empty()) fds[0].events |= POLLOUT;
      if (down.size() < kBufferLimit && allowance > 0) fds[1].events |= POLLIN;
      if (!up.empty()) fds[1].events |= POLLOUT;
    }
    // The 10 ms time-out lets the loop notice new fault settings and a grown allowance when no
    // socket has an event.
    if (::poll(fds, 3, 10) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) {
      c->stalled.store(true);  // the proxy stops: leave the sockets to the destructor as they are
      return;
    }
    if (stalled) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(c->client, buf, sizeof buf);
      if (n <= 0) return;  // the client went: the destructor closes both sides
      up.append(buf, static_cast<size_t>(n));
    }
    // A hangup is reported even when POLLIN was not asked for. Without the allowance check a read
    // of 0 bytes would return 0 and look like the server's end.
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && allowance > 0) {
      const ssize_t n = ::read(c->server, buf, static_cast<size_t>(allowance));
      if (n <= 0) return;
      down.append(buf, static_cast<size_t>(n));
      fromServer += n;
      forwarded_.fetch_add(n);
    }
    if ((fds[0].revents & POLLOUT) && !down.empty()) {
      // One thread serves both directions, so a send must not block. What the socket does not take
      // stays in `down` for a later pass.
      const ssize_t n = ::send(c->client, down.data(), down.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      if (n > 0) down.erase(0, static_cast<size_t>(n));
    }
    if ((fds[1].revents & POLLOUT) && !up.empty()) {
      const ssize_t n = ::send(c->server, up.data(), up.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      if (n > 0) up.erase(0, static_cast<size_t>(n));
    }
  }
}

}  // namespace quarndb::testing
