// The quarndb-server binary as a child process on a data directory and a fixed port of its own,
// killed and started again by tests of restarts (and by the restart figures' program).
#ifndef QUARNDB_TESTS_SERVERPROCESS_H_
#define QUARNDB_TESTS_SERVERPROCESS_H_

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/certs.h"

extern char** environ;

namespace quarndb::testing {

// A port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether something accepts connections on 127.0.0.1:`port`.
inline bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The quarndb-server binary on a data directory and a fixed port, which a test kills and starts
// again. The destructor kills it.
class ServerProcess {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ServerProcess(std::string bin) : bin_(std::move(bin)), port_(FreePort()) {}
  ~ServerProcess() { Kill(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  std::string url() const { return "quarndb://127.0.0.1:" + std::to_string(port_); }

  // Starts the server and returns the moment it accepted a connection; nullopt when it did not
  // within 20 s.
  std::optional<Clock::time_point> Start() {
    using namespace std::chrono_literals;
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    const std::string& bin = bin_;
    std::vector<std::string> args = {bin, "--listen", listen, "--data-dir", data_.path()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return std::nullopt;
    }
    const Clock::time_point limit = Clock::now() + 20s;
    while (Clock::now() < limit) {
      if (Accepts(port_)) return Clock::now();
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // Kills the server at once (no clean stop) and waits for it to be gone.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
  }

  // Kills the server, waits `outage`, starts it again and returns when it accepted again.
  std::optional<Clock::time_point> Restart(std::chrono::milliseconds outage) {
    Kill();
    std::this_thread::sleep_for(outage);
    return Start();
  }

 private:
  const std::string bin_;
  TempDir data_;
  const int port_;
  pid_t pid_ = -1;
};

}  // namespace quarndb::testing

#endif  // QUARNDB_TESTS_SERVERPROCESS_H_
