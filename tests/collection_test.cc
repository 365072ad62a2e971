// Collection handles against a scripted server: writes, reads by identifier, deletes, indexes
// and counts as they go on the wire, their deadlines and the errors of every stage.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/fakeserver.h"
#include "util/base64.h"
#include <quarndb/client/client.h>
#include <quarndb/collection.h>
#include <quarndb/errors.h>

namespace quarndb {
namespace {

using testing::Envelope;
using testing::FakeServer;
using testing::ResultText;
using testing::StreamScript;
using namespace std::chrono_literals;

std::string Serialized(std::initializer_list<std::string> ids) {
  SetManyRes res;
  for (const std::string& id : ids) res.add_ids(id);
  return res.SerializeAsString();
}

std::vector<std::string> Texts(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(std::to_string(i));
  return out;
}

class CollectionTest : public ::testing::Test {
 protected:
  FakeServer srv;

  std::shared_ptr<Collection> Coll(std::chrono::nanoseconds timeout = 10s) {
    auto cli =
        client::NewClient({client::ClientOptionsFromURL(srv.url()), client::WithTimeout(timeout)});
    EXPECT_TRUE(cli.ok());
    return *(*cli)->DB("db")->Collection("docs");
  }
  std::shared_ptr<Collection> coll = Coll();
  WriteOptions opt;
};

// ---- writes ----

TEST_F(CollectionTest, SetSendsTheOptionsAndReturnsTheIdentifier) {
  SetRes reply;
  reply.set_id("id-1");
  srv.SetReply("Set", reply);
  opt.WithMode(SetMode(7)).WithTTL(1h).WithExtMetaJSON(R"({"by":"me"})").WithSetPool();
  util::Result<std::string> id = coll->Set(opt, std::map<std::string, int>{{"a", 1}});
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "id-1");

  const auto reqs = srv.RequestsOf<SetReq>("Set");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].db(), "db");
  EXPECT_EQ(reqs[0].coll(), "docs");
  EXPECT_EQ(reqs[0].cliid().size(), 27u);
  EXPECT_EQ(reqs[0].mode(), 7);
  EXPECT_EQ(reqs[0].ttl(), 3600000000000);
  EXPECT_EQ(reqs[0].timeout(), 0);
  EXPECT_EQ(reqs[0].extmeta(), R"({"by":"me"})");
  EXPECT_EQ(reqs[0].obj(), R"({"a":1})");
  EXPECT_TRUE(reqs[0].pooled());

  // Defaults; an empty text is sent as it is; a reply without id is the empty identifier.
  srv.SetReply("Set", SetRes());
  id = coll->SetJSON(WriteOptions(), "");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "");
  const SetReq plain = srv.RequestsOf<SetReq>("Set").at(1);
  EXPECT_EQ(plain.mode(), 0);
  EXPECT_EQ(plain.ttl(), 0);
  EXPECT_EQ(plain.extmeta(), "");
  EXPECT_EQ(plain.obj(), "");
  EXPECT_FALSE(plain.pooled());
}

TEST_F(CollectionTest, NoValueOrAnUnencodableOneSendsNothing) {
  auto nil = [](const util::Result<std::string>& r) {
    return !r.ok() && util::StatusCode(r.error()) == util::kInvalidArgument &&
           r.error().message().ends_with("obj cannot be nil");
  };
  EXPECT_TRUE(nil(coll->Set(opt, nullptr)));
  EXPECT_TRUE(nil(coll->Set(opt, std::shared_ptr<int>())));
  EXPECT_TRUE(nil(coll->Set(opt, std::optional<std::string>())));
  EXPECT_TRUE(nil(coll->Set(opt, util::Value())));
  EXPECT_FALSE(coll->Set(opt, util::Value(std::numeric_limits<double>::quiet_NaN())).ok());
  WriteOptions badMeta;
  badMeta.WithExtMeta(util::Value(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(badMeta.Err());
  EXPECT_FALSE(coll->Set(badMeta, 1).ok());
  EXPECT_FALSE(coll->SetManyJSON(badMeta, std::vector<std::string>{"1"}).ok());

  const std::vector<std::shared_ptr<int>> five = {
      std::make_shared<int>(1), std::make_shared<int>(2), nullptr, std::make_shared<int>(4),
      std::make_shared<int>(5)};
  util::Result<std::vector<std::string>> many = coll->SetMany(opt, five);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(util::StatusCode(many.error()), util::kInvalidArgument);
  EXPECT_TRUE(srv.Requests().empty());

  // A present value whose JSON is null is sent; pointers and optionals as what they hold.
  ASSERT_TRUE(coll->Set(opt, util::RawJSON{"null"}).ok());
  ASSERT_TRUE(coll->Set(opt, std::make_shared<std::string>("x")).ok());
  ASSERT_TRUE(coll->Set(opt, std::optional<int>(3)).ok());
  const auto reqs = srv.RequestsOf<SetReq>("Set");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].obj(), "null");
  EXPECT_EQ(reqs[1].obj(), "\"x\"");
  EXPECT_EQ(reqs[2].obj(), "3");
}

TEST_F(CollectionTest, SetManyBatchesAndKeepsTheOrder) {
  srv.EchoSetMany(0ms);
  struct Case {
    size_t docs;
    std::vector<int> batches;
  };
  const Case cases[] = {{20000, {8192, 8192, 3616}}, {8192, {8192}}, {8193, {8192, 1}}, {0, {}}};
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.docs);
    const std::vector<std::string> texts = Texts(c.docs);
    util::Result<std::vector<std::string>> ids =
        coll->SetManyJSON(WriteOptions().WithTTL(5s), texts);
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    EXPECT_EQ(*ids, texts);
    const auto reqs = srv.RequestsOf<SetManyReq>("SetMany");
    std::vector<int> batches;
    for (size_t i = seen; i < reqs.size(); ++i) {
      batches.push_back(reqs[i].objs_size());
      EXPECT_EQ(reqs[i].db(), "db");
      EXPECT_EQ(reqs[i].coll(), "docs");
      EXPECT_EQ(reqs[i].cliid().size(), 27u);
      EXPECT_EQ(reqs[i].ttl(), 5000000000);
    }
    seen = reqs.size();
    EXPECT_EQ(batches, c.batches);
  }
}

// Options whose time to live grows each time it is read.
class CountingOptions final : public SetOptions {
 public:
  std::string ExtMeta() const override { return "{}"; }
  bool IsInsert() const override { return false; }
  bool IsPooled() const override { return false; }
  SetMode Mode() const override { return SetMode(2); }
  std::chrono::nanoseconds TTL() const override { return std::chrono::nanoseconds(++reads_); }
  std::chrono::nanoseconds Timeout() const override { return 0ns; }
  SetOptions& WithExtMeta(const util::Value&) override { return *this; }
  SetOptions& WithExtMetaJSON(std::string) override { return *this; }
  SetOptions& WithMode(SetMode) override { return *this; }
  SetOptions& WithSetPool() override { return *this; }
  SetOptions& WithTTL(std::chrono::nanoseconds) override { return *this; }
  SetOptions& WithTimeout(std::chrono::nanoseconds) override { return *this; }

 private:
  mutable std::atomic<int64_t> reads_{0};
};

// Texts go out as they are, whatever their size on either side of the sizes the encoder treats
// differently (one-byte and two-byte lengths, copied or referenced) and whatever bytes they hold.
TEST_F(CollectionTest, SetManySendsEveryTextByteForByte) {
  std::vector<std::string> texts;
  for (size_t n : {1, 2, 127, 128, 511, 512, 513, 16383, 16384, 70000, 3 << 20}) {
    std::string t(n, '\0');
    for (size_t i = 0; i < n; ++i) t[i] = static_cast<char>((i * 131 + n) % 256);
    texts.push_back(std::move(t));
  }
  ASSERT_TRUE(coll->SetManyJSON(WriteOptions(), texts).ok());
  std::vector<std::string> got;
  for (const SetManyReq& r : srv.RequestsOf<SetManyReq>("SetMany")) {
    EXPECT_EQ(r.db(), "db");
    got.insert(got.end(), r.objs().begin(), r.objs().end());
  }
  EXPECT_TRUE(got == texts) << got.size() << " texts arrived";
}

TEST_F(CollectionTest, EveryMessageReadsTheOptionsAgain) {
  CountingOptions counting;
  ASSERT_TRUE(coll->SetMany(counting, std::vector<int>(20000, 1)).ok());
  const auto reqs = srv.RequestsOf<SetManyReq>("SetMany");
  ASSERT_EQ(reqs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].ttl(), i + 1);
    EXPECT_EQ(reqs[i].mode(), 2);
    EXPECT_EQ(reqs[i].extmeta(), "{}");
  }
}

TEST_F(CollectionTest, WritesTakeTheEarlierOfTwoDeadlines) {
  struct Case {
    std::chrono::nanoseconds handle, options;
    std::optional<std::chrono::seconds> want;  // about this much time left on arrival
  };
  const Case cases[] = {{10s, 2s, 2s}, {10s, 0ns, 10s}, {2s, 10s, 2s}, {0ns, 0ns, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.handle.count()) + "/" + std::to_string(c.options.count()));
    std::shared_ptr<Collection> h = Coll(c.handle);
    WriteOptions o;
    o.WithTimeout(c.options);
    ASSERT_TRUE(h->Set(o, 1).ok());
    ASSERT_TRUE(h->SetManyJSON(o, std::vector<std::string>{"1"}).ok());
    for (const char* method : {"Set", "SetMany"}) {
      SCOPED_TRACE(method);
      const testing::Recorded r = srv.Requests(method).back();
      const int64_t sent = method == std::string("Set")
                               ? static_cast<const SetReq&>(*r.request).timeout()
                               : static_cast<const SetManyReq&>(*r.request).timeout();
      EXPECT_EQ(sent, c.options.count());
      ASSERT_EQ(r.deadline.has_value(), c.want.has_value());
      if (c.want) {
        EXPECT_LE(*r.deadline, *c.want + 250ms);  // the wire form of a time-out rounds up
        EXPECT_GT(*r.deadline, *c.want - 1s);
      }
    }
  }

  // The options' time-out cuts the call short.
  srv.SetDelay("Set", 5s);
  srv.SetDelay("SetMany", 5s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(util::StatusCode(coll->Set(WriteOptions().WithTimeout(200ms), 1).error()),
            util::kDeadlineExceeded);
  EXPECT_EQ(util::StatusCode(
                coll->SetMany(WriteOptions().WithTimeout(200ms), std::vector<int>{1}).error()),
            util::kDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(CollectionTest, SetManyErrorsDropTheIdentifiers) {
  // NOT_FOUND is an ordinary status to a write.
  srv.SetStatus("SetMany", grpc::Status(grpc::StatusCode::NOT_FOUND, "no such db"));
  util::Result<std::vector<std::string>> r = coll->SetManyJSON(opt, Texts(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(util::StatusCode(r.error()), util::kNotFound);
  EXPECT_FALSE(util::Is(r.error(), ErrNotFound));
  srv.SetStatus("Set", grpc::Status(grpc::StatusCode::NOT_FOUND, "no such db"));
  util::Result<std::string> one = coll->Set(opt, 1);
  EXPECT_EQ(util::StatusCode(one.error()), util::kNotFound);
  EXPECT_FALSE(util::Is(one.error(), ErrNotFound));

  // Replies, then a broken stream: the error, none of the identifiers.
  srv.SetStream("SetMany", "db/docs",
                StreamScript{{Serialized({"a", "b"}), Serialized({"c"})},
                             0ms,
                             grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")});
  r = coll->SetManyJSON(opt, Texts(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(util::StatusCode(r.error()), util::kUnavailable);

  // No texts: the stream opens and closes; no identifiers is an empty list.
  srv.SetStream("SetMany", "/", StreamScript{});
  srv.SetStatus("SetMany", grpc::Status::OK);
  r = coll->SetManyJSON(opt, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->empty());
}

// A server that answers each message at once and reads slowly. Unless the client reads the
// replies while it sends, both sides end up waiting on full flow-control windows (the deadline
// then fails the test rather than letting it hang: DEADLINE_EXCEEDED after a minute).
TEST_F(CollectionTest, SetManyReadsRepliesWhileSending) {
  srv.EchoSetMany(2ms);
  std::shared_ptr<Collection> h = Coll(60s);
  // Texts of 24 bytes: the unread replies then outgrow the windows well before the end (with
  // texts of 16 bytes the old order already hangs).
  std::vector<std::string> texts = Texts(1000000);
  for (std::string& t : texts) t.insert(0, 24 - t.size(), '0');
  util::Result<std::vector<std::string>> ids = h->SetManyJSON(opt, texts);
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  ASSERT_EQ(ids->size(), texts.size());
  EXPECT_TRUE(*ids == texts);
}

// ---- reads ----

TEST_F(CollectionTest, GetSendsConditionsOnlyWhenGiven) {
  GetRes reply;
  reply.set_obj(Envelope(R"({"_id":"k","n":1})"));
  srv.SetReply("Get", reply);
  auto c = cond::Cond("n", cond::kOpEq, 1);
  ASSERT_TRUE(coll->Get("k").ok());
  ASSERT_TRUE(coll->Get("k", {nullptr}).ok());
  ASSERT_TRUE(coll->Get("k", {c, nullptr}).ok());
  const auto reqs = srv.RequestsOf<GetReq>("Get");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].docid(), "k");
  EXPECT_EQ(reqs[0].conds(), "");
  EXPECT_EQ(reqs[1].conds(), "[]");
  EXPECT_EQ(reqs[2].conds(), R"([{"fld":"n","op":"$eq","val":1}])");
  ASSERT_TRUE(srv.Requests("Get")[0].deadline);
  EXPECT_GT(*srv.Requests("Get")[0].deadline, 9s);
}

TEST_F(CollectionTest, GetFamilyResults) {
  GetRes reply;
  reply.set_obj(Envelope(R"({"_id":"k","name":"x"})"));
  srv.SetReply("Get", reply);
  util::Result<std::shared_ptr<Document>> doc = coll->Get("k");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)->ID(), "k");
  EXPECT_EQ((*doc)->Metadata().TimeStamp.FormatRFC3339(), "2024-01-02T03:04:05Z");
  util::Result<std::string> json = coll->GetJSON("k");
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"_id":"k","name":"x"})");
  std::map<std::string, std::string> decoded;
  ASSERT_FALSE(coll->GetAndDecode("k", decoded));
  EXPECT_EQ(decoded["name"], "x");
  std::map<std::string, int> wrongType;
  EXPECT_TRUE(coll->GetAndDecode("k", wrongType));

  // An empty obj is AsDoc's error, not ErrNotFound.
  srv.SetReply("Get", GetRes());
  doc = coll->Get("k");
  ASSERT_FALSE(doc.ok());
  EXPECT_FALSE(util::Is(doc.error(), ErrNotFound));

  srv.SetStatus("Get", grpc::Status(grpc::StatusCode::NOT_FOUND, "none"));
  EXPECT_TRUE(util::Is(coll->Get("k").error(), ErrNotFound));
  EXPECT_TRUE(util::Is(coll->GetJSON("k").error(), ErrNotFound));
  EXPECT_TRUE(util::Is(coll->GetAndDecode("k", decoded), ErrNotFound));
  srv.SetStatus("Get", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  EXPECT_EQ(util::StatusCode(coll->Get("k").error()), util::kPermissionDenied);
}

TEST_F(CollectionTest, GetManyRequestAndResults) {
  EXPECT_EQ(coll->GetMany(getby::IDs, {}).error().message(), "quarndb: no IDs specified");
  EXPECT_TRUE(srv.Requests().empty());

  auto answer = [&](std::vector<std::string> chunks, grpc::Status end = grpc::Status::OK) {
    srv.SetStream("GetMany", "db/docs", StreamScript{std::move(chunks), 0ms, std::move(end)});
  };
  const std::string text =
      ResultText({Envelope(R"({"_id":"b","v":1})"), "not an envelope", Envelope(R"({"_id":"a"})"),
                  Envelope(R"({"_id":"b","v":2})")});
  answer({text.substr(0, 10), text.substr(10)});
  util::Result<std::shared_ptr<Cursor>> cur = coll->GetMany(getby::IDs, {"b", "a"});
  ASSERT_TRUE(cur.ok()) << cur.error().message();
  EXPECT_EQ((*cur)->AllIDs(), (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE((*cur)->Next());
  EXPECT_EQ((*cur)->Doc()->Field("v").raw, "1");  // the first of the two "b"
  ASSERT_TRUE(coll->GetManyEx(getby::Prefix, 5, 10, {"x"}).ok());
  const auto reqs = srv.RequestsOf<GetManyReq>("GetMany");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(reqs[0].docids().begin(), reqs[0].docids().end()),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(reqs[0].getby(), 0);
  EXPECT_EQ(reqs[0].skip(), 0);
  EXPECT_EQ(reqs[0].limit(), 0);
  EXPECT_EQ(reqs[1].getby(), 1);
  EXPECT_EQ(reqs[1].skip(), 5);
  EXPECT_EQ(reqs[1].limit(), 10);

  // Three ways of no documents, and the errors.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    grpc::Status end;
    int wantCode;  // -1: ErrNotFound; 0: an empty cursor
  };
  const Case cases[] = {
      {"null", {"null"}, grpc::Status::OK, 0},
      {"empty array", {"[]"}, grpc::Status::OK, 0},
      {"refused at open", {}, grpc::Status(grpc::StatusCode::NOT_FOUND, "none"), 0},
      {"not found mid-stream", {"[\""}, grpc::Status(grpc::StatusCode::NOT_FOUND, "x"), -1},
      {"no reply at all", {}, grpc::Status::OK, 99},
      {"not a result text", {"{}"}, grpc::Status::OK, 99},
      {"other status", {}, grpc::Status(grpc::StatusCode::INTERNAL, "boom"), util::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.chunks, c.end);
    cur = coll->GetMany(getby::IDs, {"a"});
    if (c.wantCode == 0) {
      ASSERT_TRUE(cur.ok()) << cur.error().message();
      EXPECT_EQ((*cur)->Count(), 0);
    } else if (c.wantCode == -1) {
      EXPECT_TRUE(util::Is(cur.error(), ErrNotFound));
    } else if (c.wantCode == 99) {
      ASSERT_FALSE(cur.ok());
      EXPECT_EQ(cur.error().kind(), util::ErrorKind::kPlain) << cur.error().message();
    } else {
      EXPECT_EQ(util::StatusCode(cur.error()), c.wantCode);
    }
  }

  // The deadline ends the stream.
  srv.SetStream("GetMany", "db/docs", StreamScript{{"[", "]"}, 3s});
  const auto start = std::chrono::steady_clock::now();
  cur = Coll(300ms)->GetMany(getby::IDs, {"a"});
  EXPECT_EQ(util::StatusCode(cur.error()), util::kDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// ---- deletes, indexes, counts ----

TEST_F(CollectionTest, SingleRequestsOnTheWire) {
  ASSERT_FALSE(coll->DeleteMany());
  ASSERT_FALSE(coll->DeleteMany({"x", "y"}));
  ASSERT_FALSE(coll->Delete("x"));
  EXPECT_EQ(coll->EnsureIndexOn().value(), false);
  IdxFieldsRes needs;
  needs.set_needsreindex(true);
  srv.SetReply("IdxFields", needs);
  EXPECT_EQ(coll->EnsureIndexOn({"a", "b.c"}).value(), true);
  HasIdxRes has;
  has.set_idxexists(true);
  srv.SetReply("HasIdx", has);
  EXPECT_EQ(coll->HasIndex("a").value(), true);
  ASSERT_FALSE(coll->Reindex(5s));
  ASSERT_FALSE(coll->DropIndex());
  ASSERT_FALSE(coll->Drop());
  EXPECT_EQ(coll->Count().value(), 0);
  CountRes count;
  count.set_count(42);
  srv.SetReply("Count", count);
  EXPECT_EQ(coll->Count().value(), 42);

  const auto delMany = srv.RequestsOf<DelManyReq>("DelMany");
  ASSERT_EQ(delMany.size(), 2u);
  EXPECT_EQ(delMany[0].docids_size(), 0);
  EXPECT_EQ(delMany[1].docids_size(), 2);
  EXPECT_EQ(srv.RequestsOf<DelReq>("Del").at(0).docid(), "x");
  EXPECT_EQ(srv.RequestsOf<IdxFieldsReq>("IdxFields").at(0).fields(), "null");
  EXPECT_EQ(srv.RequestsOf<IdxFieldsReq>("IdxFields").at(1).fields(), R"(["a","b.c"])");
  EXPECT_EQ(srv.RequestsOf<HasIdxReq>("HasIdx").at(0).field(), "a");
  EXPECT_EQ(srv.RequestsOf<ReidxReq>("Reidx").at(0).pacing(), 5000000000);
  EXPECT_EQ(srv.RequestsOf<DropIdxReq>("DropIdx").at(0).pacing(), 0);
  for (const testing::Recorded& r : srv.Requests()) {
    SCOPED_TRACE(r.method);
    const auto* fields = r.request->GetDescriptor();
    EXPECT_EQ(r.request->GetReflection()->GetString(*r.request, fields->FindFieldByName("db")),
              "db");
    EXPECT_EQ(r.request->GetReflection()->GetString(*r.request, fields->FindFieldByName("coll")),
              "docs");
    ASSERT_TRUE(r.deadline);
  }

  // Statuses come back unchanged: NOT_FOUND of a delete is no ErrNotFound.
  srv.SetStatus("Del", grpc::Status(grpc::StatusCode::NOT_FOUND, "no doc"));
  util::Error err = coll->Delete("x");
  EXPECT_EQ(util::StatusCode(err), util::kNotFound);
  EXPECT_FALSE(util::Is(err, ErrNotFound));
  srv.SetStatus("Count", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(util::StatusCode(coll->Count().error()), util::kUnavailable);
  EXPECT_EQ(coll->Name(), "docs");
}

}  // namespace
}  // namespace quarndb
