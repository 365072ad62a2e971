// The stub header: the notification stub handed out for a client reaches that client's server.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tests/fakeserver.h"
#include <quarndb/client/client.h>
#include <quarndb/client/stubs.h>

namespace quarndb {
namespace {

using testing::FakeServer;
using namespace std::chrono_literals;

TEST(ClientStubs, PubSubCliCallsTheClientsServer) {
  FakeServer srv;
  ASSERT_TRUE(srv.started());
  util::Result<std::shared_ptr<client::Client>> cli =
      client::NewClient({client::ClientOptionsFromURL(srv.url()), client::WithTimeout(5s)});
  ASSERT_TRUE(cli.ok()) << cli.error().message();

  std::shared_ptr<::NotificationService::Stub> stub = client::PubSubCli(**cli);
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub, client::PubSubCli(**cli));  // one stub per client, shared

  UnsubscribeReq req;
  req.set_subid("sub-1");
  UnsubscribeRes res;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  const grpc::Status st = stub->Unsubscribe(&ctx, req, &res);
  ASSERT_TRUE(st.ok()) << st.error_message();
  auto got = srv.RequestsOf<UnsubscribeReq>("Unsubscribe");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subid(), "sub-1");
}

}  // namespace
}  // namespace quarndb
