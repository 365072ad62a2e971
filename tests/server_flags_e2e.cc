// The quarndb-server binary's command line: each mistake is one line naming the flag and what
// is wrong, --version answers, and an address that cannot be bound is named with the reason.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/certs.h"

namespace quarndb {
namespace {

using testing::TempDir;

struct ServerRun {
  int status = -1;
  std::string out, err;
};

// Runs the server with `args` until it ends by itself (within a generous bound).
ServerRun RunServer(const std::vector<std::string>& args) {
  TempDir dir;
  std::vector<std::string> argv = {QUARNDB_SERVER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = testing::Spawn(argv, {"/dev/null", dir / "out", dir / "err"});
  ServerRun r;
  int ws = 0;
  for (int i = 0; i < 600; ++i) {
    if (waitpid(pid, &ws, WNOHANG) == pid) {
      r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (r.status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  r.out = testing::ReadAll(dir / "out");
  r.err = testing::ReadAll(dir / "err");
  return r;
}

// A loopback port held by a listening socket of this process while it lives.
class TakenPort {
 public:
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~TakenPort() { close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ServerFlags, MistakesAreOneLineEach) {
  TakenPort taken;
  ASSERT_NE(taken.port(), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of standard error
  };
  const std::string hint = " (see quarndb-server --help)\n";
  const Case cases[] = {
      {{"--bogus"}, 2, "quarndb-server: unknown flag --bogus" + hint},
      {{"--bogus", "1"}, 2, "quarndb-server: unknown flag --bogus" + hint},
      {{"--listen"}, 2, "quarndb-server: flag --listen needs a value" + hint},
      {{"--max-threads", "abc"},
       2,
       "quarndb-server: --max-threads: \"abc\" is not a whole number" + hint},
      {{"--max-threads=4"},
       2,
       "quarndb-server: --max-threads: 4 is out of range (8 to 100000)" + hint},
      {{"--sub-grace-ms", "-5"},
       2,
       "quarndb-server: --sub-grace-ms: -5 is out of range (0 or more)" + hint},
      {{"--max-message-mb", "99999999999999999999"},
       2,
       "quarndb-server: --max-message-mb: 99999999999999999999 is out of range (1 to 2047)" + hint},
      {{"--log-level", "loud"},
       2,
       "quarndb-server: --log-level: \"loud\" is not one of debug, info, warn, error, off" + hint},
      // A port in use: the address and the reason, and nothing of the RPC framework's own.
      {{"--listen", taken.addr()},
       1,
       "quarndb-server: cannot listen on " + taken.addr() + ": Address already in use\n"},
      {{"--listen", "127.0.0.1:0", "--http", taken.addr(), "--log-level", "warn"},
       1,
       "quarndb-server: console: cannot listen on " + taken.addr() + ": Address already in use\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    ServerRun r = RunServer(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  ServerRun v = RunServer({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.out.rfind("quarndb-server ", 0), 0u) << v.out;
  EXPECT_EQ(v.out.find('\n'), v.out.size() - 1) << v.out;
}

}  // namespace
}  // namespace quarndb
