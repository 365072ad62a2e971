// End-to-end tests of the reference server over real gRPC calls on an ephemeral port.
#include "server/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "quarndb.grpc.pb.h"
#include "server/archive/backup.h"
#include "server/archive/zipstream.h"
#include "server/rpc/broker.h"
#include "server/storage/wal.h"
#include "server/testing/testkit.h"
#include "util/file.h"
#include "util/jsonstream.h"
#include <quarndb/notification.h>
#include <quarndb/util/json.h>

namespace quarndb::server {
namespace {

using testkit::TempDir;

// An unreadable file is recorded as a test failure and comes back as an empty text, so the calling
// test runs on to its other checks.
std::string FileText(const std::string& path) {
  util::Result<std::string> text = util::ReadFile(path);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : std::string();
}

using grpc::StatusCode;

// libzip converts entry times with mktime, which rewrites the C library's time-zone state on
// every call unless TZ is set; the server does the same when it restores. Fixing TZ before any
// thread starts leaves that state read-only, so test and server threads never race on it.
[[maybe_unused]] const bool kZoneFixed = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return true;
}();

// Whether `unzip -t` accepts the archive file; true when unzip is not installed.
bool UnzipAccepts(const std::string& path) {
  if (std::system("command -v unzip >/dev/null 2>&1") != 0) return true;
  // -t reads each entry and checks its CRC without unpacking it to disk; exit status 0 means that
  // all of them passed.
  return std::system(("unzip -tqq " + path + " >/dev/null 2>&1").c_str()) == 0;
}

// The entries of an archive (name to content), read with libzip after its consistency check.
std::map<std::string, std::string> ZipEntries(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer: it reads straight from `bytes`, which must stay
  // alive until the archive is discarded below.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  // ZIP_CHECKCONS makes the open fail when the central directory and the local headers disagree,
  // which a plain open may let through.
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  if (!za) {
    ADD_FAILURE() << "not a valid archive: " << zip_error_strerror(&err);
    // After a failed open the source still belongs to the caller. After a successful one the
    // archive owns it, and zip_discard frees it.
    zip_source_free(src);
    zip_error_fini(&err);
    return out;
  }
  zip_error_fini(&err);
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    std::string& text = out[zip_get_name(za, idx, 0)];
    zip_file_t* f = zip_fopen_index(za, idx, 0);
    if (!f) {
      ADD_FAILURE() << zip_strerror(za);
      break;
    }
    char buf[65536];
    zip_int64_t k;
    while ((k = zip_fread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(k));
    // zip_fread returns 0 at the end of an entry and -1 on an error such as a wrong CRC, so a
    // broken entry shows up here and not as a short text.
    EXPECT_EQ(k, 0) << zip_file_strerror(f);
    zip_fclose(f);
  }
  // Discarding closes the archive without trying to write anything back.
  zip_discard(za);
  return out;
}

// Identifier of document `i` of EnvelopeLines: six digits, so that files list in number order.
std::string DocId(const std::string& prefix, int i) {
  // DocId("a", 42) gives "a000042". The padding keeps text order equal to number order up to
  // 999999, which the round-trip tests need because they compare whole entries byte for byte with
  // lines made in number order.
  char id[16];
  std::snprintf(id, sizeof id, "%06d", i);
  return prefix + id;
}

// Envelope lines of `n` documents DocId(prefix, i) of about `bytes` bytes each.
std::string EnvelopeLines(const std::string& prefix, int n, size_t bytes) {
  std::string lines;
  for (int i = 0; i < n; ++i) {
    lines += R"({"meta":{"ts":"2024-05-01T12:00:00Z"},"doc":{"_id":")" + DocId(prefix, i) +
             R"(","seq":)" + std::to_string(i) + R"(,"pad":")";
    // Letters that compress, but not to nothing.
    static const std::string kLetters = [] {
      // The seed is fixed and the generator's output is set by the standard, so each run works on
      // the same letters.
      std::mt19937 rnd(1);
      std::string s(1 << 16, ' ');
      for (char& ch : s) ch = static_cast<char>('a' + rnd() % 26);
      return s;
    }();
    // Each document starts 7919 letters after the one before, wrapping at 65536, so neighbours
    // differ: document 9 starts at 71271 - 65536 = 5735.
    for (size_t left = bytes, at = static_cast<size_t>(i) * 7919; left > 0;) {
      at %= kLetters.size();
      // A piece ends where the letters end and the next one starts again at 0. For 65536 bytes
      // from position 7919 that makes 57617 letters, then 7919.
      size_t k = std::min(left, kLetters.size() - at);
      lines.append(kLetters, at, k);
      left -= k;
      at += k;
    }
    lines += "\"}}\n";
  }
  return lines;
}

// Whether two sets of entries are the same; names the first difference (not the contents).
::testing::AssertionResult SameEntries(const std::map<std::string, std::string>& got,
                                       const std::map<std::string, std::string>& want) {
  // With equal counts, finding each wanted name below also proves that `got` has no extra entry.
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " entries, want " << want.size();
  }
  for (const auto& [name, text] : want) {
    auto it = got.find(name);
    if (it == got.end()) return ::testing::AssertionFailure() << "no entry " << name;
    if (it->second != text) {
      // This form of std::mismatch stops at the end of the shorter text, so when one text is the
      // beginning of the other the reported position is the shorter length.
      auto diff = std::mismatch(text.begin(), text.end(), it->second.begin(), it->second.end());
      return ::testing::AssertionFailure()
             << "entry " << name << " differs at byte " << (diff.first - text.begin()) << " ("
             << it->second.size() << " bytes, want " << text.size() << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// A stored archive holding the given entries, made by the streaming writer.
std::string MakeZip(const std::map<std::string, std::string>& entries) {
  // The map hands over the entries in name order, an empty text still makes an entry, and level 0
  // stores the bytes uncompressed. Finish has to come last, because a zip archive ends with its
  // directory of entries.
  std::string zip;
  ZipStreamWriter zw(
      [&](std::string_view p) {
        zip.append(p);
        return util::Error();
      },
      {.level = 0});
  for (const auto& [name, text] : entries) {
    EXPECT_FALSE(zw.StartEntry(name));
    EXPECT_FALSE(zw.Write(text));
  }
  EXPECT_FALSE(zw.Finish());
  return zip;
}

// Gives each test its own server on a free loopback port and a client stub for each of the two
// services. A test that needs other options changes opt_ and calls Restart; a change alone does
// nothing to the running server.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opt_.log_level = LogLevel::kOff;
    Start();
  }

  void Start() {
    opt_.listen = "127.0.0.1:0";
    auto srv = Server::Start(opt_);
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    srv_ = std::move(*srv);
    grpc::ChannelArguments args;
    // -1 lifts the client's own size limits, so a refused message was refused by the server.
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(srv_->port()),
                                        grpc::InsecureChannelCredentials(), args);
    db_ = QuarnDBService::NewStub(ch);
    ns_ = NotificationService::NewStub(ch);
  }
  // The stubs go first, which lets go of the client channel before the server stops. Without a
  // data directory the new server starts with an empty store, and several tests rely on that for a
  // clean start.
  void Restart() {
    db_.reset();
    ns_.reset();
    ASSERT_FALSE(srv_->Stop());
    srv_.reset();
    Start();
  }

  // Checks the status itself and returns the stored id, which is empty when the call was refused.
  // The ttl is in nanoseconds, so 1000000 is one millisecond, and 0 stores a document without
  // expiry.
  std::string Set(const std::string& coll, const std::string& obj, int64_t ttl = 0,
                  StatusCode want = StatusCode::OK) {
    grpc::ClientContext ctx;
    SetReq req;
    req.set_db("d");
    req.set_coll(coll);
    req.set_obj(obj);
    req.set_ttl(ttl);
    SetRes res;
    grpc::Status st = db_->Set(&ctx, req, &res);
    EXPECT_EQ(st.error_code(), want) << st.error_message();
    return res.id();
  }

  // Runs a Find and returns its status and the ids of the documents, in order.
  std::pair<StatusCode, std::vector<std::string>> Find(FindReq req) {
    grpc::ClientContext ctx;
    auto reader = db_->Find(&ctx, req);
    // The messages are joined before parsing, so it does not matter where the server cut the
    // result. Ids are filled in only for an OK status.
    std::string text;
    FindRes res;
    while (reader->Read(&res)) text += res.objs();
    grpc::Status st = reader->Finish();
    std::vector<std::string> ids;
    if (st.ok()) {
      auto envs = util::ReadResultStream(text);
      EXPECT_TRUE(envs.ok()) << text;
      if (envs.ok()) {
        for (const std::string& e : *envs) ids.push_back(util::JSONGet(e, "doc._id").String());
      }
    }
    return {st.error_code(), ids};
  }

  // Returns -1 for a failed call, which tests use to tell an unknown database (-1) from an
  // existing one whose collection is missing (0).
  int64_t Count(const std::string& db, const std::string& coll) {
    grpc::ClientContext ctx;
    CountReq req;
    req.set_db(db);
    req.set_coll(coll);
    CountRes res;
    grpc::Status st = db_->Count(&ctx, req, &res);
    return st.ok() ? res.count() : -1;
  }

  std::string Backup(const std::string& db, std::vector<std::string> colls = {},
                     StatusCode want = StatusCode::OK) {
    grpc::ClientContext ctx;
    BackupReq req;
    req.set_db(db);
    for (auto& c : colls) req.add_colls(c);
    auto reader = db_->BackupDB(&ctx, req);
    std::string zip;
    BackupRes res;
    // Each message may carry at most 65536 bytes of the archive. Whatever arrived before a failure
    // is returned too, so callers that expect an error ignore the result.
    while (reader->Read(&res)) {
      EXPECT_LE(res.bakfile().size(), 64u << 10);
      zip += res.bakfile();
    }
    EXPECT_EQ(reader->Finish().error_code(), want);
    return zip;
  }

  // Sends the archive in pieces of 32768 bytes, each naming the database and the collections
  // again. The results of Write are ignored because the server may refuse early and close the
  // stream; Finish then gives the reason.
  grpc::Status Restore(const std::string& db, const std::string& zip,
                       std::vector<std::string> colls = {}) {
    grpc::ClientContext ctx;
    RestoreRes res;
    auto writer = db_->RestoreDB(&ctx, &res);
    for (size_t off = 0; off < zip.size(); off += 32768) {
      RestoreReq req;
      req.set_db(db);
      for (auto& c : colls) req.add_colls(c);
      req.set_bakfile(zip.substr(off, 32768));
      writer->Write(req);
    }
    writer->WritesDone();
    return writer->Finish();
  }

  // Returns the whole envelope, metadata included, so comparing two results also compares the
  // timestamps. It is empty when the call was refused as expected.
  std::string GetEnvelope(const std::string& coll, const std::string& id,
                          StatusCode want = StatusCode::OK, const std::string& conds = "") {
    grpc::ClientContext ctx;
    GetReq req;
    req.set_db("d");
    req.set_coll(coll);
    req.set_docid(id);
    req.set_conds(conds);
    GetRes res;
    EXPECT_EQ(db_->Get(&ctx, req, &res).error_code(), want) << id;
    return res.obj();
  }

  ServerOptions opt_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<QuarnDBService::Stub> db_;
  std::unique_ptr<NotificationService::Stub> ns_;
};

// An id given as text is kept, a missing one is generated with 20 characters, and the number 42
// comes back as the text "42".
TEST_F(ServerTest, SetAssignsIdsAndGetReturnsEnvelope) {
  EXPECT_EQ(Set("c", R"({"_id":"x1","n":1})"), "x1");
  std::string gen = Set("c", R"({ "n" : 2 })");
  EXPECT_EQ(gen.size(), 20u);
  EXPECT_EQ(Set("c", "{}").size(), 20u);
  EXPECT_EQ(Set("c", R"({"_id":42})"), "42");

  std::string env = GetEnvelope("c", gen);
  // The stored document has its new _id in front and the spaces of the input removed.
  EXPECT_EQ(util::JSONGet(env, "doc").raw, R"({"_id":")" + gen + R"(","n":2})");
  EXPECT_EQ(util::JSONGet(env, "meta.ts").kind, util::JSONKind::kString);
  EXPECT_FALSE(util::JSONGet(env, "meta.exp").Exists());
  // Four stores with four different ids: x1, two generated ones and 42.
  EXPECT_EQ(Count("d", "c"), 4);

  // Conditions on Get: met, not met, malformed.
  GetEnvelope("c", "x1", StatusCode::OK, R"([{"fld":"n","op":"$eq","val":1}])");
  GetEnvelope("c", "x1", StatusCode::NOT_FOUND, R"([{"fld":"n","op":"$gt","val":1}])");
  GetEnvelope("c", "x1", StatusCode::INVALID_ARGUMENT, "[{");
  GetEnvelope("c", "nope", StatusCode::NOT_FOUND);
}

// "keep" is stored first so that the database and the collection exist; the refusals below are
// then due to the input, and the final count of 1 shows that nothing was added.
TEST_F(ServerTest, BadInputIsRefusedAndChangesNothing) {
  Set("c", R"({"_id":"keep"})");
  struct Case {
    std::string obj, ext;
    StatusCode want;
  };
  const Case kCases[] = {
      {"{", "", StatusCode::INVALID_ARGUMENT},
      {"[1,2]", "", StatusCode::INVALID_ARGUMENT},
      {"", "", StatusCode::INVALID_ARGUMENT},
      {R"({"_id":null})", "", StatusCode::INVALID_ARGUMENT},
      {R"({"_id":""})", "", StatusCode::INVALID_ARGUMENT},
      {R"({"_id":"ok"})", "{bad", StatusCode::INVALID_ARGUMENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.obj + " / " + c.ext);
    grpc::ClientContext ctx;
    SetReq req;
    req.set_db("d");
    req.set_coll("c");
    req.set_obj(c.obj);
    req.set_extmeta(c.ext);
    SetRes res;
    EXPECT_EQ(db_->Set(&ctx, req, &res).error_code(), c.want);
  }
  // The last case has a valid document with malformed extmeta, so this count also shows that bad
  // metadata keeps its document out.
  EXPECT_EQ(Count("d", "c"), 1);

  FindReq bad;
  bad.set_db("d");
  bad.set_coll("c");
  // A single condition object is refused, as conditions have to come in an array.
  bad.set_conds(R"({"fld":"a"})");
  EXPECT_EQ(Find(bad).first, StatusCode::INVALID_ARGUMENT);
  FindReq unknown;
  unknown.set_db("nodb");
  unknown.set_coll("c");
  EXPECT_EQ(Find(unknown).first, StatusCode::NOT_FOUND);
  EXPECT_EQ(Count("nodb", "c"), -1);
  Backup("nodb", {}, StatusCode::NOT_FOUND);
}

TEST_F(ServerTest, FindHonoursConditionsAnySkipAndLimit) {
  for (int i = 0; i < 6; ++i) {
    Set("c", R"({"_id":"k)" + std::to_string(i) + R"(","n":)" + std::to_string(i) + "}");
  }
  FindReq req;
  req.set_db("d");
  req.set_coll("c");
  req.set_all(true);
  // The text null stands for no conditions and matches all six documents.
  req.set_conds("null");
  EXPECT_EQ(Find(req).second.size(), 6u);

  // With `all` set, a document has to meet both conditions: 2 <= n < 5 leaves k2, k3 and k4.
  req.set_conds(R"([{"fld":"n","op":"$gte","val":2},{"fld":"n","op":"$lt","val":5}])");
  EXPECT_EQ(Find(req).second, (std::vector<std::string>{"k2", "k3", "k4"}));
  // o skips matches and l limits them: of k2, k3 and k4, skipping one and taking one leaves k3. A
  // limit of 0, set again below, means no limit.
  req.set_o(1);
  req.set_l(1);
  EXPECT_EQ(Find(req).second, (std::vector<std::string>{"k3"}));

  req.set_o(0);
  req.set_l(0);
  req.set_all(false);
  // With `all` off one condition is enough: k0 meets the first and k5 the second.
  req.set_conds(R"([{"fld":"n","op":"$eq","val":0},{"fld":"_id","op":"$eq","val":"k5"}])");
  EXPECT_EQ(Find(req).second, (std::vector<std::string>{"k0", "k5"}));

  req.set_conds(R"([{"fld":"n","op":"$gt","val":99}])");
  // A Find without matches answers NOT_FOUND and not an empty OK, unlike GetMany.
  EXPECT_EQ(Find(req).first, StatusCode::NOT_FOUND);

  // Times sent as RFC 3339 texts compare as instants, not as texts.
  Set("t", R"({"_id":"late","at":"2024-01-01T01:30:00+02:00"})");
  req.set_coll("t");
  // 01:30 at +02:00 is 23:30 UTC on the day before, so it lies before midnight UTC, although its
  // text sorts after the one it is compared with.
  req.set_conds(R"([{"fld":"at","op":"$lt","val":"2024-01-01T00:00:00Z"}])");
  EXPECT_EQ(Find(req).second, std::vector<std::string>{"late"});
}

// About 200 KB of documents in one result. A document lost or damaged where two messages meet
// would break the parsing in Find or lower the count.
TEST_F(ServerTest, FindResultSpansManyChunks) {
  std::string pad(2000, 'x');
  for (int i = 0; i < 100; ++i) Set("big", R"({"p":")" + pad + R"("})");
  FindReq req;
  req.set_db("d");
  req.set_coll("big");
  req.set_conds("null");
  auto [code, ids] = Find(req);
  EXPECT_EQ(code, StatusCode::OK);
  EXPECT_EQ(ids.size(), 100u);
}

TEST_F(ServerTest, GetManyBySelectorWithSkipAndLimit) {
  for (const char* id : {"a1", "a2", "b1"}) Set("c", std::string(R"({"_id":")") + id + "\"}");
  // The selector number decides how keys are read: 0 takes them as exact ids, 1 as prefixes, 2 as
  // patterns with wildcards.
  auto run = [&](int by, std::vector<std::string> keys, int64_t skip, int64_t limit) {
    grpc::ClientContext ctx;
    GetManyReq req;
    req.set_db("d");
    req.set_coll("c");
    req.set_getby(by);
    req.set_skip(skip);
    req.set_limit(limit);
    for (auto& k : keys) req.add_docids(k);
    auto reader = db_->GetMany(&ctx, req);
    std::string text;
    GetManyRes res;
    while (reader->Read(&res)) text += res.objs();
    EXPECT_TRUE(reader->Finish().ok());
    std::vector<std::string> ids;
    auto envs = util::ReadResultStream(text);
    EXPECT_TRUE(envs.ok()) << text;
    if (envs.ok()) {
      for (auto& e : *envs) ids.push_back(util::JSONGet(e, "doc._id").str);
    }
    return ids;
  };
  // The order of the keys is kept, the unknown zz is left out, and b1, asked for twice, is
  // returned once.
  EXPECT_EQ(run(0, {"b1", "zz", "a1", "b1"}, 0, 0), (std::vector<std::string>{"b1", "a1"}));
  // No match is an empty result with status OK, which `run` checks.
  EXPECT_EQ(run(0, {"zz"}, 0, 0), std::vector<std::string>{});
  // The prefix a matches a1 and a2, and skipping one leaves a2. The pattern below matches a1 and
  // b1, and a limit of one leaves a1.
  EXPECT_EQ(run(1, {"a"}, 1, 0), std::vector<std::string>{"a2"});
  EXPECT_EQ(run(2, {"*1"}, 0, 1), std::vector<std::string>{"a1"});
}

TEST_F(ServerTest, SetManyStoresEachMessageAsItArrives) {
  // 8192 documents of ~600 bytes: one message well over gRPC's default 4 MiB limit.
  std::string pad(600, 'y');
  grpc::ClientContext ctx;
  auto stream = db_->SetMany(&ctx);
  for (int batch = 0; batch < 2; ++batch) {
    SetManyReq req;
    req.set_db("d");
    req.set_coll("many");
    int n = batch == 0 ? 8192 : 3;
    for (int i = 0; i < n; ++i) {
      // Ids run on across the two messages, m0 to m8191 and then m8192 to m8194, so the loop below
      // can check the order of the replies against one counter.
      req.add_objs(R"({"_id":"m)" + std::to_string(batch * 8192 + i) + R"(","p":")" + pad + "\"}");
    }
    ASSERT_TRUE(stream->Write(req));
  }
  stream->WritesDone();
  std::vector<std::string> ids;
  SetManyRes res;
  while (stream->Read(&res)) ids.insert(ids.end(), res.ids().begin(), res.ids().end());
  ASSERT_TRUE(stream->Finish().ok());
  ASSERT_EQ(ids.size(), 8195u);
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], "m" + std::to_string(i));

  // A bad document stores nothing of its message and ends the call; the message before it was
  // stored and answered as it arrived.
  grpc::ClientContext ctx2;
  auto bad = db_->SetMany(&ctx2);
  SetManyReq ok, broken;
  for (auto* r : {&ok, &broken}) {
    r->set_db("d");
    r->set_coll("many2");
  }
  ok.add_objs(R"({"_id":"fine"})");
  broken.add_objs("not json");
  // This document is valid on its own; its absence from the ids and the count shows that the
  // message is refused as a whole.
  broken.add_objs(R"({"_id":"lost"})");
  bad->Write(ok);
  bad->Write(broken);
  bad->WritesDone();
  ids.clear();
  while (bad->Read(&res)) ids.insert(ids.end(), res.ids().begin(), res.ids().end());
  EXPECT_EQ(bad->Finish().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(ids, std::vector<std::string>{"fine"});
  EXPECT_EQ(Count("d", "many2"), 1);
}

TEST_F(ServerTest, SetManyAnswersEachMessageBeforeTheNext) {
  grpc::ClientContext ctx;
  // A server that held its replies back until the stream ended would block the Read below; the
  // deadline turns that into a failure.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto stream = db_->SetMany(&ctx);
  SetManyRes res;
  for (int i = 0; i < 3; ++i) {
    SetManyReq req;
    req.set_db("d");
    req.set_coll("step");
    req.add_objs(R"({"_id":"s)" + std::to_string(i) + "\"}");
    ASSERT_TRUE(stream->Write(req));
    // The reply comes while the stream is still open for more.
    ASSERT_TRUE(stream->Read(&res));
    EXPECT_EQ(std::vector<std::string>(res.ids().begin(), res.ids().end()),
              std::vector<std::string>{"s" + std::to_string(i)});
    // A separate call already sees the document, so the reply stands for a finished store and not
    // just for a received message.
    EXPECT_EQ(Count("d", "step"), i + 1);
  }
  stream->WritesDone();
  EXPECT_FALSE(stream->Read(&res));
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(ServerTest, MessageOverTheLimitIsResourceExhausted) {
  opt_.max_message_bytes = 1 << 20;
  Restart();
  // The document is 2 MiB against a limit of 1 MiB.
  Set("c", R"({"p":")" + std::string(2 << 20, 'z') + "\"}", 0, StatusCode::RESOURCE_EXHAUSTED);
  // -1 and not 0: the refused Set did not even create the database.
  EXPECT_EQ(Count("d", "c"), -1);
}

TEST_F(ServerTest, ExpiredDocumentsDisappear) {
  std::string id = Set("c", "{}", 1000000);  // 1 ms
  Set("c", R"({"_id":"stays"})");
  std::string kept = GetEnvelope("c", "stays");
  // The reaper works once a second, far longer than this sleep, so the checks below do not depend
  // on it: Get and Count have to leave out an expired document by themselves.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  GetEnvelope("c", id, StatusCode::NOT_FOUND);
  EXPECT_EQ(Count("d", "c"), 1);
}

TEST_F(ServerTest, BackupIsAZipThatRestoresIdenticalDocuments) {
  Set("users", R"({"_id":"u1","name":"Ann"})");
  Set("users", R"({"_id":"u2","name":"Bo","tags":["a","b"]})");
  Set("jobs", R"({"_id":"j1"})");
  std::string u1 = GetEnvelope("users", "u1"), u2 = GetEnvelope("users", "u2");
  std::string zip = Backup("d");

  // A real archive: one entry per collection, one envelope per line.
  TempDir dir;
  std::string path = dir.path() + "/d.zip";
  // The temporary stream closes at the end of the statement, so the file is complete before unzip
  // and libzip open it.
  std::ofstream(path, std::ios::binary) << zip;
  EXPECT_TRUE(UnzipAccepts(path));
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), 2);
  // Entries come in name order, although users was stored before jobs.
  EXPECT_STREQ(zip_get_name(za, 0, 0), "jobs.jsonl");
  EXPECT_STREQ(zip_get_name(za, 1, 0), "users.jsonl");
  zip_close(za);

  grpc::ClientContext ctx;
  DropDBReq drop;
  drop.set_db("d");
  DropRes dres;
  ASSERT_TRUE(db_->DropDB(&ctx, drop, &dres).ok());
  EXPECT_EQ(Count("d", "users"), -1);

  // The archive holds both collections but only users is asked for. The database exists again
  // afterwards, so the count of jobs is 0 and not -1.
  ASSERT_TRUE(Restore("d", zip, {"users"}).ok());
  // Equal envelopes mean that the restore kept the original store times too, instead of setting
  // new ones.
  EXPECT_EQ(GetEnvelope("users", "u1"), u1);
  EXPECT_EQ(GetEnvelope("users", "u2"), u2);
  EXPECT_EQ(Count("d", "jobs"), 0);  // not selected

  // Only the named collections go into a backup; an unknown one is refused.
  EXPECT_NE(Backup("d", {"users"}).size(), 0u);
  Backup("d", {"nope"}, StatusCode::NOT_FOUND);
}

TEST_F(ServerTest, LargeBackupStreamsAnArchiveThatRoundTrips) {
  // Entries of many 64 KiB messages, at each archive level the server offers.
  const std::map<std::string, std::string> entries = {
      {"a.jsonl", EnvelopeLines("a", 1500, 500)},
      {"b.jsonl", ""},
      {"c.jsonl", EnvelopeLines("c", 40, 9000)},
  };
  // The archive is built by the helper and not by a backup, so its entries are known in advance
  // and the same for each level.
  const std::string seed = MakeZip(entries);
  TempDir dir;
  for (int level : {0, 1, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    opt_.backup_level = level;
    // There is no data directory, so this also empties the store and each level starts from the
    // same state.
    Restart();
    ASSERT_TRUE(Restore("d", seed).ok());
    std::string zip = Backup("d");
    // More than one message of 64 KiB, so the archive really was sent in pieces, even at level 9.
    EXPECT_GT(zip.size(), 64u << 10);
    EXPECT_TRUE(SameEntries(ZipEntries(zip), entries));
    std::string path = dir.path() + "/d.zip";
    std::ofstream(path, std::ios::binary) << zip;
    EXPECT_TRUE(UnzipAccepts(path));

    // And the server's archive restores (through libzip) to the same documents.
    ASSERT_TRUE(Restore("d2", zip).ok());
    EXPECT_EQ(Count("d2", "a"), 1500);
    EXPECT_EQ(Count("d2", "b"), 0);
    // A backup of the restored copy has to equal the starting entries as well, including b, which
    // exists but is empty.
    EXPECT_TRUE(SameEntries(ZipEntries(Backup("d2")), entries));
  }
}

TEST_F(ServerTest, BackupShowsOneMomentWhileWritesGoOn) {
  ASSERT_TRUE(Restore("d", MakeZip({{"a.jsonl", EnvelopeLines("x", 800, 200)},
                                    {"b.jsonl", EnvelopeLines("x", 800, 200)}}))
                  .ok());
  // The writer stores version v of "hot" in a, then in b: any moment of the database has
  // b's version equal to a's or one behind.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int v = 1; !stop; ++v) {
      for (const char* coll : {"a", "b"}) {
        Set(coll, R"({"_id":"hot","v":)" + std::to_string(v) + "}");
      }
      // Also replace and delete documents the backup is reading.
      Set("a", R"({"_id":")" + DocId("x", v % 800) + R"(","gone":false})");
      grpc::ClientContext ctx;
      DelReq del;
      del.set_db("d");
      del.set_coll("b");
      del.set_docid(DocId("x", v % 800));
      DelRes res;
      (void)db_->Del(&ctx, del, &res);
    }
  });
  // Finds the line around the "hot" document and returns its v. It returns 0 when the document is
  // not there yet, which fits the rule below as version 0.
  auto version = [](const std::string& text) {
    size_t at = text.find(R"("_id":"hot")");
    if (at == std::string::npos) return 0L;
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, text.find('\n', at) - start);
    return static_cast<long>(std::stol(util::JSONGet(line, "doc.v").raw));
  };
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("backup " + std::to_string(i));
    std::map<std::string, std::string> got = ZipEntries(Backup("d"));
    ASSERT_EQ(got.size(), 2u);
    long a = version(got["a.jsonl"]), b = version(got["b.jsonl"]);
    // Between the two stores of round 7, a is at 7 and b still at 6. If b were ahead, or more than
    // one behind, the two entries would show different moments.
    EXPECT_TRUE(b == a || b == a - 1) << "a=" << a << " b=" << b;
  }
  stop = true;
  // Joined before `stop` and the writer's lambda go out of scope, as the thread refers to them.
  writer.join();
}

TEST_F(ServerTest, ClientLeavingMidBackupEndsTheCall) {
  std::ostringstream log;
  opt_.log = &log;
  opt_.log_level = LogLevel::kInfo;
  opt_.backup_level = 0;
  Restart();
  // More than the transport buffers between the two, so the server is still sending.
  const std::string text = EnvelopeLines("x", 160, 64 << 10);
  // 160 documents of 64 KiB make more than 10 MiB, and at level 0 the archive is no smaller.
  ASSERT_TRUE(Restore("d", MakeZip({{"c.jsonl", text}})).ok());
  {
    grpc::ClientContext ctx;
    BackupReq req;
    req.set_db("d");
    auto reader = db_->BackupDB(&ctx, req);
    BackupRes res;
    // One message has to arrive before the cancel, so that the backup is certainly under way.
    ASSERT_TRUE(reader->Read(&res));
    ctx.TryCancel();
    // Messages already on their way are read off first; Finish then gives the status of the call.
    while (reader->Read(&res)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), StatusCode::CANCELLED);
  }
  EXPECT_EQ(Count("d", "c"), 160);  // still serving
  ASSERT_FALSE(srv_->Stop());       // waits for the backup call to end
  const std::string all = log.str();
  // The server is stopped by now, so the log line of the call is complete and no thread is writing
  // to the stream.
  size_t at = all.find("BackupDB db=\"d\" ");
  ASSERT_NE(at, std::string::npos) << all;
  std::string line = all.substr(at, all.find('\n', at) - at);
  EXPECT_NE(line.find("status=1 "), std::string::npos) << line;  // CANCELLED
  long sent = std::stol(line.substr(line.find(" n=") + 3));
  // The n= value of the line is compared with the size of the text alone. A backup sent to its end
  // would reach at least that much, so a smaller number shows that the server broke off.
  EXPECT_LT(sent, static_cast<long>(text.size())) << line;
}

TEST_F(ServerTest, CorruptArchiveFailsRestoreAndChangesNothing) {
  Set("users", R"({"_id":"u1"})");
  std::string zip = Backup("d");
  Set("users", R"({"_id":"u2"})");

  std::string truncated = zip.substr(0, zip.size() / 2);
  std::string flipped = zip;
  // A local header has 30 fixed bytes, followed by the 11 of the name, so the data starts at 41
  // and byte 45 lies inside it. Changing it leaves the structure whole and breaks the content.
  flipped[30 + std::string("users.jsonl").size() + 4] ^= 0x5a;  // inside the entry's data
  for (const std::string& bad : {truncated, flipped, std::string("not a zip at all")}) {
    grpc::Status st = Restore("d", bad);
    EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT) << st.error_message();
  }
  // The archive was taken before u2 was stored, so a restore that had gone through would have left
  // one document.
  EXPECT_EQ(Count("d", "users"), 2);
  EXPECT_EQ(Restore("", zip).error_code(), StatusCode::INVALID_ARGUMENT);
}

TEST_F(ServerTest, ResourceLimitsAnswerResourceExhaustedAndChangeNothing) {
  opt_.max_restore_bytes = 64 << 10;
  opt_.max_archive_bytes = 1 << 20;
  opt_.max_docs_per_message = 10;
  opt_.max_streams_per_client = 2;
  Restart();
  Set("users", R"({"_id":"u1"})");

  // An upload over the limit, and a small archive that inflates past it.
  std::string lines;
  // Over 4 MiB of one repeated line compresses to very little, while its full size is beyond the 1
  // MiB allowed per archive.
  while (lines.size() < (4u << 20)) {
    lines += R"({"meta":{"ts":"2024-05-01T12:00:00Z"},"doc":{"_id":"b"}})"
             "\n";
  }
  std::string bomb;
  {
    ZipStreamWriter zw(
        [&](std::string_view p) {
          bomb.append(p);
          return util::Error();
        },
        {.level = 1});
    ASSERT_FALSE(zw.StartEntry("users.jsonl"));
    ASSERT_FALSE(zw.Write(lines));
    ASSERT_FALSE(zw.Finish());
  }
  // Makes sure that the upload itself stays below max_restore_bytes, so the refusal can only come
  // from the unpacked size.
  ASSERT_LT(bomb.size(), 64u << 10);
  for (const std::string& zip : {bomb, std::string(100 << 10, 'x')}) {
    // The second upload is 100 KiB of x, over the upload limit of 64 KiB and no archive at all.
    // RESOURCE_EXHAUSTED and not INVALID_ARGUMENT shows that its size is what gets it refused.
    grpc::Status st = Restore("d", zip);
    EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  }
  EXPECT_EQ(Count("d", "users"), 1);
  GetEnvelope("users", "b", StatusCode::NOT_FOUND);

  // Documents per SetMany message.
  for (int n : {11, 10}) {
    grpc::ClientContext ctx;
    auto stream = db_->SetMany(&ctx);
    SetManyReq req;
    req.set_db("d");
    req.set_coll("many");
    for (int i = 0; i < n; ++i) req.add_objs("{}");
    stream->Write(req);
    stream->WritesDone();
    SetManyRes res;
    while (stream->Read(&res)) {
    }
    EXPECT_EQ(stream->Finish().error_code(),
              n > 10 ? StatusCode::RESOURCE_EXHAUSTED : StatusCode::OK);
  }
  // Ten come from the message at the limit; the one with 11 documents added none.
  EXPECT_EQ(Count("d", "many"), 10);

  // Open streams per client: two subscriptions hold both places.
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
  std::vector<std::unique_ptr<grpc::ClientReader<::Notification>>> subs;
  for (int i = 0; i < 2; ++i) {
    // A context has to live as long as its call, so both are kept in a vector until their streams
    // are finished.
    ctxs.push_back(std::make_unique<grpc::ClientContext>());
    SubscribeReq req;
    req.set_subid("s" + std::to_string(i));
    subs.push_back(ns_->Subscribe(ctxs.back().get(), req));
  }
  FindReq find;
  find.set_db("d");
  find.set_coll("users");
  StatusCode code = StatusCode::OK;
  // Subscribe returns before the server has counted the stream, so Find is tried for up to 100
  // times 20 ms, about two seconds, until both places are taken.
  for (int i = 0; i < 100 && code != StatusCode::RESOURCE_EXHAUSTED; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    code = Find(find).first;
  }
  EXPECT_EQ(code, StatusCode::RESOURCE_EXHAUSTED);
  // Ending one stream has to give its place back. The server notices the cancel a little later,
  // hence the second round of tries.
  ctxs[0]->TryCancel();
  ::Notification n;
  while (subs[0]->Read(&n)) {
  }
  (void)subs[0]->Finish();
  for (int i = 0; i < 100 && code != StatusCode::OK; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    code = Find(find).first;
  }
  EXPECT_EQ(code, StatusCode::OK);
  ctxs[1]->TryCancel();
  while (subs[1]->Read(&n)) {
  }
  (void)subs[1]->Finish();
}

TEST_F(ServerTest, EmptyDatabaseBacksUpToAValidEmptyArchive) {
  Set("c", R"({"_id":"x"})");
  grpc::ClientContext ctx;
  DropCollReq req;
  req.set_db("d");
  req.set_coll("c");
  DropRes res;
  ASSERT_TRUE(db_->DropColl(&ctx, req, &res).ok());
  std::string zip = Backup("d");
  // An archive without entries is just the end record of the zip format, which is 22 bytes long.
  EXPECT_EQ(zip.size(), 22u);
  EXPECT_TRUE(Restore("d2", zip).ok());
  grpc::ClientContext lctx;
  ListDBsRes dbs;
  ASSERT_TRUE(db_->ListDBs(&lctx, ListDBsReq(), &dbs).ok());
  // d outlives the loss of its last collection, and restoring an empty archive is enough to create
  // d2.
  EXPECT_EQ(std::vector<std::string>(dbs.dbs().begin(), dbs.dbs().end()),
            (std::vector<std::string>{"d", "d2"}));
}

TEST_F(ServerTest, DataDirKeepsEverythingAcrossRestarts) {
  TempDir dir;
  opt_.data_dir = dir.path();
  Restart();
  Set("c", R"({"_id":"a","v":1})");
  Set("c", R"({"_id":"b"})");
  // The second store of "a" replaces the first, so after the restart the newer version has to win
  // and the deleted "b" has to stay away.
  Set("c", R"({"_id":"a","v":2})");
  grpc::ClientContext ctx;
  DelReq del;
  del.set_db("d");
  del.set_coll("c");
  del.set_docid("b");
  DelRes dres;
  ASSERT_TRUE(db_->Del(&ctx, del, &dres).ok());
  std::string a = GetEnvelope("c", "a");

  // A crash mid-write leaves a frame cut short at the end of the log: it is dropped.
  std::string torn = WalFrame(
      R"({"o":"set","db":"d","coll":"c","env":"{\"meta\":{\"ts\":\"2024-01-01T00:00:00Z\"},\"doc\":{\"_id\":\"torn\"}}"})");
  std::ofstream(dir.path() + "/wal.log", std::ios::app) << torn.substr(0, torn.size() - 4);
  Restart();
  // The same envelope as before the restart, its timestamp included.
  EXPECT_EQ(GetEnvelope("c", "a"), a);
  GetEnvelope("c", "b", StatusCode::NOT_FOUND);
  GetEnvelope("c", "torn", StatusCode::NOT_FOUND);
  EXPECT_EQ(Count("d", "c"), 1);
}

TEST_F(ServerTest, IndexDeclarations) {
  Set("c", "{}");
  auto idx = [&](const std::string& fields, StatusCode want = StatusCode::OK) {
    grpc::ClientContext ctx;
    IdxFieldsReq req;
    req.set_db("d");
    req.set_coll("c");
    req.set_fields(fields);
    IdxFieldsRes res;
    EXPECT_EQ(db_->IdxFields(&ctx, req, &res).error_code(), want) << fields;
    return res.needsreindex();
  };
  auto has = [&](const std::string& f) {
    grpc::ClientContext ctx;
    HasIdxReq req;
    req.set_db("d");
    req.set_coll("c");
    req.set_field(f);
    HasIdxRes res;
    EXPECT_TRUE(db_->HasIdx(&ctx, req, &res).ok());
    return res.idxexists();
  };
  EXPECT_TRUE(idx(R"(["a","b.c"])"));
  // Field a is already declared, so nothing new needs indexing; null on the next line adds no
  // field either.
  EXPECT_FALSE(idx(R"(["a"])"));
  EXPECT_FALSE(idx("null"));
  // Only a flat list of names or null; anything nested is refused before it is decoded.
  for (const std::string& bad : {std::string(R"([1])"), std::string(R"("[a")"), std::string("{}"),
                                 std::string(R"([["a"]])"), std::string(100000, '[')}) {
    // The last of the inputs is 100000 open brackets, which has to end in an ordinary refusal.
    idx(bad, StatusCode::INVALID_ARGUMENT);
  }
  EXPECT_TRUE(has("b.c"));
  EXPECT_FALSE(has("zz"));
  grpc::ClientContext ctx;
  DropIdxReq drop;
  drop.set_db("d");
  drop.set_coll("c");
  DropRes res;
  ASSERT_TRUE(db_->DropIdx(&ctx, drop, &res).ok());
  EXPECT_FALSE(has("a"));
  // _id still counts as indexed after the drop, though nobody declared it here.
  EXPECT_TRUE(has("_id"));
}

TEST_F(ServerTest, ShieldsConflictUntilReleased) {
  auto lock = [&](std::vector<std::string> ex, std::vector<std::string> sh, int ms,
                  std::string* id) {
    grpc::ClientContext ctx;
    // The deadline stands for the caller's patience: a lock that conflicts is waited for until
    // shortly before it.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(ms));
    ShieldReq req;
    req.set_db("d");
    for (auto& n : ex) req.add_exclusive(n);
    for (auto& n : sh) req.add_shared(n);
    ShieldRes res;
    grpc::Status st = db_->Shield(&ctx, req, &res);
    // Left empty by a refused request, as no shield exists then.
    if (id) *id = res.shieldid();
    return st.error_code();
  };
  auto unlock = [&](const std::string& id) {
    grpc::ClientContext ctx;
    UnshieldReq req;
    req.set_shieldid(id);
    UnshieldRes res;
    return db_->Unshield(&ctx, req, &res).ok();
  };
  std::string s1, s2, s3;
  ASSERT_EQ(lock({}, {"users"}, 1000, &s1), StatusCode::OK);
  ASSERT_EQ(lock({}, {"users"}, 1000, &s2), StatusCode::OK);  // shared with shared
  // Held by another shield: ABORTED, answered before the caller's deadline.
  EXPECT_EQ(lock({"users"}, {}, 1000, nullptr), StatusCode::ABORTED);
  // Names are compared as whole texts, so the shared locks on users do not stand in the way of
  // users_a1.
  EXPECT_EQ(lock({"users_a1"}, {}, 1000, &s3), StatusCode::OK);  // another name
  // A document lock takes every identifier Set takes, path separators included.
  for (const std::string id : {"a/b", "a\\b", "..", "x\ny"}) {
    SCOPED_TRACE(id);
    std::string s;
    EXPECT_EQ(Set("users", R"({"_id":)" + util::JSONQuote(id) + "}"), id);
    // A document lock is named by the collection, an underscore and the id. The id was stored just
    // before, which shows that Set and Shield take the same texts.
    ASSERT_EQ(lock({"users_" + id}, {}, 1000, &s), StatusCode::OK);
    EXPECT_TRUE(unlock(s));
  }
  EXPECT_EQ(lock({""}, {}, 1000, nullptr), StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(unlock(s1));
  EXPECT_TRUE(unlock(s2));
  EXPECT_TRUE(unlock(s2));  // releasing again is fine: clients repeat releases

  // A waiting request gets the locks as soon as they are released.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unlock(s3);
  });
  // users is free but users_a1 is still held by s3, so the request waits until the other thread
  // lets go after 100 ms, well within its five seconds.
  EXPECT_EQ(lock({"users_a1", "users"}, {}, 5000, nullptr), StatusCode::OK);
  releaser.join();
}

TEST_F(ServerTest, SubscribersGetMatchingStoresAndDeletes) {
  grpc::ClientContext ctx;
  SubscribeReq req;
  req.set_subid("sub1");
  req.set_db("d");
  req.set_coll("watched");
  req.set_event(EvtAny);
  auto reader = ns_->Subscribe(&ctx, req);
  grpc::ClientContext ctx2;
  SubscribeReq deletes = req;
  // Differs from the first subscription only in its id and the event, so any difference in what
  // the two receive comes from the event filter.
  deletes.set_subid("sub2");
  deletes.set_event(EvtDelete);
  auto del_reader = ns_->Subscribe(&ctx2, deletes);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let both register

  Set("other", R"({"_id":"x"})");
  Set("watched", R"({"_id":"w1"})");
  grpc::ClientContext dctx;
  DelReq del;
  del.set_db("d");
  del.set_coll("watched");
  del.set_docid("w1");
  DelRes dres;
  ASSERT_TRUE(db_->Del(&dctx, del, &dres).ok());

  ::Notification n;
  // The store into "other" came first; reading w1 here shows that it was filtered out.
  ASSERT_TRUE(reader->Read(&n));
  EXPECT_EQ(n.subid(), "sub1");
  EXPECT_EQ(n.docid(), "w1");
  EXPECT_EQ(n.op(), EvtStore);
  ASSERT_TRUE(reader->Read(&n));
  EXPECT_EQ(n.op(), EvtDelete);
  // The first message on this stream is already the delete, so the store of w1 was not sent to it.
  ASSERT_TRUE(del_reader->Read(&n));
  EXPECT_EQ(n.op(), EvtDelete);
  EXPECT_EQ(n.coll(), "watched");

  grpc::ClientContext uctx;
  UnsubscribeReq un;
  un.set_subid("sub1");
  UnsubscribeRes ures;
  ASSERT_TRUE(ns_->Unsubscribe(&uctx, un, &ures).ok());
  // Unsubscribing ends the stream from the server's side with status OK. The second stream is
  // cancelled by the client instead, so its status is not checked.
  EXPECT_FALSE(reader->Read(&n));
  EXPECT_TRUE(reader->Finish().ok());
  ctx2.TryCancel();
  while (del_reader->Read(&n)) {
  }
  del_reader->Finish().ok();
}

// A watcher that keeps a copy of a collection from its notifications ends up with the collection
// as it is after a restore over it and a drop of its database.
TEST_F(ServerTest, DropsAndRestoresReachWatchers) {
  Set("watched", R"({"_id":"w1"})");
  Set("watched", R"({"_id":"w2"})");
  std::string zip = Backup("d", {"watched"});
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));  // none missing
  SubscribeReq req;
  req.set_subid("copy");
  req.set_db("d");
  req.set_coll("watched");
  req.set_event(EvtAny);
  auto reader = ns_->Subscribe(&ctx, req);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it register

  // w3 is not in the archive, so the restore has to tell the watcher that it is gone.
  Set("watched", R"({"_id":"w3"})");
  ASSERT_TRUE(Restore("d", zip, {"watched"}).ok());
  grpc::ClientContext dctx;
  DropDBReq drop;
  drop.set_db("d");
  DropRes dres;
  ASSERT_TRUE(db_->DropDB(&dctx, drop, &dres).ok());

  std::set<std::string> copy;
  std::vector<std::string> got;
  ::Notification n;
  // Six events are due: the store of w3, three from the restore and two from the drop. The
  // deadline of the call ends the loop if one never comes.
  while (got.size() < 6 && reader->Read(&n)) {
    got.push_back((n.op() == EvtStore ? "store " : "delete ") + n.docid());
    if (n.op() == EvtStore) copy.insert(n.docid());
    if (n.op() == EvtDelete) copy.erase(n.docid());
    // After store w3, delete w3, store w1 and store w2 the restore has been told in full and the
    // drop has not begun.
    if (got.size() == 4) {
      EXPECT_EQ(copy, (std::set<std::string>{"w1", "w2"}));  // as restored
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"store w3", "delete w3", "store w1", "store w2",
                                           "delete w1", "delete w2"}));
  EXPECT_TRUE(copy.empty());
  ctx.TryCancel();
  while (reader->Read(&n)) {
  }
  (void)reader->Finish();
}

TEST_F(ServerTest, ASecondServerOnTheSameDataDirectoryOrPortIsRefused) {
  TempDir dir;
  opt_.data_dir = dir.path();
  Restart();
  Set("c", R"({"_id":"a"})");
  const std::string log = FileText(dir.path() + "/wal.log");
  // Same data directory but a port of its own, so only the directory can be the cause of the
  // refusal.
  ServerOptions other = opt_;
  other.listen = "127.0.0.1:0";
  auto second = Server::Start(other);
  ASSERT_FALSE(second.ok());
  const std::string& msg = second.error().message();
  EXPECT_NE(msg.find("data directory " + dir.path() + " is in use"), std::string::npos) << msg;
  // Both servers run in this process, so the holder named in the message is the test itself.
  EXPECT_NE(msg.find("pid " + std::to_string(::getpid())), std::string::npos) << msg;
  // The refused start must leave the log of the running server as it was, byte for byte.
  EXPECT_EQ(FileText(dir.path() + "/wal.log"), log);
  Set("c", R"({"_id":"b"})");  // the first goes on

  // Nor may two servers share a port.
  ServerOptions same_port;
  same_port.log_level = LogLevel::kOff;
  // This one has no data directory, so only the port is in conflict.
  same_port.listen = "127.0.0.1:" + std::to_string(srv_->port());
  EXPECT_FALSE(Server::Start(same_port).ok());
  Restart();
  // Both documents survive the restart, including b, which was stored after the refused start.
  EXPECT_EQ(Count("d", "c"), 2);
}

// A data directory served read-only answers reads over the wire, refuses writes with
// FAILED_PRECONDITION, and is left exactly as it was, stop included.
TEST_F(ServerTest, AReadOnlyDataDirectoryIsServedForReads) {
  TempDir dir;
  opt_.data_dir = dir.path();
  Restart();
  Set("c", R"({"_id":"a"})");
  opt_.read_only = true;
  // The server stopped here was still writable and rewrites its log on the way out, so the text to
  // compare with is taken only afterwards.
  Restart();
  const std::string log = FileText(dir.path() + "/wal.log");
  EXPECT_EQ(Count("d", "c"), 1);
  Set("c", R"({"_id":"b"})", 0, StatusCode::FAILED_PRECONDITION);
  // Stops one read-only server and starts another, so the comparison below covers both a stop and
  // a start.
  Restart();
  EXPECT_EQ(FileText(dir.path() + "/wal.log"), log);
  EXPECT_EQ(Count("d", "c"), 1);

  ServerOptions no_dir;
  no_dir.listen = "127.0.0.1:0";
  no_dir.read_only = true;
  auto refused = Server::Start(no_dir);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("--read-only needs --data-dir"), std::string::npos)
      << refused.error().message();
}

TEST_F(ServerTest, StopEndsOpenSubscriptions) {
  grpc::ClientContext ctx;
  SubscribeReq req;
  req.set_subid("s");
  auto reader = ns_->Subscribe(&ctx, req);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(srv_->Stop());
  ::Notification n;
  EXPECT_FALSE(reader->Read(&n));
  // A stop of the server ends the stream with an error, while Unsubscribe ends it with OK, so a
  // client can tell the two apart.
  EXPECT_FALSE(reader->Finish().ok());
}

TEST_F(ServerTest, DeepOrDuplicateInputIsRefusedAndTheServerKeepsAnswering) {
  // nested(2) is "[[]]".
  const auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
  };
  const auto conds = [](const std::string& val) {
    return R"([{"fld":"n","op":"$eq","val":)" + val + "}]";
  };
  Set("c", R"({"_id":"x1","n":1})");
  // A million opening and a million closing brackets.
  const std::string deepConds = conds(nested(1000000));  // about 2 MB
  FindReq find;
  find.set_db("d");
  find.set_coll("c");
  find.set_conds(deepConds);
  EXPECT_EQ(Find(find).first, StatusCode::INVALID_ARGUMENT);
  GetEnvelope("c", "x1", StatusCode::INVALID_ARGUMENT, deepConds);
  find.set_conds(R"([{"fld":"n","op":"$eq","val":1,"val":2}])");
  EXPECT_EQ(Find(find).first, StatusCode::INVALID_ARGUMENT);
  // The array and the object of the condition add two levels, so the whole text is exactly at the
  // limit.
  find.set_conds(conds(nested(util::kMaxJSONDepth - 2)));
  EXPECT_EQ(Find(find).first, StatusCode::NOT_FOUND);  // deep but allowed: no match

  // Documents: the envelope adds one level, so a document may nest one level less than the
  // limit and is then stored, backed up and restored like any other.
  const auto doc = [](const std::string& v) { return R"({"_id":"deep","v":)" + v + "}"; };
  Set("c", doc(nested(1000000)), 0, StatusCode::INVALID_ARGUMENT);
  // The document object adds one level and the envelope another, so this comes out one level above
  // the limit. The same with - 2 below fits exactly.
  Set("c", doc(nested(util::kMaxJSONDepth - 1)), 0, StatusCode::INVALID_ARGUMENT);
  Set("c", R"({"_id":"a","_id":"b"})", 0, StatusCode::INVALID_ARGUMENT);
  Set("c", R"({"_id":"a","x":{"k":1,"k":2}})", 0, StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(Set("c", doc(nested(util::kMaxJSONDepth - 2))), "deep");
  ASSERT_TRUE(Restore("e", Backup("d")).ok());
  // x1 and deep, the two documents stored; the refused ones did not reach the backup.
  EXPECT_EQ(Count("e", "c"), 2);

  // An archive whose envelope names a member twice is refused and changes nothing.
  const std::string dup = R"({"meta":{"ts":"2024-05-01T12:00:00Z"},"doc":{"_id":"a","_id":"b"}})"
                          "\n";
  EXPECT_FALSE(Restore("e", MakeZip({{"c.jsonl", dup}})).ok());
  EXPECT_EQ(Count("e", "c"), 2);

  // A ping after all the deep inputs shows that the server process is still answering.
  grpc::ClientContext ctx;
  PingRes pong;
  EXPECT_TRUE(db_->Ping(&ctx, PingReq(), &pong).ok());
  EXPECT_EQ(Count("d", "c"), 2);
}

TEST_F(ServerTest, BadNamesAreRefusedByEveryMethod) {
  Set("c", R"({"_id":"x"})");
  using Call = std::function<grpc::Status(const std::string& db, const std::string& coll)>;
  // Each entry makes one call with the given database and collection names and valid values
  // elsewhere, so the names are the only thing that can be refused.
  const std::vector<std::pair<std::string, Call>> calls = {
      {"Set",
       [this](const std::string& db, const std::string& coll) {
         grpc::ClientContext ctx;
         SetReq req;
         req.set_db(db);
         req.set_coll(coll);
         req.set_obj("{}");
         SetRes res;
         return db_->Set(&ctx, req, &res);
       }},
      {"Get",
       [this](const std::string& db, const std::string& coll) {
         grpc::ClientContext ctx;
         GetReq req;
         req.set_db(db);
         req.set_coll(coll);
         req.set_docid("x");
         GetRes res;
         return db_->Get(&ctx, req, &res);
       }},
      {"Count",
       [this](const std::string& db, const std::string& coll) {
         grpc::ClientContext ctx;
         CountReq req;
         req.set_db(db);
         req.set_coll(coll);
         CountRes res;
         return db_->Count(&ctx, req, &res);
       }},
      {"Find",
       [this](const std::string& db, const std::string& coll) {
         grpc::ClientContext ctx;
         FindReq req;
         req.set_db(db);
         req.set_coll(coll);
         auto reader = db_->Find(&ctx, req);
         FindRes res;
         while (reader->Read(&res)) {
         }
         return reader->Finish();
       }},
      {"DropColl",
       [this](const std::string& db, const std::string& coll) {
         grpc::ClientContext ctx;
         DropCollReq req;
         req.set_db(db);
         req.set_coll(coll);
         DropRes res;
         return db_->DropColl(&ctx, req, &res);
       }},
      {"BackupDB",
       [this](const std::string& db, const std::string& coll) {
         grpc::ClientContext ctx;
         BackupReq req;
         req.set_db(db);
         req.add_colls(coll);
         auto reader = db_->BackupDB(&ctx, req);
         BackupRes res;
         while (reader->Read(&res)) {
         }
         return reader->Finish();
       }},
      {"RestoreDB",
       [this](const std::string& db, const std::string& coll) {
         return Restore(db, MakeZip({{"c.jsonl", ""}}), {coll});
       }},
  };
  // The length of 3 is given because a plain literal would end at its zero byte and leave just
  // "a".
  const std::string kBad[] = {
      "", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3), "a\nb", "\x1b[2J", "\x7f"};
  // Seven methods and ten names, each tried once as database and once as collection. The other
  // name is always a good one, which shows that both places are checked.
  for (const auto& [method, call] : calls) {
    for (const std::string& bad : kBad) {
      SCOPED_TRACE(method + " " + util::JSONQuote(bad));
      EXPECT_EQ(call(bad, "c").error_code(), StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(call("d", bad).error_code(), StatusCode::INVALID_ARGUMENT);
    }
  }
  // Dots, spaces and any other text are fine.
  for (const std::string good : {"a.b", "...", " x ", "caf\xC3\xA9"}) {
    SCOPED_TRACE(good);
    // Three dots are an ordinary name, although one and two are refused.
    EXPECT_EQ(Set(good, "{}").size(), 20u);
    EXPECT_EQ(Count("d", good), 1);
  }
  EXPECT_EQ(Count("d", "c"), 1);  // nothing else changed

  // The archive writer refuses such names on its own.
  util::Error err =
      WriteArchive({{"../x", {}}}, {.level = 0}, [](std::string_view) { return util::Error(); });
  EXPECT_EQ(util::StatusCode(err), util::kInvalidArgument);
}

TEST_F(ServerTest, LogLinesQuoteNames) {
  std::ostringstream log;
  opt_.log = &log;
  opt_.log_level = LogLevel::kInfo;
  Restart();
  // Written out raw, the line break in this name would start a line that looks like one of the
  // server's own.
  Count("x\n2024-01-01T00:00:00Z INFO forged", "c");
  Count("d", "c\"q");
  // Stopping first makes sure that all lines are in the stream and that no thread is still writing
  // to it.
  ASSERT_FALSE(srv_->Stop());
  const std::string all = log.str();
  EXPECT_EQ(all.find("\n2024-01-01T00:00:00Z INFO forged"), std::string::npos) << all;
  EXPECT_NE(all.find(R"(Count db="x\n2024-01-01T00:00:00Z INFO forged" coll="c" status=3)"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(R"(Count db="d" coll="c\"q")"), std::string::npos) << all;
}

TEST_F(ServerTest, SubscriptionOutlivesItsStreams) {
  SubscribeReq req;
  req.set_subid("keep");
  req.set_db("d");
  req.set_coll("w");
  auto open = [&](grpc::ClientContext& ctx) {
    // The request carries the same subId each time, so each later stream joins the existing
    // subscription.
    auto r = ns_->Subscribe(&ctx, req);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it attach
    return r;
  };
  std::vector<std::string> got;
  auto read = [&](grpc::ClientReader<::Notification>& r, size_t n) {
    ::Notification m;
    // Takes at most n messages and stops early when the stream ends; ids from all streams gather
    // in `got` in the order read.
    for (size_t i = 0; i < n && r.Read(&m); ++i) got.push_back(m.docid());
  };

  grpc::ClientContext c1;
  auto s1 = open(c1);
  for (const char* id : {"a", "b", "c"}) Set("w", std::string(R"({"_id":")") + id + "\"}");
  read(*s1, 1);
  // A second stream with the same subId takes over; the first ends after what it had taken.
  grpc::ClientContext c2;
  auto s2 = open(c2);
  // Ten is more than can be left, so this reads the first stream to its end. How many of b and c
  // it had already taken depends on timing.
  read(*s1, 10);
  EXPECT_EQ(s1->Finish().error_code(), StatusCode::ABORTED);
  Set("w", R"({"_id":"d"})");
  // The new stream owes whatever the first one did not deliver: if that ended after a and b, two
  // more are read here, c and d. A lost or repeated document would show in the comparison below.
  read(*s2, 4 - got.size());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));

  // Without a stream the subscription keeps collecting for the next one.
  c2.TryCancel();
  (void)s2->Finish();
  // Gives the server time to notice the cancel, so e and f are stored while no stream is attached.
  // The default grace of 30 seconds is far from over.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Set("w", R"({"_id":"e"})");
  Set("w", R"({"_id":"f"})");
  grpc::ClientContext c3;
  auto s3 = open(c3);
  read(*s3, 2);
  EXPECT_EQ(got.back(), "f");
  EXPECT_EQ(got.size(), 6u);

  // Unsubscribe ends it at once, backlog and all.
  grpc::ClientContext uctx;
  UnsubscribeReq un;
  un.set_subid("keep");
  UnsubscribeRes ures;
  ASSERT_TRUE(ns_->Unsubscribe(&uctx, un, &ures).ok());
  ::Notification m;
  EXPECT_FALSE(s3->Read(&m));
  EXPECT_TRUE(s3->Finish().ok());
  // The subscription itself is gone, not just its stream; otherwise it would be kept for the grace
  // time.
  EXPECT_EQ(srv_->Subscriptions().subscriptions, 0u);
}

TEST_F(ServerTest, RestoreRefusesEntriesThatAreNotCollectionsOrNotUTF8) {
  Set("keep", R"({"_id":"k"})");
  const std::string line = R"({"meta":{"ts":"2024-05-01T12:00:00Z"},"doc":{"_id":"a"}})"
                           "\n";
  // Two names that would both read as "c\uFFFD" once written out; a directory; a stray file.
  for (const auto& entries : std::vector<std::map<std::string, std::string>>{
           {{"c\xff.jsonl", line}, {"c\xfe.jsonl", line}},
           {{"c.jsonl", line}, {"sub/", ""}},
           {{"c.jsonl", line}, {"notes.txt", "x"}}}) {
    // The envelope line is valid in all three archives, so they can be refused only for their
    // entry names.
    grpc::Status st = Restore("d", MakeZip(entries));
    EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT) << st.error_message();
  }
  // c.jsonl is a good entry and comes first in its archives, yet nothing of it may be stored when
  // a later entry is refused.
  GetEnvelope("c", "a", StatusCode::NOT_FOUND);
  EXPECT_EQ(Count("d", "keep"), 1);
}

// Runs an Atomic of `rules` (a JSON array) on document `id` of collection "c".
grpc::Status Atomic(QuarnDBService::Stub& db, const std::string& id, const std::string& rules,
                    std::string* obj = nullptr) {
  grpc::ClientContext ctx;
  // A bound for the test only, so that a stuck update fails it instead of hanging it.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  AtomicReq req;
  req.set_db("d");
  req.set_coll("c");
  req.set_docid(id);
  req.set_rules(rules);
  AtomicResWithReturn res;
  grpc::Status st = db.AtomicWithReturn(&ctx, req, &res);
  // Empty when the call failed, since the response was not filled in then.
  if (obj) *obj = res.obj();
  return st;
}

TEST_F(ServerTest, AtomicOfMaximalSizeLeavesOtherWritesAnswered) {
  opt_.max_atomic_rules = 4000;
  Restart();
  // A document of 4 MiB; each rule adds to a counter, so a copy of the document per rule
  // would take many seconds.
  Set("c", R"({"_id":"big","n":0,"pad":")" + std::string(4 << 20, 'p') + R"("})");
  std::string rules = "[";
  // Each rule adds 1 to n, so a complete run ends at exactly 4000, and that many rules just meet
  // the limit set above.
  for (int i = 0; i < 4000; ++i)
    rules += std::string(i ? "," : "") + R"({"fld":"n","op":1,"val":1})";
  rules += "]";

  std::atomic<bool> done{false};
  grpc::Status atomic_st;
  std::string obj;
  std::thread runner([&] {
    atomic_st = Atomic(*db_, "big", rules, &obj);
    done = true;
  });
  // Small writes meanwhile, spread over the time the request arrives and runs, each answer
  // well within a second.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The time is taken around the whole call, so it includes any wait for the large update.
    const auto start = std::chrono::steady_clock::now();
    Set("small", "{}");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  runner.join();
  ASSERT_TRUE(atomic_st.ok()) << atomic_st.error_message();
  EXPECT_EQ(util::JSONGet(obj, "doc.n").raw, "4000");
  EXPECT_EQ(util::JSONGet(GetEnvelope("c", "big"), "doc.n").raw, "4000");

  // One rule more than the limit is refused and changes nothing.
  rules.back() = ',';
  rules += R"({"fld":"n","op":1,"val":1}])";
  grpc::Status st = Atomic(*db_, "big", rules);
  EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_EQ(util::JSONGet(GetEnvelope("c", "big"), "doc.n").raw, "4000");
}

TEST_F(ServerTest, AtomicPastItsDeadlineStoresNothing) {
  Set("c", R"({"_id":"x","n":0,"pad":")" + std::string(1 << 20, 'p') + R"("})");
  std::string rules = "[";
  // 10000 rules are exactly the default limit, so it is the deadline and not their number that
  // ends these calls.
  for (int i = 0; i < 10000; ++i) {
    rules +=
        std::string(i ? "," : "") + R"({"fld":"m)" + std::to_string(i) + R"(","op":0,"val":1})";
  }
  rules += "]";
  // Deadlines too short for the rules to finish, however fast the machine; each either
  // stores every rule or none.
  for (int us : {1, 100, 1000}) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::microseconds(us));
    AtomicReq req;
    // All three calls aim at the same document, and so does the update after them.
    req.set_db("d");
    req.set_coll("c");
    req.set_docid("x");
    req.set_rules(rules);
    AtomicRes res;
    EXPECT_EQ(db_->Atomic(&ctx, req, &res).error_code(), StatusCode::DEADLINE_EXCEEDED);
  }
  // A later update of the document is ordered after whatever those calls stored.
  std::string doc;
  ASSERT_TRUE(Atomic(*db_, "x", R"([{"fld":"done","op":0,"val":true}])", &doc).ok());
  EXPECT_EQ(util::JSONGet(doc, "doc.done").raw, "true");
  // m0 is the field of the first rule, so even an update broken off halfway would have left it
  // behind.
  EXPECT_FALSE(util::JSONGet(doc, "doc.m0").Exists());
}

TEST_F(ServerTest, SubscriptionsAreBoundedPerClientCountingThoseWithoutStream) {
  opt_.max_subs_per_client = 3;
  Restart();
  // Short streams with fresh subIds: their subscriptions stay, waiting for a next stream.
  auto subscribe = [&](const std::string& id) {
    grpc::ClientContext ctx;
    // No document is stored yet, so each stream stays silent and ends by this deadline of 300 ms.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
    SubscribeReq req;
    req.set_subid(id);
    auto r = ns_->Subscribe(&ctx, req);
    ::Notification n;
    while (r->Read(&n)) {
    }
    return r->Finish();
  };
  for (const char* id : {"s1", "s2", "s3"}) {
    EXPECT_EQ(subscribe(id).error_code(), StatusCode::DEADLINE_EXCEEDED);
  }
  // All three streams are over; what is counted here are subscriptions in their grace time.
  EXPECT_EQ(srv_->Subscriptions().subscriptions, 3u);
  grpc::Status st = subscribe("s4");
  EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  // A known subId still gets its stream, and the server serves everything else.
  EXPECT_EQ(subscribe("s2").error_code(), StatusCode::DEADLINE_EXCEEDED);
  // The request names no database or collection, so each subscription receives all of these
  // stores.
  for (int i = 0; i < 50; ++i) Set("w", "{}");
  EXPECT_EQ(Count("d", "w"), 50);
  // 50 stores for each of the three subscriptions; the refused s4 left none behind.
  EXPECT_EQ(srv_->Subscriptions().queued, 150u);
}

TEST_F(ServerTest, SubscriptionBacklogsAreBoundedInBytes) {
  opt_.max_sub_backlog_bytes = 64 << 10;
  Restart();
  {
    grpc::ClientContext ctx;
    // The stream ends after 300 ms and leaves a subscription that collects notifications nobody
    // reads.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
    SubscribeReq req;
    req.set_subid("idle");
    auto r = ns_->Subscribe(&ctx, req);
    ::Notification n;
    while (r->Read(&n)) {
    }
    (void)r->Finish();
  }
  ASSERT_EQ(srv_->Subscriptions().subscriptions, 1u);
  // The limit of 65536 bytes allows about 32 bytes for each of these 2000 notifications.
  for (int i = 0; i < 2000; ++i) Set("w", "{}");
  EXPECT_EQ(Count("d", "w"), 2000);  // writes go on
  const Server::SubscriptionStats st = srv_->Subscriptions();
  EXPECT_LE(st.queued_bytes, size_t{64} << 10);
  EXPECT_EQ(st.subscriptions, 0u);  // the idle one passed the limit and was ended
}

}  // namespace
}  // namespace quarndb::server
