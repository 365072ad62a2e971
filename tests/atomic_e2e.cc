// Atomic rule sets against the reference server: rules applied in order, all or nothing, under
// the document's lock, persisted like any write.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "quarndb.grpc.pb.h"
#include "server/server.h"
#include <quarndb/client/client.h>
#include <quarndb/util/json.h>
#include <quarndb/util/time.h>

namespace quarndb {
namespace {

using util::Value;
using namespace std::chrono_literals;

// Sanitizer builds run the many-update test with fewer updates, so the suite stays quick; the
// races they look for show up with fewer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Makes a uniquely named directory when constructed and deletes it with everything in it when
// destroyed. Declare it before the server that uses it: locals are destroyed in reverse order, so
// the server is gone before its files are.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the name it picks over the six X's in place, so it needs a mutable string
    // rather than a constant.
    std::string t = (std::filesystem::temp_directory_path() / "atomic-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A reference server on an ephemeral port, a client of it, and a raw stub that stores and reads
// documents of collection db/c.
class Served {
 public:
  explicit Served(const std::string& data_dir = "") {
    server::ServerOptions opt;
    // Port 0 lets the system pick a free port, so tests can run side by side; the real number is
    // read back through srv->port() below.
    opt.listen = "127.0.0.1:0";
    opt.data_dir = data_dir;
    opt.log_level = server::LogLevel::kOff;
    util::Result<std::unique_ptr<server::Server>> started = server::Server::Start(opt);
    if (!started.ok()) {
      // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed start is recorded
      // here and the constructor returns with srv, cli, coll and stub still null.
      ADD_FAILURE() << started.error().message();
      return;
    }
    srv = std::move(*started);
    const std::string addr = "127.0.0.1:" + std::to_string(srv->port());
    cli = *client::NewClient(
        {client::ClientOptionsFromURL("quarndb://" + addr), client::WithTimeout(10s)});
    coll = *cli->DB("db")->Collection("c");
    stub = QuarnDBService::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  }

  // Stores the document through the raw stub, so the text in obj reaches the server without
  // passing through the library's encoder. A failed ASSERT_TRUE returns from Put only; the calling
  // test goes on with the failure recorded.
  void Put(const std::string& obj) {
    SetReq req;
    req.set_db("db");
    req.set_coll("c");
    req.set_obj(obj);
    SetRes res;
    grpc::ClientContext ctx;
    const grpc::Status st = stub->Set(&ctx, req, &res);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  // The envelope Get answers with; empty when it fails.
  std::string Envelope(const std::string& id) {
    GetReq req;
    req.set_db("db");
    req.set_coll("c");
    req.set_docid(id);
    GetRes res;
    grpc::ClientContext ctx;
    const grpc::Status st = stub->Get(&ctx, req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res.obj();
  }
  // Returns the raw JSON text at `path` below the envelope's "doc" member, not a decoded value.
  // Strings therefore keep their quotes, and integers are compared digit by digit, with no
  // rounding through a double.
  std::string Field(const std::string& id, const std::string& path) {
    return util::JSONGet(Envelope(id), "doc." + path).raw;
  }

  // Members are destroyed from the last to the first, so the stub, the collection and the client
  // let go before the server does. Keep srv first.
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<client::Client> cli;
  std::shared_ptr<Collection> coll;
  std::unique_ptr<QuarnDBService::Stub> stub;
};

// With 8 threads of 10000 increments each the counter must end at 80000 (8000 in sanitizer
// builds); a single read-modify-write that overlapped another would leave it lower.
TEST(AtomicServer, ConcurrentCounterLosesNoUpdate) {
  Served s;
  s.Put(R"({"_id":"ctr","n":0})");
  constexpr int kThreads = 8;
  constexpr int kUpdates = kSanitized ? 1000 : 10000;
  std::vector<std::thread> threads;
  // One slot per thread: each thread writes only failures[t], so the counts need no lock, and they
  // are read only after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running;
    // everything else is shared by reference and outlives the threads thanks to the joins.
    threads.emplace_back([&, t] {
      auto set = s.coll->Atomic("ctr");
      set->WithRule("n", atom::ModAdd, Value::Int(1));
      for (int k = 0; k < kUpdates; ++k) {
        // Run's error converts to true on failure. The same rule set is sent again on each pass,
        // adding 1 each time.
        if (set->Run()) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_EQ(s.Field("ctr", "n"), std::to_string(kThreads * kUpdates));
}

// The hour is given once as a duration and once as a negative plain integer, and both shift a time
// held as a string. The first keeps its +02:00 offset instead of being turned into UTC; the second
// steps back over midnight into the previous year.
TEST(AtomicServer, TimeMovedByAnHourKeepsItsZone) {
  Served s;
  s.Put(R"({"_id":"t","at":"2024-01-01T00:00:00+02:00","utc":"2024-01-01T00:00:00Z"})");
  ASSERT_FALSE(s.coll->Atomic("t")
                   ->WithRule("at", atom::ModAdd, Value::Duration(util::kHour))
                   .WithRule("utc", atom::ModAdd, Value::Int(-util::kHour))
                   .Run());
  EXPECT_EQ(s.Field("t", "at"), R"("2024-01-01T01:00:00+02:00")");
  EXPECT_EQ(s.Field("t", "utc"), R"("2023-12-31T23:00:00Z")");
}

// The first rule is valid alone and would make n 2; the second names an absent field and fails.
// Comparing the whole envelope, metadata included, shows that neither the first rule nor the
// extended metadata was stored.
TEST(AtomicServer, FailingRuleLeavesTheDocumentUnchanged) {
  Served s;
  s.Put(R"({"_id":"d","n":1,"tags":["a"]})");
  const std::string before = s.Envelope("d");
  util::Error err = s.coll->Atomic("d")
                        ->WithRule("n", atom::ModAdd, Value::Int(1))
                        .WithRule("missing", atom::ModAdd, Value::Int(1))
                        .WithRule("x", atom::ModSet, Value("y"))
                        .WithExtMetaJSON(R"({"e":1})")
                        .Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(util::StatusCode(err), util::kInvalidArgument);
  EXPECT_EQ(err.message(),
            "rpc error: code = InvalidArgument desc = field [missing] not found in JSON");
  EXPECT_EQ(s.Envelope("d"), before);

  // Changing the identifier is refused the same way.
  EXPECT_TRUE(s.coll->Atomic("d")->WithRule("_id", atom::ModSet, Value("other")).Run());
  EXPECT_EQ(s.Envelope("d"), before);

  util::Error missing = s.coll->Atomic("nope")->WithRule("n", atom::ModAdd, Value::Int(1)).Run();
  EXPECT_EQ(util::StatusCode(missing), util::kNotFound);
}

// One request mixes a float sum (2.5 + 0.25 = 2.75), a number set over a string, a path whose
// parent object does not exist yet, and both kinds of metadata. The extended metadata ends up as
// "ext" beside the timestamp.
TEST(AtomicServer, RunAndReturnGivesTheEnvelopeGetReads) {
  Served s;
  s.Put(R"({"_id":"r","n":2.5,"s":"x"})");
  DocMeta meta;
  meta.TimeStamp = util::Time::FromCivil(2030, 5, 6, 7, 8, 9);
  util::Result<std::string> got = s.coll->Atomic("r")
                                      ->WithRule("n", atom::ModAdd, Value(0.25))
                                      .WithRule("s", atom::ModSet, Value(1e21))
                                      .WithRule("new.deep", atom::ModSet, Value(true))
                                      .WithMeta(meta)
                                      .WithExtMeta(Value::Map({{"v", Value::Int(2)}}))
                                      .RunAndReturn();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The answer must equal what a separate Get reads, so it shows the stored state and not just a
  // local computation.
  EXPECT_EQ(*got, s.Envelope("r"));
  EXPECT_EQ(*got, R"({"meta":{"ts":"2030-05-06T07:08:09Z","ext":{"v":2}},)"
                  R"("doc":{"_id":"r","n":2.75,"s":1000000000000000000000,"new":{"deep":true}}})");
}

// Integers reach the stored document exactly across the whole 64-bit range, also where a double
// no longer holds every integer (beyond 2^53).
TEST(AtomicServer, IntegersStayExactBeyondTwoToThe53) {
  // This is 9007199254740993; through a double it would become 9007199254740992, so the last digit
  // reveals any conversion on the way.
  constexpr int64_t kBig = (int64_t{1} << 53) + 1;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string start;  // the field's value before the rule
    atom::Modifier op;
    Value val;
    std::string want;  // the field's text after it
  };
  const Case cases[] = {
      {"0", atom::ModSet, Value(kBig), "9007199254740993"},
      {"0", atom::ModSet, Value(-kBig), "-9007199254740993"},
      {"0", atom::ModSet, Value(kMax), "9223372036854775807"},
      {"0", atom::ModSet, Value(kMin), "-9223372036854775808"},
      {"0", atom::ModSet, Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"0", atom::ModSet, Value::List({Value(kBig), Value(kMin)}),
       "[9007199254740993,-9223372036854775808]"},
      {"0", atom::ModSet, Value::Map({{"k", Value(-kBig)}}), R"({"k":-9007199254740993})"},
      {"9007199254740993", atom::ModAdd, Value(int64_t{2}), "9007199254740995"},
      {"-9007199254740993", atom::ModAdd, Value(int64_t{-2}), "-9007199254740995"},
      {"9223372036854775806", atom::ModAdd, Value(int64_t{1}), "9223372036854775807"},
      {"0", atom::ModAdd, Value(kMin), "-9223372036854775808"},
      {"1", atom::ModAdd, Value(kBig), "9007199254740994"},
      {"2.5", atom::ModAdd, Value(0.25), "2.75"},  // a float operand stays a float
  };
  Served s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " " + c.val.ToString());
    // The start value is spliced in without quotes so that it is stored as a number. Storing under
    // the same _id resets the field, so no case builds on the result of the one before.
    s.Put(R"({"_id":"n","n":)" + c.start + "}");
    util::Error err = s.coll->Atomic("n")->WithRule("n", c.op, c.val).Run();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(s.Field("n", "n"), c.want);
  }

  // Read back through the library into a 64-bit integer.
  s.Put(R"({"_id":"m","n":0})");
  for (int64_t v : {kBig, -kBig, kMax, kMin}) {
    ASSERT_FALSE(s.coll->Atomic("m")->WithRule("n", atom::ModSet, Value(v)).Run());
    util::Result<std::shared_ptr<Document>> doc = s.coll->Get("m");
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    nlohmann::ordered_json got;
    ASSERT_FALSE((*doc)->Decode(got));
    EXPECT_EQ(got["n"].get<int64_t>(), v);
  }
}

// The inner scope destroys the first server before the second opens the same directory, so 1 + 41
// = 42 can only come from what was kept on disk.
TEST(AtomicServer, UpdatesSurviveARestart) {
  TempDir dir;
  {
    Served s(dir.path());
    s.Put(R"({"_id":"p","n":1})");
    ASSERT_FALSE(s.coll->Atomic("p")->WithRule("n", atom::ModAdd, Value::Int(41)).Run());
  }
  Served again(dir.path());
  EXPECT_EQ(again.Field("p", "n"), "42");
}

}  // namespace
}  // namespace quarndb
