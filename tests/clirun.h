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
#include "tests/localserver.h"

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

// StartServerOn a free loopback port.
inline std::unique_ptr<server::Server> StartServer(const std::string& seed = QUARNDB_DEMO_SEED,
                                                   const std::string& tls_dir = "") {
  return StartServerOn("127.0.0.1:0", tls_dir, seed);
}

// The address the command line is given for `s`.
inline std::string Addr(const server::Server& s) { return "127.0.0.1:" + std::to_string(s.port()); }

}  // namespace quarndb::testing

#endif  // QUARNDB_TESTS_CLIRUN_H_
