// The store's write-ahead log on disk: failed appends, torn tails, compaction, expiry, and reads
// during a flush.
#include "server/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "util/file.h"

namespace quarndb::server {
namespace {

// Each test declares its directory before its stores, so the directory is destroyed after them and
// no log is still open when it is removed.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "storetest-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer.
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string log() const { return path_ + "/wal.log"; }

 private:
  std::string path_;
};

// The body is pasted in as raw JSON: the default gives {"_id":"a","v":1} for id "a", and a string
// value must bring its own quotes. A ttl of 0 makes a document that does not expire.
DocPtr Doc(const std::string& id, const std::string& body = "1", int64_t ttl_ns = 0) {
  auto d = MakeDoc(R"({"_id":")" + id + R"(","v":)" + body + "}",
                   WriteMeta{util::Time::NowUTC(), ttl_ns, {}});
  EXPECT_TRUE(d.ok()) << d.error().message();
  return *d;
}

std::string ReadAll(const std::string& path) {
  util::Result<std::string> text = util::ReadFile(path);
  EXPECT_TRUE(text.ok()) << text.error().message();
  // The failed expectation is already recorded at this point; the empty string merely lets the
  // test carry on.
  return text.ok() ? *text : std::string();
}

// Identifiers of the live documents of d.c, in order.
std::vector<std::string> Ids(const Store& st) {
  std::vector<std::string> ids;
  // A failed scan also gives an empty list, so this helper cannot tell a missing database from an
  // empty collection.
  auto docs = st.Scan("d", "c");
  if (docs.ok()) {
    for (const DocPtr& doc : *docs) ids.push_back(doc->id);
  }
  return ids;
}

using Ids_ = std::vector<std::string>;

// Runs out of space in the middle of an append, then makes sure that the memory state, later
// appends and a fresh replay all ignore the failed write.
TEST(StoreLog, FailedAppendIsCutBackAndNeverReplayed) {
  TempDir dir;
  // The disk fills up once `budget` bytes have been written: a short write, then ENOSPC.
  std::atomic<int64_t> budget{INT64_MAX};
  StoreOptions opt;
  // Stands in for the system call. With a budget of 40 and a longer buffer, the first call writes
  // 40 bytes and returns 40; the next one finds nothing left and fails with ENOSPC.
  opt.write = [&](int fd, const void* buf, size_t n) -> ssize_t {
    int64_t left = budget.load();
    if (left <= 0) {
      errno = ENOSPC;
      return -1;
    }
    size_t k = std::min<size_t>(n, static_cast<size_t>(left));
    budget -= static_cast<int64_t>(k);
    return ::write(fd, buf, k);
  };
  {
    Store st;
    ASSERT_TRUE(st.Open(dir.path(), opt).ok());
    ASSERT_TRUE(st.Put("d", "c", {Doc("a")}).ok());
    budget = 40;  // part of the next frame reaches the file
    auto failed = st.Put("d", "c", {Doc("b"), Doc("c")});
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message().find("No space left"), std::string::npos)
        << failed.error().message();
    // Neither document of the failed batch may show up, since the store applies a batch only after
    // its append succeeded.
    EXPECT_EQ(Ids(st), (Ids_{"a"}));  // not applied
    auto failed_del = st.Delete("d", "c", "a");
    // A util::Error is true when it holds a failure. The budget is used up by now, so the delete
    // fails in its append and "a" has to stay.
    EXPECT_TRUE(failed_del);
    budget = INT64_MAX;  // space again
    // Succeeds only if the log can still be used after two failed appends.
    ASSERT_TRUE(st.Put("d", "c", {Doc("e")}).ok());
    EXPECT_EQ(Ids(st), (Ids_{"a", "e"}));
  }
  // After a crash (no compaction at stop) the log gives the acknowledged writes only.
  Store again;
  auto info = again.Open(dir.path());
  ASSERT_TRUE(info.ok()) << info.error().message();
  // Zero dropped bytes show that the partial frame was cut off when the append failed, not merely
  // skipped by this replay.
  EXPECT_EQ(info->dropped_bytes, 0u);
  EXPECT_EQ(Ids(again), (Ids_{"a", "e"}));
}

TEST(StoreLog, TornTailReplaysUpToTheLastGoodWrite) {
  // A log of three writes, then one of the ways a crash leaves the end of the file.
  std::string good(WalHeader());
  std::string frames[3];
  for (int i = 0; i < 3; ++i) {
    // The envelope is a JSON string that contains JSON, which is why its inner quotes are escaped.
    // The three frames differ only in the document ids 0, 1 and 2.
    frames[i] = WalFrame(
        R"({"o":"set","db":"d","coll":"c","env":)" +
        std::string(R"("{\"meta\":{\"ts\":\"2024-01-01T00:00:00Z\"},\"doc\":{\"_id\":\")") +
        std::to_string(i) + R"(\"}}"})");
  }
  good += frames[0] + frames[1];
  std::string bad_crc = frames[2];
  // Flipping one bit leaves the length intact, so the frame looks complete and only its checksum
  // gives it away.
  bad_crc.back() ^= 1;
  struct Case {
    const char* name;
    std::string tail;
  } cases[] = {
      {"frame head cut", frames[2].substr(0, 5)},
      {"payload cut", frames[2].substr(0, frames[2].size() - 3)},
      {"bad CRC", bad_crc},
      {"zeros", std::string(100, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir.log(), std::ios::binary) << good << c.tail;
    {
      Store st;
      auto info = st.Open(dir.path());
      ASSERT_TRUE(info.ok()) << info.error().message();
      // One frame is one write, and just the first two are whole. The good bytes end exactly where
      // the tail starts, so the dropped bytes must equal the tail: 5 for the cut head and 100 for
      // the zeros.
      EXPECT_EQ(info->writes, 2u);
      EXPECT_EQ(info->good_bytes, good.size());
      EXPECT_EQ(info->dropped_bytes, c.tail.size());
      EXPECT_EQ(Ids(st), (Ids_{"0", "1"}));
      // This write has to land right after the good frames; behind a leftover tail it would be out
      // of reach for the next replay.
      ASSERT_TRUE(st.Put("d", "c", {Doc("x")}).ok());
    }
    Store again;
    ASSERT_TRUE(again.Open(dir.path()).ok());
    EXPECT_EQ(Ids(again), (Ids_{"0", "1", "x"}));
  }
}

// The counterpart to the torn tail: damage with a good frame after it cannot come from an
// interrupted last write, so opening must fail instead of dropping data.
TEST(StoreLog, DamageBeforeTheEndOrAnUnknownFormatRefusesToStart) {
  std::string f = WalFrame(R"({"o":"mkdb","db":"d"})");
  std::string damaged = f;
  // The damaged copy goes first in its case and an intact frame follows. The 8-byte file header
  // comes before both, hence the offset 8 in the expected message.
  damaged[14] ^= 1;
  struct Case {
    const char* name;
    std::string log;
    const char* says;
  } cases[] = {
      {"damaged middle frame", std::string(WalHeader()) + damaged + f, "damaged frame at offset 8"},
      {"newer version", "QDBWAL\x03\n" + f, "format version 3"},
      {"not a log", "hello world\n", "not a write-ahead log"},
      {"bad record", std::string(WalHeader()) + WalFrame(R"({"o":"nope","db":"d","coll":"c"})"),
       "unknown log record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir.log(), std::ios::binary) << c.log;
    Store st;
    auto info = st.Open(dir.path());
    ASSERT_FALSE(info.ok());
    EXPECT_NE(info.error().message().find(c.says), std::string::npos) << info.error().message();
    // Compares the whole file, because Open must give up before it rewrites the log.
    EXPECT_EQ(ReadAll(dir.log()), c.log);  // left as it was
  }
}

// In the older line format a {"c":1} line commits the records above it. The log here has one
// committed set and one without a commit line, and only the first may be loaded.
TEST(StoreLog, JSONLinesLogIsReadAndRewritten) {
  TempDir dir;
  std::ofstream(dir.log(), std::ios::binary)
      << R"({"o":"set","db":"d","coll":"c","env":"{\"meta\":{\"ts\":\"2024-01-01T00:00:00Z\"},\"doc\":{\"_id\":\"old\"}}"})"
      << "\n{\"c\":1}\n"
      << R"({"o":"set","db":"d","coll":"c","env":"{\"meta\":{\"ts\":\"2024-01-01T00:00:00Z\"},\"doc\":{\"_id\":\"uncommitted\"}}"})"
      << "\n";
  {
    Store st;
    auto info = st.Open(dir.path());
    ASSERT_TRUE(info.ok()) << info.error().message();
    // The legacy flag tells that the text format was recognised, although the file carries no
    // binary header.
    EXPECT_TRUE(info->legacy);
    EXPECT_EQ(Ids(st), (Ids_{"old"}));
    ASSERT_TRUE(st.Put("d", "c", {Doc("new")}).ok());
  }
  // Open rewrites the log after replaying it, so the old file has the current header even though
  // the test never asked for a compaction.
  EXPECT_TRUE(ReadAll(dir.log()).starts_with(WalHeader()));
  Store again;
  ASSERT_TRUE(again.Open(dir.path()).ok());
  EXPECT_EQ(Ids(again), (Ids_{"new", "old"}));
}

TEST(StoreLog, LogIsRewrittenWhenItOutgrowsTheLiveData) {
  TempDir dir;
  StoreOptions opt;
  // The threshold cannot fall below 65,536 bytes, which about thirteen of the 5,000-character
  // documents reach.
  opt.compact_min = 64 << 10;
  Store st;
  ASSERT_TRUE(st.Open(dir.path(), opt).ok());
  std::string big = "\"" + std::string(5000, 'x') + "\"";
  uint64_t largest = 0;
  for (int i = 0; i < 200; ++i) {  // about 1 MB of writes to one document
    ASSERT_TRUE(st.Put("d", "c", {Doc("a", big)}).ok());
    // Sampled after every write, since the size at the end alone would not show how far the log
    // had grown in between.
    largest = std::max(largest, st.LogSize());
  }
  // Without rewriting, 200 writes of 5,000 characters would exceed 1,000,000 bytes; the limit here
  // is 204,800.
  EXPECT_LT(largest, 200u << 10);
  EXPECT_EQ(st.LogSize(), std::filesystem::file_size(dir.log()));
  Store again;
  ASSERT_TRUE(again.Open(dir.path()).ok());
  EXPECT_EQ(Ids(again), (Ids_{"a"}));
}

// Stops a writer inside its log append and reads meanwhile. It would hang if the store held mu_
// exclusively during the flush.
TEST(StoreLog, ReadsGoOnWhileAWriteIsFlushed) {
  TempDir dir;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{false};
  StoreOptions opt;
  opt.write = [&](int fd, const void* buf, size_t n) -> ssize_t {
    // The exchange lets just one write block; later ones pass straight through. A second set_value
    // on the same promise would throw.
    if (hold.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return ::write(fd, buf, n);
  };
  Store st;
  ASSERT_TRUE(st.Open(dir.path(), opt).ok());
  ASSERT_TRUE(st.Put("d", "c", {Doc("a")}).ok());
  // Set only now because Open and the first Put also write to the log and must not be held up.
  hold = true;
  auto writer = std::async(std::launch::async, [&] { return st.Put("d", "c", {Doc("b")}).ok(); });
  // Waits until the append has really begun; otherwise the reads might run before the writer
  // started and prove nothing.
  entered.get_future().wait();
  // The writer is inside its log append: reads are answered, and do not see it yet.
  EXPECT_EQ(Ids(st), (Ids_{"a"}));
  EXPECT_EQ(*st.Count("d", "c"), 1);
  // Must come before writer.get(), which would otherwise wait for a thread that is itself waiting
  // for this release.
  release.set_value();
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(Ids(st), (Ids_{"a", "b"}));
}

// Writes in memory: what each one changes, what it tells the listener, and what a missing
// database or collection gives.
TEST(Store, WritesChangeTheStateAndNotifyInOrder) {
  std::vector<std::string> seen;  // "<op> <db>.<coll> <id>"
  Store st([&](const std::vector<ChangeEvent>& ev) {
    for (const ChangeEvent& e : ev) {
      seen.push_back(std::string(e.op == EvtStore ? "store " : "delete ") + e.db + "." + e.coll +
                     " " + e.id);
    }
  });
  ASSERT_TRUE(st.Put("d", "c", {Doc("a"), Doc("b"), Doc("c")}).ok());
  ASSERT_TRUE(st.Put("d", "c", {Doc("a", "2")}).ok());  // replaces
  ASSERT_FALSE(st.Delete("d", "c", "b"));
  // The unknown id is neither an error nor an event, so this call adds a single entry for "c".
  ASSERT_FALSE(st.DeleteMany("d", "c", {"c", "missing"}));
  auto up = st.Update("d", "c", "a", [](const StoredDoc&) {
    return MakeDoc(R"({"_id":"a","v":3})", WriteMeta{util::Time::NowUTC(), 0, {}});
  });
  ASSERT_TRUE(up.ok()) << up.error().message();
  // Seven entries: three from the first Put, one for the replacement, one for each deleted
  // document and one for the update, which is reported as a store.
  EXPECT_EQ(seen, (Ids_{"store d.c a", "store d.c b", "store d.c c", "store d.c a", "delete d.c b",
                        "delete d.c c", "store d.c a"}));
  auto a = st.Get("d", "c", "a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->doc(), R"({"_id":"a","v":3})");
  EXPECT_EQ(*st.Count("d", "c"), 1);

  // Failed writes change nothing and notify no one.
  seen.clear();
  struct Case {
    const char* name;
    util::Error err;
  };
  // The calls run while the array is being built, so by the time the loop starts all five have
  // happened; the checks after it cover their combined effect.
  const Case kCases[] = {
      {"delete of a missing document", st.Delete("d", "c", "b")},
      {"delete in a missing database", st.Delete("x", "c", "a")},
      {"delete-many in a missing database", st.DeleteMany("x", "c", {"a"})},
      {"update of a missing document",
       st.Update("d", "c", "zz", [](const StoredDoc&) { return Doc("zz"); }).error()},
      {"update refused by its change", st.Update("d", "c", "a",
                                                 [](const StoredDoc&) -> util::Result<DocPtr> {
                                                   return util::Error::Status(
                                                       util::kInvalidArgument, "no");
                                                 })
                                           .error()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.err);
  }
  EXPECT_EQ(util::StatusCode(kCases[0].err), util::kNotFound);
  // Row 4 is the update refused by its own callback, and the callback's status code must come
  // through unchanged.
  EXPECT_EQ(util::StatusCode(kCases[4].err), util::kInvalidArgument);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ((*st.Get("d", "c", "a"))->doc(), R"({"_id":"a","v":3})");

  // Reads of what is missing.
  EXPECT_EQ(util::StatusCode(st.Get("d", "c", "b").error()), util::kNotFound);
  EXPECT_EQ(util::StatusCode(st.Get("d", "nope", "a").error()), util::kNotFound);
  EXPECT_EQ(util::StatusCode(st.Count("x", "c").error()), util::kNotFound);
  // In an existing database a missing collection counts as empty, while the missing database above
  // is an error.
  EXPECT_EQ(*st.Count("d", "nope"), 0);
  EXPECT_TRUE(st.Scan("d", "nope")->empty());
}

TEST(Store, ScanCollsIsOneMomentThatLaterWritesLeaveAlone) {
  Store st;
  ASSERT_TRUE(st.Put("d", "a", {Doc("1"), Doc("2")}).ok());
  ASSERT_TRUE(st.Put("d", "b", {Doc("3")}).ok());
  // An empty name list selects all collections, in name order.
  auto snap = st.ScanColls("d", {});
  ASSERT_TRUE(snap.ok());
  ASSERT_TRUE(st.Put("d", "a", {Doc("1", "99")}).ok());
  ASSERT_FALSE(st.DropColl("d", "b"));
  ASSERT_EQ(snap->size(), 2u);
  EXPECT_EQ((*snap)[0].first, "a");
  // Still the first version, because the later Put swapped the stored pointer and left the
  // document held by the snapshot alone.
  EXPECT_EQ((*snap)[0].second[0]->doc(), R"({"_id":"1","v":1})");
  EXPECT_EQ((*snap)[1].first, "b");
  EXPECT_EQ((*snap)[1].second.size(), 1u);
  EXPECT_EQ(util::StatusCode(st.ScanColls("x", {}).error()), util::kNotFound);
  // Asked for in reverse, to show that the result follows the request and not the name order.
  auto named = st.ScanColls("d", {"b", "a"});
  ASSERT_TRUE(named.ok());
  EXPECT_TRUE((*named)[0].second.empty());  // dropped: an empty list
  EXPECT_EQ((*named)[1].second[0]->doc(), R"({"_id":"1","v":99})");
}

TEST(StoreExpiry, RemovesOnlyExpiredDocumentsInBatches) {
  Store st;
  std::vector<DocPtr> docs;
  // A lifetime of one nanosecond is over by the time RemoveExpired reads the clock.
  for (int i = 0; i < 10; ++i) docs.push_back(Doc("gone" + std::to_string(i), "1", 1));
  docs.push_back(Doc("later", "1", int64_t{3600} * util::kSecond));
  docs.push_back(Doc("never"));
  ASSERT_TRUE(st.Put("d", "c", docs).ok());
  // Replacing an expiring document by one without expiration takes it out of the index.
  ASSERT_TRUE(st.Put("d", "c", {Doc("gone0")}).ok());
  // Ten short-lived documents minus the replaced gone0 leaves nine. With a batch of three this
  // takes three rounds; the last one meets "later", which is not due yet, and so asks for no
  // fourth.
  EXPECT_EQ(st.RemoveExpired(3), 9u);
  EXPECT_EQ(Ids(st), (Ids_{"gone0", "later", "never"}));
  EXPECT_EQ(*st.Count("d", "c"), 3);
  // A second pass finds nothing due, so the expiry keys of the removed documents are gone as well.
  EXPECT_EQ(st.RemoveExpired(), 0u);
}

}  // namespace
}  // namespace quarndb::server
