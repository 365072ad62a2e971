// The library's public API against the reference server in this process: integers that stay
// exact on every road to the server and back, watchers whose readers are woken when they end,
// shields held by a guard, and errors inspected by code.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include <quarndb/client/client.h>
#include <quarndb/collection.h>
#include <quarndb/cond/conditions.h>
#include <quarndb/errors.h>
#include <quarndb/shield.h>

namespace quarndb {
namespace {

using namespace std::chrono_literals;
using util::Value;

constexpr int64_t kBig = (int64_t{1} << 53) + 1;  // the first integer a double cannot hold
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Polls `ok` until it holds, for at most 20 seconds.
template <typename F>
bool Eventually(F ok) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (ok()) return true;
  }
  return ok();
}

// The reference server on an ephemeral port and a client of it.
class APIE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    server::ServerOptions opt;
    opt.listen = "127.0.0.1:0";
    opt.log_level = server::LogLevel::kOff;
    auto srv = server::Server::Start(opt);
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    srv_ = std::move(*srv);
    auto cli = client::NewClient(
        {client::ClientOptionsFromURL("quarndb://127.0.0.1:" + std::to_string(srv_->port())),
         client::WithTimeout(20s)});
    ASSERT_TRUE(cli.ok()) << cli.error().message();
    cli_ = *cli;
    db_ = cli_->DB("api");
    coll_ = *db_->Collection("items");
  }

  std::unique_ptr<server::Server> srv_;
  std::shared_ptr<client::Client> cli_;
  std::shared_ptr<client::Database> db_;
  std::shared_ptr<Collection> coll_;
};

struct Counter {
  std::string id;
  int64_t n = 0;
};
void to_json(nlohmann::ordered_json& j, const Counter& c) { j = {{"_id", c.id}, {"n", c.n}}; }
void from_json(const nlohmann::ordered_json& j, Counter& c) {
  j.at("_id").get_to(c.id);
  j.at("n").get_to(c.n);
}

// Documents written with 64-bit integers come back exact, and conditions on them select exactly
// the document that holds the integer named, not its neighbours that round to the same double.
TEST_F(APIE2E, IntegersStayExactInDocumentsAndConditions) {
  const std::vector<int64_t> values = {kBig, kBig - 1, -kBig, -kBig + 1,
                                       kMax, kMax - 1, kMin,  kMin + 1};
  for (size_t i = 0; i < values.size(); ++i) {
    util::Result<std::string> id =
        coll_->Set(WriteOptions(), Counter{"d" + std::to_string(i), values[i]});
    ASSERT_TRUE(id.ok()) << id.error().message();
  }
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    Counter got;
    ASSERT_FALSE(coll_->GetAndDecode("d" + std::to_string(i), got));
    EXPECT_EQ(got.n, values[i]);

    util::Result<std::shared_ptr<Cursor>> eq =
        coll_->Find()->WithCondition("n", cond::kOpEq, values[i]).Run();
    ASSERT_TRUE(eq.ok()) << eq.error().message();
    ASSERT_EQ((*eq)->Count(), 1);
    ASSERT_TRUE((*eq)->Next());
    EXPECT_EQ((*eq)->ID(), "d" + std::to_string(i));
  }
  // Ordering and ranges at the ends of the range.
  struct Case {
    std::string op;
    Value val, val2;
    int64_t want;
  };
  const Case cases[] = {
      {std::string(cond::kOpGt), Value(kBig - 1), {}, 3},   // kBig, kMax, kMax - 1
      {std::string(cond::kOpLt), Value(-kBig + 1), {}, 3},  // -kBig, kMin, kMin + 1
      {std::string(cond::kOpGte), Value(kMax), {}, 1},
      {std::string(cond::kOpLte), Value(kMin), {}, 1},
      {std::string(cond::kOpBetween), Value(kBig), Value(kMax - 1), 2},
      {std::string(cond::kOpNeq), Value(kBig), {}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.val.ToString());
    std::vector<Value> vals = {c.val};
    if (!c.val2.is_null()) vals.push_back(c.val2);
    util::Result<std::shared_ptr<Cursor>> found =
        coll_->Find()->WithConditionValues("n", c.op, vals).Run();
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ((*found)->Count(), c.want);
  }
}

// Unwatch and Close end the watcher's queue: readers blocked in Pop and PopFor wake at once,
// get the records still queued, and then nothing, so a read loop ends by itself.
TEST_F(APIE2E, EndingAWatcherWakesItsReaders) {
  for (const bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "Close" : "Unwatch");
    if (byClose) SetUp();  // a fresh client to close
    util::Result<client::WatchResult> w = cli_->Watch(EvtAny, "api", "watched");
    ASSERT_TRUE(w.ok());
    const std::shared_ptr<NotificationQueue> q = w->notifications;
    auto watched = *db_->Collection("watched");
    // One record arrives: proof that the subscription is live.
    ASSERT_TRUE(Eventually([&] {
      (void)watched->SetJSON(WriteOptions(), R"({"_id":"probe"})");
      return q->size() > 0;
    }));
    ASSERT_TRUE(watched->SetJSON(WriteOptions(), R"({"_id":"last"})").ok());
    ASSERT_TRUE(Eventually([&] { return q->size() >= 2; }));

    // A loop that reads until the queue ends, and a reader that waits long.
    auto loop = std::async(std::launch::async, [q] {
      std::vector<std::string> ids;
      while (std::optional<Notification> n = q->Pop()) ids.push_back(n->ID);
      return ids;
    });
    ASSERT_EQ(loop.wait_for(300ms), std::future_status::timeout);  // it waits for more
    auto waiter = std::async(std::launch::async, [q] { return q->PopFor(1h); });

    const auto start = std::chrono::steady_clock::now();
    if (byClose) {
      ASSERT_FALSE(cli_->Close());
    } else {
      ASSERT_FALSE(cli_->Unwatch(w->subID));
    }
    ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const std::vector<std::string> ids = loop.get();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), "last");
    EXPECT_FALSE(waiter.get());
    EXPECT_TRUE(q->closed());
    EXPECT_FALSE(q->Pop());  // a later read returns at once too
  }
}

// Every "not found" the library returns reads the same through IsNotFound and the canonical
// code, whatever road it took; other failures do not.
TEST_F(APIE2E, NotFoundIsOneCodeEverywhere) {
  util::Result<client::WatchResult> w = cli_->Watch(EvtAny, "api", "items");
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE(cli_->Unwatch(w->subID));
  struct Case {
    std::string what;
    util::Error err;
    util::Code want;
    int sysErrno;
  };
  const Case cases[] = {
      {"Get", coll_->Get("none").error(), util::kNotFound, 0},
      {"Find", coll_->Find()->WithCondition("n", cond::kOpEq, 1).Run().error(), util::kNotFound, 0},
      {"Delete", coll_->Delete("none"), util::kNotFound, 0},
      {"Atomic", coll_->Atomic("none")->WithRule("n", atom::ModAdd, 1).Run(), util::kNotFound, 0},
      {"Unwatch", cli_->Unwatch(w->subID), util::kNotFound, 0},
      {"RestoreDB", cli_->RestoreDB("api", "/nonexistent/api.zip"), util::kNotFound, ENOENT},
      {"Set of a number", coll_->Set(WriteOptions(), 5).error(), util::kInvalidArgument, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.err.message());
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.canonical_code(), c.want);
    EXPECT_EQ(util::IsNotFound(c.err), c.want == util::kNotFound);
    EXPECT_EQ(c.err.sys_errno(), c.sysErrno);
  }
  // The messages the callers already match on are kept.
  EXPECT_TRUE(util::Is(cases[0].err, ErrNotFound));
  EXPECT_EQ(cases[4].err.message(), "watcher not found");
  EXPECT_FALSE(util::IsNotFound(util::Error()));
  EXPECT_EQ(util::Error().canonical_code(), util::kOk);
}

// A C string given as a document is text, never the number of its first character; a document
// that is not a JSON object is refused with a clear error and nothing is stored.
TEST_F(APIE2E, CStringDocumentIsTextAndRefused) {
  const char* text = R"({"_id":"c"})";
  char buf[] = R"({"_id":"d"})";
  for (util::Error err : {coll_->Set(WriteOptions(), text).error(),
                          coll_->Set(WriteOptions(), static_cast<char*>(buf)).error()}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.canonical_code(), util::kInvalidArgument);
    EXPECT_NE(err.message().find("JSON object"), std::string::npos) << err.message();
  }
  EXPECT_TRUE(util::IsNotFound(coll_->Get("c").error()));
  EXPECT_TRUE(util::IsNotFound(coll_->Get("d").error()));
  // The text itself is what a C string stands for wherever a value is taken.
  EXPECT_EQ(Value(text), Value(std::string(text)));
  util::Result<std::string> encoded = internal::EncodeObj(text);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(*encoded, R"("{\"_id\":\"c\"}")");
}

// A guard holds the locks of its shield until it goes away; a lock held by another shield is
// told apart by its code; names of documents and of collections do not collide; a release with
// a deadline returns in time with an error when the server is gone.
TEST_F(APIE2E, ShieldGuardReleasesAndReports) {
  auto other = client::NewClient(
      {client::ClientOptionsFromURL("quarndb://127.0.0.1:" + std::to_string(srv_->port()))});
  ASSERT_TRUE(other.ok());
  auto otherDB = (*other)->DB("api");
  {
    util::Result<ShieldGuard> g = db_->Shield()->DocExclusive("items", "x").LockGuard();
    ASSERT_TRUE(g.ok()) << g.error().message();
    EXPECT_TRUE(g->held());

    util::Result<ShieldGuard> held =
        otherDB->Shield()->DocExclusive("items", "x").WithTimeout(2s).LockGuard();
    ASSERT_FALSE(held.ok());
    EXPECT_TRUE(IsShieldHeld(held.error())) << held.error().message();
    EXPECT_EQ(held.error().canonical_code(), util::kAborted);

    // The collection named items_x is another lock than document x of items.
    util::Result<ShieldGuard> coll =
        otherDB->Shield()->CollExclusive("items_x").WithTimeout(2s).LockGuard();
    EXPECT_TRUE(coll.ok()) << coll.error().message();

    ShieldGuard moved = std::move(*g);  // the locks go with the guard
    EXPECT_FALSE(g->held());
    EXPECT_TRUE(moved.held());
  }  // released here
  util::Result<ShieldGuard> freed =
      otherDB->Shield()->DocExclusive("items", "x").WithTimeout(5s).LockGuard();
  ASSERT_TRUE(freed.ok()) << freed.error().message();
  EXPECT_FALSE(freed->Release(5s));
  EXPECT_FALSE(freed->held());
  EXPECT_FALSE(freed->Release(5s));  // nothing left to release

  // With the server gone, a release gives up at its deadline and says why.
  util::Result<ShieldGuard> last = db_->Shield()->CollShared("items").LockGuard();
  ASSERT_TRUE(last.ok());
  ASSERT_FALSE(srv_->Stop());
  const auto start = std::chrono::steady_clock::now();
  util::Error err = last->Release(500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("was not released"), std::string::npos) << err.message();
  EXPECT_TRUE(err.canonical_code() == util::kDeadlineExceeded ||
              err.canonical_code() == util::kUnavailable)
      << err.message();
  EXPECT_FALSE(last->held());
}

}  // namespace
}  // namespace quarndb
