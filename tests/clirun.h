// The operator's command line run in this process, as the command-line tests drive it.
#ifndef QUARNDB_TESTS_CLIRUN_H_
#define QUARNDB_TESTS_CLIRUN_H_

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "server/server.h"

namespace quarndb::testing {

// What one run of the command line ended with and wrote.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs `quarndb args...`; `terminal` tells it that its output streams are a terminal.
inline Outcome Cli(std::vector<std::string> args, bool terminal = false) {
  args.insert(args.begin(), "quarndb");
  std::ostringstream out, err;
  Outcome o;
  o.status = cli::RunCli(args, {out, err, terminal});
  o.out = out.str();
  o.err = err.str();
  return o;
}

// How often `what` occurs in `s` (overlapping occurrences counted).
inline size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// The reference server in this process on a free loopback port, seeded from `seed` (by default
// the demo seed, whose path the test target defines), with TLS from `tls_dir` when given; null,
// with a test failure, when it cannot start.
inline std::unique_ptr<server::Server> StartServer(const std::string& seed = QUARNDB_DEMO_SEED,
                                                   const std::string& tls_dir = "") {
  server::ServerOptions opt;
  opt.listen = "127.0.0.1:0";
  opt.seed = seed;
  opt.tls_dir = tls_dir;
  opt.log_level = server::LogLevel::kOff;
  auto srv = server::Server::Start(opt);
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

// The address the command line is given for `s`.
inline std::string Addr(const server::Server& s) { return "127.0.0.1:" + std::to_string(s.port()); }

}  // namespace quarndb::testing

#endif  // QUARNDB_TESTS_CLIRUN_H_
