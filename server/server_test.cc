#include "server/server.h"

#include <gtest/gtest.h>

namespace quarndb::server {
namespace {

TEST(Server, StartsAndStops) {
  ServerOptions opt;
  opt.listen = "127.0.0.1:0";
  opt.log_level = LogLevel::kOff;
  auto srv = Server::Start(opt);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  EXPECT_GT((*srv)->port(), 0);
  EXPECT_FALSE((*srv)->Stop());
}

}  // namespace
}  // namespace quarndb::server
