// The reference server started in the test's own process, for the end-to-end tests.
#ifndef QUARNDB_TESTS_LOCALSERVER_H_
#define QUARNDB_TESTS_LOCALSERVER_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/server.h"

namespace quarndb::testing {

// The reference server in this process listening on `listen`, seeded from `seed` (by default
// the demo seed, whose path the test target defines), with TLS from `tls_dir` when given; null,
// with a test failure, when it cannot start.
inline std::unique_ptr<server::Server> StartServerOn(const std::string& listen,
                                                     const std::string& tls_dir = "",
                                                     const std::string& seed = QUARNDB_DEMO_SEED) {
  server::ServerOptions opt;
  opt.listen = listen;
  opt.seed = seed;
  opt.tls_dir = tls_dir;
  opt.log_level = server::LogLevel::kOff;
  auto srv = server::Server::Start(opt);
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

}  // namespace quarndb::testing

#endif  // QUARNDB_TESTS_LOCALSERVER_H_
