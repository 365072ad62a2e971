// Collection handles against the reference server, in memory and with a data directory that
// outlives a restart: many documents written in one stream, read back by identifier, by lists
// of identifiers and under conditions, counted and deleted.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "server/server.h"
#include <quarndb/client/client.h>
#include <quarndb/collection.h>
#include <quarndb/errors.h>

namespace quarndb {
namespace {

using namespace std::chrono_literals;

// Each test runs twice, as its bool parameter says: with the server's data in memory, or in a
// temporary directory. SetUp makes the directory if needed and calls Start, which brings up a
// server and a client and leaves a collection handle in coll_ for the test. Restart stops that
// server and goes through Start again, so later reads show what the directory kept. Tests call it
// only in the directory run, where there is something to survive.
constexpr int kDocs = 100000;

// Padding to six digits makes text order match number order and gives the prefix query a
// predictable range: 7 becomes "d000007" and 99999 becomes "d099999".
std::string DocID(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "d%06d", i);
  return buf;
}

class CollectionE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      std::string t = (std::filesystem::temp_directory_path() / "colle2e-XXXXXX").string();
      // mkdtemp replaces the Xs in place, so it needs a writable string. dataDir_ is set only
      // after it succeeds, which keeps TearDown from removing a path that was never created.
      ASSERT_NE(::mkdtemp(t.data()), nullptr);
      dataDir_ = t;
    }
    Start();
  }
  void TearDown() override {
    // The server goes first, because it works in the directory that is removed next.
    srv_.reset();
    if (!dataDir_.empty()) std::filesystem::remove_all(dataDir_);
  }

  // Port 0 picks a free port each time, so a restarted server may listen elsewhere. The client and
  // coll_ are therefore made anew, and a handle copied before a restart must not be used after it.
  void Start() {
    server::ServerOptions opt;
    opt.listen = "127.0.0.1:0";
    opt.data_dir = dataDir_;
    opt.log_level = server::LogLevel::kOff;
    opt.log = &log_;
    auto srv = server::Server::Start(opt);
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    srv_ = std::move(*srv);
    auto cli = client::NewClient(
        {client::ClientOptionsFromURL("quarndb://127.0.0.1:" + std::to_string(srv_->port())),
         client::WithTimeout(60s)});
    ASSERT_TRUE(cli.ok());
    coll_ = *(*cli)->DB("e2e")->Collection("items");
  }
  void Restart() {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_FALSE(srv_->Stop());
    srv_.reset();
    Start();
  }

  std::string dataDir_;
  // The server gets a pointer to this stream, so it is declared before srv_ and destroyed after
  // it.
  std::ostringstream log_;
  std::unique_ptr<server::Server> srv_;
  std::shared_ptr<Collection> coll_;
};

TEST_P(CollectionE2E, ManyDocumentsRoundTrip) {
  std::vector<std::string> texts;
  std::vector<std::string> want;
  for (int i = 0; i < kDocs; ++i) {
    want.push_back(DocID(i));
    texts.push_back(R"({"_id":")" + want.back() + R"(","n":)" + std::to_string(i) + R"(,"g":)" +
                    std::to_string(i % 10) + "}");
  }
  util::Result<std::vector<std::string>> ids =
      coll_->SetManyJSON(WriteOptions().WithExtMetaJSON(R"({"src":"e2e"})"), texts);
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  // Identifiers come back in the order of the input. Comparing inside ASSERT_TRUE keeps a failure
  // from printing the two long lists.
  ASSERT_TRUE(*ids == want);

  if (GetParam()) Restart();

  EXPECT_EQ(coll_->Count().value(), kDocs);
  const std::vector<std::string> asked = {DocID(7), "missing", DocID(3), DocID(kDocs - 1)};
  // Results follow the order asked for, not the stored order, and an unknown identifier is left
  // out without an error: four asked, three returned.
  util::Result<std::shared_ptr<Cursor>> cur = coll_->GetMany(getby::IDs, asked);
  ASSERT_TRUE(cur.ok()) << cur.error().message();
  EXPECT_EQ((*cur)->AllIDs(), (std::vector<std::string>{DocID(7), DocID(3), DocID(kDocs - 1)}));
  // The prefix matches d000010 to d000019; skipping 2 and taking 3 leaves 12, 13 and 14.
  cur = coll_->GetManyEx(getby::Prefix, 2, 3, {"d00001"});
  ASSERT_TRUE(cur.ok());
  EXPECT_EQ((*cur)->AllIDs(), (std::vector<std::string>{DocID(12), DocID(13), DocID(14)}));

  // 25 % 10 is 5, so the condition holds, and the null condition beside it changes nothing. With 4
  // instead, the existing document is reported as not found.
  util::Result<std::shared_ptr<Document>> doc =
      coll_->Get(DocID(25), {cond::Cond("g", cond::kOpEq, 5), nullptr});
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ((*doc)->Field("n").raw, "25");
  EXPECT_EQ((*doc)->Extended(), R"({"src":"e2e"})");
  EXPECT_TRUE(
      util::Is(coll_->Get(DocID(25), {cond::Cond("g", cond::kOpEq, 4)}).error(), ErrNotFound));
  EXPECT_TRUE(util::Is(coll_->Get("missing").error(), ErrNotFound));

  std::vector<std::string> evens;
  for (int i = 0; i < kDocs; i += 2) evens.push_back(DocID(i));
  ASSERT_FALSE(coll_->DeleteMany(evens));
  EXPECT_EQ(coll_->Count().value(), kDocs / 2);
  // The second restart checks that deletions are kept too, not just writes.
  if (GetParam()) Restart();
  EXPECT_EQ(coll_->Count().value(), kDocs / 2);
  EXPECT_TRUE(util::Is(coll_->Get(DocID(0)).error(), ErrNotFound));
  // The stored text comes back exactly as it was sent.
  EXPECT_EQ(coll_->GetJSON(DocID(1)).value(), texts[1]);
}

TEST_P(CollectionE2E, WritesDeletesAndIndexes) {
  std::map<std::string, int> value = {{"n", 1}};
  util::Result<std::string> id = coll_->Set(WriteOptions(), value);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_FALSE(id->empty());  // the server names a document without "_id"
  std::map<std::string, util::Value> back;
  ASSERT_FALSE(coll_->GetAndDecode(*id, back));
  EXPECT_EQ(back["_id"].ToString(), *id);

  util::Result<std::vector<std::string>> many = coll_->SetMany(
      WriteOptions(), std::vector<std::map<std::string, int>>{{{"n", 2}}, {{"n", 3}}});
  ASSERT_TRUE(many.ok()) << many.error().message();
  EXPECT_EQ(many->size(), 2u);

  ASSERT_FALSE(coll_->Delete(*id));
  // Deleting an absent document gives the server's status, while Get gives ErrNotFound, so callers
  // must check the two differently.
  util::Error again = coll_->Delete(*id);
  EXPECT_EQ(util::StatusCode(again), util::kNotFound);  // stays a status
  EXPECT_FALSE(util::Is(again, ErrNotFound));

  EXPECT_EQ(coll_->EnsureIndexOn({"n"}).value(), true);  // the collection holds documents
  // False means that the index was already there, not that the call failed.
  EXPECT_EQ(coll_->EnsureIndexOn({"n"}).value(), false);
  EXPECT_EQ(coll_->HasIndex("n").value(), true);
  ASSERT_FALSE(coll_->Reindex(1ms));
  ASSERT_FALSE(coll_->DropIndex());
  EXPECT_EQ(coll_->HasIndex("n").value(), false);
  if (GetParam()) Restart();
  // Three documents were written and one was deleted.
  EXPECT_EQ(coll_->Count().value(), 2);
  ASSERT_FALSE(coll_->Drop());
  util::Result<int64_t> left = coll_->Count();
  // After the drop, either an error or a count of zero is accepted.
  EXPECT_TRUE(!left.ok() || *left == 0);
}

INSTANTIATE_TEST_SUITE_P(Store, CollectionE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DataDir" : "InMemory"; });

}  // namespace
}  // namespace quarndb
