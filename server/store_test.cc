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
#include <sstream>
#include <thread>

namespace quarndb::server {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "storetest-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string log() const { return path_ + "/wal.log"; }

 private:
  std::string path_;
};

DocPtr Doc(const std::string& id, const std::string& body = "1", int64_t ttl_ns = 0) {
  auto d = MakeDoc(R"({"_id":")" + id + R"(","v":)" + body + "}",
                   WriteMeta{util::Time::NowUTC(), ttl_ns, {}});
  EXPECT_TRUE(d.ok()) << d.error().message();
  return *d;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Identifiers of the live documents of d.c, in order.
std::vector<std::string> Ids(const Store& st) {
  std::vector<std::string> ids;
  auto docs = st.Scan("d", "c");
  if (docs.ok()) {
    for (const DocPtr& doc : *docs) ids.push_back(doc->id);
  }
  return ids;
}

using Ids_ = std::vector<std::string>;

TEST(StoreLog, FailedAppendIsCutBackAndNeverReplayed) {
  TempDir dir;
  // The disk fills up once `budget` bytes have been written: a short write, then ENOSPC.
  std::atomic<int64_t> budget{INT64_MAX};
  StoreOptions opt;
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
    EXPECT_EQ(Ids(st), (Ids_{"a"}));  // not applied
    auto failed_del = st.Delete("d", "c", "a");
    EXPECT_TRUE(failed_del);
    budget = INT64_MAX;  // space again
    ASSERT_TRUE(st.Put("d", "c", {Doc("e")}).ok());
    EXPECT_EQ(Ids(st), (Ids_{"a", "e"}));
  }
  // After a crash (no compaction at stop) the log gives the acknowledged writes only.
  Store again;
  auto info = again.Open(dir.path());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->dropped_bytes, 0u);
  EXPECT_EQ(Ids(again), (Ids_{"a", "e"}));
}

TEST(StoreLog, TornTailReplaysUpToTheLastGoodWrite) {
  // A log of three writes, then one of the ways a crash leaves the end of the file.
  std::string good(WalHeader());
  std::string frames[3];
  for (int i = 0; i < 3; ++i) {
    frames[i] = WalFrame(
        R"({"o":"set","db":"d","coll":"c","env":)" +
        std::string(R"("{\"meta\":{\"ts\":\"2024-01-01T00:00:00Z\"},\"doc\":{\"_id\":\")") +
        std::to_string(i) + R"(\"}}"})");
  }
  good += frames[0] + frames[1];
  std::string bad_crc = frames[2];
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
      EXPECT_EQ(info->writes, 2u);
      EXPECT_EQ(info->good_bytes, good.size());
      EXPECT_EQ(info->dropped_bytes, c.tail.size());
      EXPECT_EQ(Ids(st), (Ids_{"0", "1"}));
      ASSERT_TRUE(st.Put("d", "c", {Doc("x")}).ok());
    }
    Store again;
    ASSERT_TRUE(again.Open(dir.path()).ok());
    EXPECT_EQ(Ids(again), (Ids_{"0", "1", "x"}));
  }
}

TEST(StoreLog, DamageBeforeTheEndOrAnUnknownFormatRefusesToStart) {
  std::string f = WalFrame(R"({"o":"mkdb","db":"d"})");
  std::string damaged = f;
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
    EXPECT_EQ(ReadAll(dir.log()), c.log);  // left as it was
  }
}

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
    EXPECT_TRUE(info->legacy);
    EXPECT_EQ(Ids(st), (Ids_{"old"}));
    ASSERT_TRUE(st.Put("d", "c", {Doc("new")}).ok());
  }
  EXPECT_TRUE(ReadAll(dir.log()).starts_with(WalHeader()));
  Store again;
  ASSERT_TRUE(again.Open(dir.path()).ok());
  EXPECT_EQ(Ids(again), (Ids_{"new", "old"}));
}

TEST(StoreLog, LogIsRewrittenWhenItOutgrowsTheLiveData) {
  TempDir dir;
  StoreOptions opt;
  opt.compact_min = 64 << 10;
  Store st;
  ASSERT_TRUE(st.Open(dir.path(), opt).ok());
  std::string big = "\"" + std::string(5000, 'x') + "\"";
  uint64_t largest = 0;
  for (int i = 0; i < 200; ++i) {  // about 1 MB of writes to one document
    ASSERT_TRUE(st.Put("d", "c", {Doc("a", big)}).ok());
    largest = std::max(largest, st.LogSize());
  }
  EXPECT_LT(largest, 200u << 10);
  EXPECT_EQ(st.LogSize(), std::filesystem::file_size(dir.log()));
  Store again;
  ASSERT_TRUE(again.Open(dir.path()).ok());
  EXPECT_EQ(Ids(again), (Ids_{"a"}));
}

TEST(StoreLog, ReadsGoOnWhileAWriteIsFlushed) {
  TempDir dir;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{false};
  StoreOptions opt;
  opt.write = [&](int fd, const void* buf, size_t n) -> ssize_t {
    if (hold.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return ::write(fd, buf, n);
  };
  Store st;
  ASSERT_TRUE(st.Open(dir.path(), opt).ok());
  ASSERT_TRUE(st.Put("d", "c", {Doc("a")}).ok());
  hold = true;
  auto writer = std::async(std::launch::async, [&] { return st.Put("d", "c", {Doc("b")}).ok(); });
  entered.get_future().wait();
  // The writer is inside its log append: reads are answered, and do not see it yet.
  EXPECT_EQ(Ids(st), (Ids_{"a"}));
  EXPECT_EQ(*st.Count("d", "c"), 1);
  release.set_value();
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(Ids(st), (Ids_{"a", "b"}));
}

TEST(StoreExpiry, RemovesOnlyExpiredDocumentsInBatches) {
  Store st;
  std::vector<DocPtr> docs;
  for (int i = 0; i < 10; ++i) docs.push_back(Doc("gone" + std::to_string(i), "1", 1));
  docs.push_back(Doc("later", "1", int64_t{3600} * util::kSecond));
  docs.push_back(Doc("never"));
  ASSERT_TRUE(st.Put("d", "c", docs).ok());
  // Replacing an expiring document by one without expiration takes it out of the index.
  ASSERT_TRUE(st.Put("d", "c", {Doc("gone0")}).ok());
  EXPECT_EQ(st.RemoveExpired(3), 9u);
  EXPECT_EQ(Ids(st), (Ids_{"gone0", "later", "never"}));
  EXPECT_EQ(*st.Count("d", "c"), 3);
  EXPECT_EQ(st.RemoveExpired(), 0u);
}

}  // namespace
}  // namespace quarndb::server
