// The store's write-ahead log on disk: failed appends, torn tails, compaction, expiry, and reads
// during a flush.
#include "server/storage/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "server/testing/faultenv.h"
#include "server/testing/testkit.h"
#include "util/file.h"

namespace quarndb::server {
namespace {

using testkit::Doc;
using testkit::TempDir;

std::string ReadAll(const std::string& path) {
  util::Result<std::string> text = util::ReadFile(path);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : std::string();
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
  // The disk fills up in the middle of a write: half of its frame reaches the file.
  FaultEnv env;
  StoreOptions opt;
  opt.env = &env;
  {
    Store st;
    ASSERT_TRUE(st.Open("/data", opt).ok());
    ASSERT_TRUE(st.Put("d", "c", {Doc("a")}).ok());
    env.FailAppend(0);
    auto failed = st.Put("d", "c", {Doc("b"), Doc("c")});
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message().find("No space left"), std::string::npos)
        << failed.error().message();
    EXPECT_EQ(Ids(st), (Ids_{"a"}));  // not applied
    // The log was cut back: later writes go on.
    ASSERT_TRUE(st.Put("d", "c", {Doc("e")}).ok());
    EXPECT_EQ(Ids(st), (Ids_{"a", "e"}));
  }
  // After a power cut the log gives the acknowledged writes only.
  std::unique_ptr<FaultEnv> after = env.PowerCut();
  opt.env = after.get();
  Store again;
  auto info = again.Open("/data", opt);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->dropped_bytes, 0u);
  EXPECT_EQ(Ids(again), (Ids_{"a", "e"}));
}

// After a failed flush the write may or may not be on disk, whether the log could be cut back
// or not: it is answered as unknown, never as not done, and the next start decides.
TEST(StoreLog, FailedFlushLeavesTheOutcomeUnknownAndStopsWritesUntilReopened) {
  struct Case {
    const char* name;
    bool cut_fails;
    Ids_ after_restart;
  };
  const Case kCases[] = {
      {"cut back", false, {"a"}},
      {"cut fails too", true, {"a", "b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultEnv env;
    StoreOptions opt;
    opt.env = &env;
    Store st;
    ASSERT_TRUE(st.Open("/data", opt).ok());
    ASSERT_TRUE(st.Put("d", "c", {Doc("a")}).ok());
    env.FailFlush(0);
    if (c.cut_fails) env.FailCut(0);
    auto failed = st.Put("d", "c", {Doc("b")});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(util::StatusCode(failed.error()), util::kUnknown);
    const std::string& msg = failed.error().message();
    EXPECT_NE(msg.find("write outcome unknown"), std::string::npos) << msg;
    EXPECT_NE(msg.find("Input/output error"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("nothing changed"), std::string::npos) << msg;
    // The kernel may have dropped pages it says are written: no later write is trusted to it,
    // and no rewrite either (it would decide from memory what the disk holds).
    auto refused = st.Put("d", "c", {Doc("c")});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(util::StatusCode(refused.error()), util::kUnavailable);
    EXPECT_NE(refused.error().message().find("refused until a restart"), std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(st.Compact());
    EXPECT_TRUE(st.Delete("d", "c", "a"));
    EXPECT_EQ(Ids(st), (Ids_{"a"}));  // reads go on, without the unknown write

    std::unique_ptr<FaultEnv> after = env.PowerCut(1 << 20);  // whatever was written reached it
    opt.env = after.get();
    Store again;
    ASSERT_TRUE(again.Open("/data", opt).ok());
    EXPECT_EQ(Ids(again), c.after_restart);  // decided by the log, for good
    ASSERT_TRUE(again.Put("d", "c", {Doc("d")}).ok());
  }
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
  // A last write over several sectors whose second sector (from the file's first sector
  // boundary in it) never reached the disk.
  std::string lost_sector = WalFrame(
      R"({"o":"set","db":"d","coll":"c","env":)" +
      std::string(R"("{\"meta\":{\"ts\":\"2024-01-01T00:00:00Z\"},\"doc\":{\"_id\":\"2\",)") +
      R"(\"v\":\")" + std::string(1500, 'v') + R"(\"}}"})");
  const size_t boundary = (good.size() / 512 + 1) * 512 - good.size();
  std::fill(lost_sector.begin() + boundary, lost_sector.begin() + boundary + 512, '\0');
  struct Case {
    const char* name;
    std::string tail;
  } cases[] = {
      {"frame head cut", frames[2].substr(0, 5)},
      {"payload cut", frames[2].substr(0, frames[2].size() - 3)},
      {"a sector of the last write lost", lost_sector},
      {"zeros", std::string(100, '\0')},
      // The head straddled a sector boundary; the sector after it never reached the disk.
      {"frame head cut, then zeros", frames[2].substr(0, 5) + std::string(600, '\0')},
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
      // What was cut off is kept beside the log first.
      EXPECT_EQ(info->kept_as, dir.log() + ".torn-at-" + std::to_string(good.size()));
      EXPECT_EQ(ReadAll(info->kept_as), c.tail);
      EXPECT_EQ(Ids(st), (Ids_{"0", "1"}));
      ASSERT_TRUE(st.Put("d", "c", {Doc("x")}).ok());
    }
    Store again;
    ASSERT_TRUE(again.Open(dir.path()).ok());
    EXPECT_EQ(Ids(again), (Ids_{"0", "1", "x"}));
  }
}

// A v2 frame: length, CRC-32 of length and payload, payload.
std::string FrameV2(std::string_view payload) {
  std::string f(12, '\0');
  for (int i = 0; i < 8; ++i) f[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(f.data()), 8));
  crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(payload.data()),
                                    static_cast<uInt>(payload.size())));
  for (int i = 0; i < 4; ++i) f[8 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  return f + std::string(payload);
}

TEST(StoreLog, DamageBeforeTheEndOrAnUnknownFormatRefusesToStart) {
  std::string f = WalFrame(R"({"o":"mkdb","db":"d"})");
  std::string damaged = f;
  damaged[14] ^= 1;
  std::string v3 = std::string(WalHeader()) + f + WalFrame(R"({"o":"mkdb","db":"e"})");
  std::string v3_byte0 = v3;
  v3_byte0[0] = '{';  // now it reads as the start of a JSON-lines log
  // Four writes of version 2, one bit of the second's length flipped: it runs past the end.
  std::string v2 = "QDBWAL\x02\n";
  std::string v2_frames[4];
  for (int i = 0; i < 4; ++i) {
    v2_frames[i] = FrameV2(R"({"o":"mkdb","db":"d)" + std::to_string(i) + R"("})");
  }
  std::string v2_bad = v2 + v2_frames[0] + v2_frames[1] + v2_frames[2] + v2_frames[3];
  v2_bad[v2.size() + v2_frames[0].size() + 5] ^= 0x10;
  std::string v2_bad_last = v2 + v2_frames[0] + v2_frames[1];
  v2_bad_last[v2.size() + v2_frames[0].size() + 2] ^= 0x01;
  std::string v2_flipped_last = v2 + v2_frames[0] + v2_frames[1];
  v2_flipped_last[v2_flipped_last.size() - 3] ^= 0x01;
  const std::string rec = R"({"o":"mkdb","db":"d"})";
  // One bit of the last write's payload flipped: written data read back damaged, not a write
  // cut short.
  std::string last_flipped = v3;
  last_flipped[last_flipped.size() - 4] ^= 0x01;
  struct Case {
    const char* name;
    std::string log;
    std::string says;
  } cases[] = {
      {"a bit flipped in the last frame", last_flipped,
       "damaged frame at offset 45; opening would drop the 37 bytes"},
      {"damaged middle frame", std::string(WalHeader()) + damaged + f,
       "damaged frame head at offset 8"},
      {"byte 0 of a log damaged", v3_byte0, "line 1 is not a log record"},
      {"damaged length of a version 2 frame", v2_bad, "damaged frame length at offset 42"},
      {"damaged length of the last version 2 frame", v2_bad_last, "damaged frame length"},
      {"a bit flipped in the last version 2 frame", v2_flipped_last,
       "damaged frame at offset " + std::to_string(v2.size() + v2_frames[0].size())},
      {"damaged first line of a JSON-lines log", "{\"o\":\"mkdb\",\"db\"\x01\"d\"}\n{\"c\":1}\n",
       "line 1 is not a log record"},
      {"damaged middle line of a JSON-lines log",
       rec + "\n{\"c\":1}\n" + rec + "x\n{\"c\":1}\n" + rec + "\n{\"c\":1}\n",
       "line 3 is not a log record"},
      {"newer version", "QDBWAL\x04\n" + f, "format version 4"},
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

TEST(StoreLog, JSONLinesLogIsUpgradedBesideTheOldOneWhichIsKept) {
  TempDir dir;
  std::string old_log =
      R"({"o":"set","db":"d","coll":"c","env":"{\"meta\":{\"ts\":\"2024-01-01T00:00:00Z\"},\"doc\":{\"_id\":\"old\"}}"})"
      "\n{\"c\":1}\n"
      R"({"o":"set","db":"d","coll":"c","env":"{\"meta\":{\"ts\":\"2024-01-01T00:00:00Z\"},\"doc\":{\"_id\":\"uncommitted\"}}"})"
      "\n";
  std::ofstream(dir.log(), std::ios::binary) << old_log;
  std::vector<std::string> said;
  StoreOptions opt;
  opt.info = [&](const std::string& line) { said.push_back(line); };
  {
    Store st;
    auto info = st.Open(dir.path(), opt);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->format, 1);
    EXPECT_EQ(Ids(st), (Ids_{"old"}));
    ASSERT_TRUE(st.Put("d", "c", {Doc("new")}).ok());
  }
  EXPECT_TRUE(ReadAll(dir.log()).starts_with(WalHeader()));
  // The old log is kept whole, under the name the log line gives.
  EXPECT_EQ(ReadAll(dir.log() + ".format1.old"), old_log);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("kept as " + dir.log() + ".format1.old"), std::string::npos) << said[0];
  Store again;
  ASSERT_TRUE(again.Open(dir.path()).ok());
  EXPECT_EQ(Ids(again), (Ids_{"new", "old"}));
}

TEST(StoreLog, OpeningRewritesNothing) {
  TempDir dir;
  {
    Store st;
    ASSERT_TRUE(st.Open(dir.path()).ok());
    for (const char* id : {"a", "b", "a"}) ASSERT_TRUE(st.Put("d", "c", {Doc(id)}).ok());
    ASSERT_FALSE(st.Delete("d", "c", "b"));
  }
  const std::string log = ReadAll(dir.log());
  {
    Store st;
    ASSERT_TRUE(st.Open(dir.path()).ok());
    EXPECT_EQ(Ids(st), (Ids_{"a"}));
  }
  EXPECT_EQ(ReadAll(dir.log()), log);
}

// A sector of the last write that never reached the disk is a torn tail; a bit flipped in a
// sector that did is damage, and the start is refused rather than the write rolled back.
TEST(StoreLog, ALostSectorIsATornTailAndAFlippedBitIsDamage) {
  FaultEnv env;
  env.set_page_size(512);
  StoreOptions opt;
  opt.env = &env;
  Store st;
  ASSERT_TRUE(st.Open("/data", opt).ok());
  ASSERT_TRUE(st.Put("d", "c", {Doc("a", "19")}).ok());
  const uint64_t before = st.LogSize();
  // The last write spans several sectors; at its flush the power goes, and of what it wrote
  // every sector but the second reaches the disk.
  std::unique_ptr<FaultEnv> cut;
  env.OnFlush([&](int64_t) {
    if (!cut)
      cut =
          env.PowerCut([&](const std::string&, uint64_t page) { return page != before / 512 + 1; });
  });
  ASSERT_TRUE(st.Put("d", "c", {Doc("a", "\"" + std::string(2000, 'x') + "\"")}).ok());
  env.OnFlush({});
  ASSERT_TRUE(cut);
  {
    opt.env = cut.get();
    Store again;
    auto info = again.Open("/data", opt);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->good_bytes, before);
    EXPECT_GT(info->dropped_bytes, 1024u);
    EXPECT_EQ((*again.Get("d", "c", "a"))->envelope.find("19") != std::string::npos, true);
  }
  // The same write whole on disk, one bit of it flipped: the acknowledged value is never
  // served as the one before it.
  std::string log = env.Contents("/data/wal.log");
  log[before + 1200] ^= 0x04;
  FaultEnv damaged;
  damaged.SetContents("/data/wal.log", log);
  opt.env = &damaged;
  Store again;
  auto info = again.Open("/data", opt);
  ASSERT_FALSE(info.ok());
  EXPECT_NE(info.error().message().find("damaged frame at offset " + std::to_string(before)),
            std::string::npos)
      << info.error().message();
  EXPECT_EQ(damaged.Contents("/data/wal.log"), log);
  EXPECT_FALSE(damaged.FileExists("/data/wal.log.torn-at-" + std::to_string(before)));
}

// Overwrites of a few documents, each run ended by a power cut (no clean stop, no rewrite at
// stop): the log stays within a few times the live data however many times that happens.
TEST(StoreLog, UncleanRestartsKeepTheLogWithinAFewTimesTheLiveData) {
  constexpr int kKeys = 20, kRuns = 10;
  auto env = std::make_unique<FaultEnv>();
  StoreOptions opt;
  opt.compact_min = 32 << 10;
  const std::string pad(1000, 'p');
  std::map<std::string, std::string> want;  // the last acknowledged value of each key
  uint64_t largest = 0;
  std::vector<uint64_t> at_open;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    opt.env = env.get();
    Store st;
    ASSERT_TRUE(st.Open("/data", opt).ok());
    at_open.push_back(st.LogSize());
    for (const auto& [id, v] : want) {
      auto doc = st.Get("d", "c", id);
      ASSERT_TRUE(doc.ok());
      EXPECT_NE((*doc)->envelope.find(v), std::string::npos) << id;
    }
    for (int i = 0, n = 120 + 13 * run; i < n; ++i) {
      const std::string id = "k" + std::to_string(i % kKeys);
      const std::string v = "r" + std::to_string(run) + "w" + std::to_string(i) + pad;
      ASSERT_TRUE(st.Put("d", "c", {Doc(id, "\"" + v + "\"")}).ok());
      want[id] = v;
      largest = std::max(largest, st.LogSize());
    }
    env = env->PowerCut();  // the power goes while the store runs
  }
  opt.env = env.get();
  Store last;
  ASSERT_TRUE(last.Open("/data", opt).ok());
  ASSERT_FALSE(last.Compact());
  const uint64_t live = last.LogSize();  // the live data, as a log
  std::string sizes;
  for (uint64_t s : at_open) sizes += std::to_string(s) + " ";
  EXPECT_LT(largest, 5 * live) << "live " << live << ", log at each open: " << sizes;
}

// A log already far past its threshold at open (left by a server that let it grow) is rewritten
// on a thread of its own while writes go on, and none of them is lost by it.
TEST(StoreLog, ALogFoundLongIsRewrittenAfterOpenWhileWritesGoOn) {
  FaultEnv env;
  StoreOptions opt;
  opt.env = &env;
  opt.compact_min = 32 << 10;
  opt.compact_ratio = 1000;  // the long log of an earlier run
  const std::string pad(1000, 'p');
  {
    Store st;
    ASSERT_TRUE(st.Open("/data", opt).ok());
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(st.Put("d", "c", {Doc("k" + std::to_string(i % 10), "\"" + pad + "\"")}).ok());
    }
  }
  const uint64_t long_log = env.Contents("/data/wal.log").size();
  std::mutex mu;
  std::vector<std::string> told;
  opt.compact_ratio = 4;
  opt.info = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    told.push_back(line);
  };
  Store st;
  ASSERT_TRUE(st.Open("/data", opt).ok());
  // Writes go on while the rewrite runs, and after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int i = 0;
  for (; st.LogSize() >= long_log || i < 50; ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the log was never rewritten";
    ASSERT_TRUE(st.Put("d", "n", {Doc("n" + std::to_string(i))}).ok());
  }
  EXPECT_LT(st.LogSize(), long_log / 4);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(told.empty());
    EXPECT_NE(told[0].find("rewritten after the start"), std::string::npos) << told[0];
  }
  std::unique_ptr<FaultEnv> after = env.PowerCut();
  opt.env = after.get();
  Store again;
  ASSERT_TRUE(again.Open("/data", opt).ok());
  EXPECT_TRUE(again.LogRecords() == st.LogRecords()) << "reopened with another state";
  EXPECT_EQ(*again.Count("d", "n"), i);
}

// A start that cannot open the log for writing leaves no side file, however often it is tried;
// a start that kept the torn tail and stopped before cutting it leaves the one copy the next
// start uses.
TEST(StoreLog, FailedStartsKeepATornTailAsideOnce) {
  FaultEnv env;
  StoreOptions opt;
  opt.env = &env;
  const std::string good = std::string(WalHeader()) + WalFrame(R"({"o":"mkdb","db":"d"})");
  const std::string tail = WalFrame(R"({"o":"mkdb","db":"e"})").substr(0, 20);
  env.SetContents("/data/wal.log", good + tail);
  const std::string side = "/data/wal.log.torn-at-" + std::to_string(good.size());
  env.DenyWrite("/data/wal.log");
  for (int i = 0; i < 3; ++i) {
    Store st;
    auto info = st.Open("/data", opt);
    ASSERT_FALSE(info.ok());
    EXPECT_NE(info.error().message().find("Permission denied"), std::string::npos)
        << info.error().message();
    EXPECT_FALSE(env.FileExists(side));
  }
  env.DenyWrite("/data/wal.log", false);
  env.FailCut(0);
  {
    Store st;
    ASSERT_FALSE(st.Open("/data", opt).ok());
  }
  ASSERT_EQ(env.Contents(side), tail);
  {
    Store st;
    auto info = st.Open("/data", opt);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->kept_as, side);
  }
  EXPECT_FALSE(env.FileExists(side + ".1"));
  EXPECT_EQ(env.Contents("/data/wal.log"), good);
}

// The files of a data directory are regular files in it: anything else where one belongs
// refuses the start and changes nothing; the directory itself may be a link.
TEST(StoreLog, LinksAndOtherKindsOfFileWhereALogBelongsRefuseTheStart) {
  TempDir dir, elsewhere;
  const std::string data = dir.path() + "/data";
  {
    Store st;
    ASSERT_TRUE(st.Open(data).ok());
    ASSERT_TRUE(st.Put("d", "c", {Doc("a")}).ok());
  }
  const std::string log = ReadAll(data + "/wal.log");
  std::filesystem::rename(data + "/wal.log", elsewhere.path() + "/wal.log");
  struct Case {
    const char* name;
    std::function<void()> make;  // puts something where the log (or lock) belongs
    std::string says;
  };
  const std::string target = elsewhere.path() + "/wal.log";
  const Case kCases[] = {
      {"a link to a log", [&] { std::filesystem::create_symlink(target, data + "/wal.log"); },
       data + "/wal.log is a symbolic link"},
      {"a link into a volume not mounted",
       [&] { std::filesystem::create_symlink("/nonexistent/vol/wal.log", data + "/wal.log"); },
       data + "/wal.log is a symbolic link"},
      {"a link for the lock",
       [&] {
         std::filesystem::copy_file(target, data + "/wal.log");
         std::filesystem::create_symlink(elsewhere.path() + "/LOCK", data + "/LOCK");
       },
       data + "/LOCK is a symbolic link"},
      {"a directory", [&] { std::filesystem::create_directory(data + "/wal.log"); },
       data + "/wal.log is a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    std::filesystem::create_directory(data);
    c.make();
    Store st;
    auto info = st.Open(data);
    ASSERT_FALSE(info.ok());
    EXPECT_NE(info.error().message().find(c.says), std::string::npos) << info.error().message();
    EXPECT_FALSE(std::filesystem::exists("/nonexistent"));
    EXPECT_EQ(ReadAll(target), log);
    EXPECT_FALSE(std::filesystem::exists(elsewhere.path() + "/LOCK"));
  }
  // The directory as a link: followed, and a rewrite stays in it. A rewrite a crash left
  // unfinished is removed at the start.
  std::filesystem::remove_all(data);
  std::filesystem::create_directory(data);
  std::filesystem::copy_file(target, data + "/wal.log");
  std::ofstream(data + "/wal.log.tmp") << "half a rewrite";
  const std::string link = dir.path() + "/link";
  std::filesystem::create_directory_symlink(data, link);
  Store st;
  auto info = st.Open(link);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->removed_tmp);
  EXPECT_FALSE(std::filesystem::exists(data + "/wal.log.tmp"));
  EXPECT_EQ(Ids(st), (Ids_{"a"}));
  ASSERT_FALSE(st.Compact());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_regular_file(data + "/wal.log"));
}

// A data directory on a read-only file system, or opened read-only: its data are served, every
// write is refused, nothing there changes (no lock file made, a torn tail left as it is).
TEST(StoreLog, AReadOnlyDataDirectoryServesReadsAndRefusesWrites) {
  FaultEnv env;
  StoreOptions opt;
  opt.env = &env;
  {
    Store st;
    ASSERT_TRUE(st.Open("/data", opt).ok());
    ASSERT_TRUE(st.Put("d", "c", {Doc("a"), Doc("b")}).ok());
  }
  const std::string log = env.Contents("/data/wal.log") + std::string("\x05\x00\x00", 3);
  env.SetContents("/data/wal.log", log);  // and a torn tail
  env.SetReadOnly(true);
  {
    Store st;
    auto info = st.Open("/data", opt);
    ASSERT_FALSE(info.ok());
    const std::string& msg = info.error().message();
    EXPECT_NE(msg.find("data directory /data is on a read-only file system"), std::string::npos)
        << msg;
    EXPECT_NE(msg.find("opened read-only"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("in use"), std::string::npos) << msg;
  }
  opt.read_only = true;
  Store st;
  auto info = st.Open("/data", opt);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->dropped_bytes, 3u);
  EXPECT_TRUE(info->kept_as.empty());
  EXPECT_EQ(Ids(st), (Ids_{"a", "b"}));
  auto refused = st.Put("d", "c", {Doc("c")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(util::StatusCode(refused.error()), util::kFailedPrecondition);
  EXPECT_NE(refused.error().message().find("read-only"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(util::StatusCode(st.DropDB("d")), util::kFailedPrecondition);
  EXPECT_FALSE(st.Compact());
  EXPECT_EQ(Ids(st), (Ids_{"a", "b"}));
  EXPECT_EQ(env.Contents("/data/wal.log"), log);
  EXPECT_FALSE(env.FileExists("/data/wal.log.torn-at-" + std::to_string(log.size() - 3)));

  // On a writable disk it takes a shared lock: other read-only stores may share the directory,
  // a writer may not, and the refusal names who holds it.
  TempDir dir;
  {
    Store writer;
    ASSERT_TRUE(writer.Open(dir.path()).ok());
    ASSERT_TRUE(writer.Put("d", "c", {Doc("a")}).ok());
  }
  StoreOptions ro;
  ro.read_only = true;
  Store reader1, reader2;
  ASSERT_TRUE(reader1.Open(dir.path(), ro).ok());
  ASSERT_TRUE(reader2.Open(dir.path(), ro).ok());
  EXPECT_EQ(Ids(reader2), (Ids_{"a"}));
  Store writer;
  auto busy = writer.Open(dir.path());
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().message().find("is in use"), std::string::npos) << busy.error().message();
  // A missing directory is not an empty store.
  Store missing;
  auto none = missing.Open(dir.path() + "/not-mounted", ro);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("does not exist"), std::string::npos)
      << none.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/not-mounted"));
}

TEST(StoreLog, ADataDirectoryHasOneOwner) {
  TempDir dir;
  auto first = std::make_unique<Store>();
  ASSERT_TRUE(first->Open(dir.path()).ok());
  ASSERT_TRUE(first->Put("d", "c", {Doc("a")}).ok());
  const std::string log = ReadAll(dir.log());
  {
    Store second;
    auto info = second.Open(dir.path());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(util::StatusCode(info.error()), util::kFailedPrecondition);
    const std::string& msg = info.error().message();
    EXPECT_NE(msg.find("data directory " + dir.path() + " is in use"), std::string::npos) << msg;
    EXPECT_NE(msg.find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos) << msg;
  }
  EXPECT_EQ(ReadAll(dir.log()), log);  // untouched by the one refused
  ASSERT_TRUE(first->Put("d", "c", {Doc("b")}).ok());
  first.reset();
  Store again;
  ASSERT_TRUE(again.Open(dir.path()).ok());  // free once the first is gone
  EXPECT_EQ(Ids(again), (Ids_{"a", "b"}));

  // The pid a crashed server left in the file is not named: only the lock's holder is.
  TempDir other;
  std::ofstream(other.path() + "/LOCK") << "999999\n";
  const int fd = ::open((other.path() + "/LOCK").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Store blocked;
  auto held = blocked.Open(other.path());
  ::close(fd);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message().find("999999"), std::string::npos) << held.error().message();
  EXPECT_NE(held.error().message().find("(pid " + std::to_string(::getpid()) + ")"),
            std::string::npos)
      << held.error().message();
}

TEST(StoreLog, RestartOnAFullDiskServesReadsAndRefusesWrites) {
  FaultEnv env;
  StoreOptions opt;
  opt.env = &env;
  {
    Store st;
    ASSERT_TRUE(st.Open("/data", opt).ok());
    for (const char* id : {"a", "b", "a"}) ASSERT_TRUE(st.Put("d", "c", {Doc(id)}).ok());
  }
  env.SetCapacity(env.Used());  // not one byte left, not even for a new file
  Store st;
  auto info = st.Open("/data", opt);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(Ids(st), (Ids_{"a", "b"}));
  auto refused = st.Put("d", "c", {Doc("c")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(util::StatusCode(refused.error()), util::kResourceExhausted);
  EXPECT_NE(refused.error().message().find("/data/wal.log: No space left"), std::string::npos)
      << refused.error().message();
  // Room again: writes go on, and nothing of the refused one came back.
  env.SetCapacity(-1);
  ASSERT_TRUE(st.Put("d", "c", {Doc("e")}).ok());
  EXPECT_EQ(Ids(st), (Ids_{"a", "b", "e"}));
}

TEST(StoreLog, AFailedRewriteIsReportedAndTriedAgainWithoutStoppingWrites) {
  FaultEnv env;
  std::vector<std::string> warned, told;
  StoreOptions opt;
  opt.env = &env;
  opt.compact_min = 40 << 10;
  opt.compact_ratio = 1.5;
  opt.retry_min = std::chrono::milliseconds(300);
  opt.warn = [&](const std::string& w) { warned.push_back(w); };
  opt.info = [&](const std::string& i) { told.push_back(i); };
  Store st;
  ASSERT_TRUE(st.Open("/data", opt).ok());
  const std::string pad = "\"" + std::string(1000, 'p') + "\"";
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(st.Put("d", "c", {Doc("k" + std::to_string(i), pad)}).ok());
  // Room for a few more writes, not for a second copy of the data.
  env.SetCapacity(env.Used() + (30 << 10));
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(st.Put("d", "c", {Doc("k0", pad)}).ok()) << "write " << i;
  }
  ASSERT_FALSE(warned.empty());
  EXPECT_NE(warned[0].find("rewriting /data/wal.log: "), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("/data/wal.log.tmp: No space left"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("tried again in"), std::string::npos) << warned[0];
  EXPECT_GE(st.LogSize(), opt.compact_min);  // still the old log
  EXPECT_FALSE(env.FileExists("/data/wal.log.tmp"));
  const size_t warnings = warned.size();
  // Within the backoff no write tries again; after it, the next one does, and succeeds.
  ASSERT_TRUE(st.Put("d", "c", {Doc("k1", pad)}).ok());
  EXPECT_EQ(warned.size(), warnings);
  env.SetCapacity(-1);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(st.Put("d", "c", {Doc("k2", pad)}).ok());
  EXPECT_LT(st.LogSize(), opt.compact_min);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("rewritten after earlier failures"), std::string::npos) << told[0];
  // Appends to the rewritten log name it, not the temporary file it was written as.
  env.SetCapacity(env.Used());
  auto full = st.Put("d", "c", {Doc("k3", pad)});
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.error().message().find("write /data/wal.log: No space left"), std::string::npos)
      << full.error().message();
}

TEST(StoreLog, LogIsRewrittenWhenItOutgrowsTheLiveData) {
  TempDir dir;
  StoreOptions opt;
  opt.compact_min = 64 << 10;
  {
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
  }
  Store again;
  ASSERT_TRUE(again.Open(dir.path()).ok());
  EXPECT_EQ(Ids(again), (Ids_{"a"}));
}

TEST(StoreLog, WritesThatTriggerARewriteSurviveACrashRightAfterIt) {
  FaultEnv env;
  StoreOptions opt;
  opt.env = &env;
  opt.compact_min = 16 << 10;
  opt.compact_ratio = 1.5;
  Store st;
  ASSERT_TRUE(st.Open("/data", opt).ok());
  // Each of these crosses the rewrite threshold at some point: overwrites, deletes, a dropped
  // collection, and a restore large enough to cross it on its own.
  std::string pad = "\"" + std::string(300, 'p') + "\"";
  uint64_t last = st.LogSize();
  int rewrites = 0;
  auto note = [&] {
    rewrites += st.LogSize() < last ? 1 : 0;
    last = st.LogSize();
  };
  for (int i = 0; i < 600; ++i, note()) {
    ASSERT_TRUE(st.Put("d", "c", {Doc("k" + std::to_string(i % 150), pad)}).ok());
  }
  for (int i = 0; i < 150; i += 2, note())
    ASSERT_FALSE(st.Delete("d", "c", "k" + std::to_string(i)));
  ASSERT_TRUE(st.Put("d", "gone", {Doc("x", pad)}).ok());
  ASSERT_FALSE(st.DropColl("d", "gone"));
  std::vector<DocPtr> restored;
  for (int i = 0; i < 1000; ++i) restored.push_back(Doc("r" + std::to_string(i), pad));
  ASSERT_FALSE(st.ReplaceColls("e", {{"c", restored}}));
  note();
  EXPECT_GE(rewrites, 3);

  std::unique_ptr<FaultEnv> after = env.PowerCut();  // no clean stop
  opt.env = after.get();
  Store again;
  ASSERT_TRUE(again.Open("/data", opt).ok());
  EXPECT_EQ(*again.Count("d", "c"), 75);
  EXPECT_EQ(*again.Count("e", "c"), 1000);
  EXPECT_TRUE(again.LogRecords() == st.LogRecords()) << "reopened with another state";
}

// Concurrent writers share flushes, and every one of them is answered with its own result.
TEST(StoreLog, ConcurrentWritersShareOneFlush) {
  FaultEnv env;
  StoreOptions opt;
  opt.env = &env;
  env.OnFlush([](int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  Store st;
  ASSERT_TRUE(st.Open("/data", opt).ok());
  ASSERT_TRUE(st.Put("d", "n", {Doc("counter", "0")}).ok());
  const int64_t flushes = env.flushes();
  constexpr int kThreads = 16, kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        failures += st.Put("d", "c", {Doc(id)}).ok() ? 0 : 1;
        // Updates of one document from every thread: none may be lost.
        auto up = st.Update("d", "n", "counter", [](const StoredDoc& old) {
          std::string v(old.doc().substr(old.doc().find("\"v\":") + 4));
          v.pop_back();
          return Doc("counter", std::to_string(std::stoi(v) + 1));
        });
        failures += up.ok() ? 0 : 1;
        // Deletes of what another thread may not have stored yet: found or not, never both.
        if (util::Error err =
                st.Delete("d", "c", std::to_string((t + 1) % kThreads) + "-" + std::to_string(i))) {
          EXPECT_EQ(util::StatusCode(err), util::kNotFound);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ((*st.Get("d", "n", "counter"))->doc(),
            R"({"_id":"counter","v":)" + std::to_string(kThreads * kEach) + "}");
  // Every write is on disk, in fewer flushes than writes.
  EXPECT_LT(env.flushes() - flushes, 3 * kThreads * kEach / 2);
  std::unique_ptr<FaultEnv> after = env.PowerCut();
  opt.env = after.get();
  Store again;
  ASSERT_TRUE(again.Open("/data", opt).ok());
  EXPECT_TRUE(again.LogRecords() == st.LogRecords()) << "reopened with another state";
}

TEST(StoreLog, ReadsGoOnWhileAWriteIsFlushed) {
  FaultEnv env;
  StoreOptions opt;
  opt.env = &env;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{false};
  env.OnFlush([&](int64_t) {
    if (hold.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  });
  Store st;
  ASSERT_TRUE(st.Open("/data", opt).ok());
  ASSERT_TRUE(st.Put("d", "c", {Doc("a")}).ok());
  hold = true;
  auto writer = std::async(std::launch::async, [&] { return st.Put("d", "c", {Doc("b")}).ok(); });
  entered.get_future().wait();
  // The writer is flushing its frame: reads are answered, and do not see it yet.
  EXPECT_EQ(Ids(st), (Ids_{"a"}));
  EXPECT_EQ(*st.Count("d", "c"), 1);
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
  ASSERT_FALSE(st.DeleteMany("d", "c", {"c", "missing"}));
  auto up = st.Update("d", "c", "a", [](const StoredDoc&) {
    return MakeDoc(R"({"_id":"a","v":3})", WriteMeta{util::Time::NowUTC(), 0, {}});
  });
  ASSERT_TRUE(up.ok()) << up.error().message();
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
  EXPECT_EQ(util::StatusCode(kCases[4].err), util::kInvalidArgument);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ((*st.Get("d", "c", "a"))->doc(), R"({"_id":"a","v":3})");

  // Reads of what is missing.
  EXPECT_EQ(util::StatusCode(st.Get("d", "c", "b").error()), util::kNotFound);
  EXPECT_EQ(util::StatusCode(st.Get("d", "nope", "a").error()), util::kNotFound);
  EXPECT_EQ(util::StatusCode(st.Count("x", "c").error()), util::kNotFound);
  EXPECT_EQ(*st.Count("d", "nope"), 0);
  EXPECT_TRUE(st.Scan("d", "nope")->empty());
}

TEST(Store, ScanCollsIsOneMomentThatLaterWritesLeaveAlone) {
  Store st;
  ASSERT_TRUE(st.Put("d", "a", {Doc("1"), Doc("2")}).ok());
  ASSERT_TRUE(st.Put("d", "b", {Doc("3")}).ok());
  auto snap = st.ScanColls("d", {});
  ASSERT_TRUE(snap.ok());
  ASSERT_TRUE(st.Put("d", "a", {Doc("1", "99")}).ok());
  ASSERT_FALSE(st.DropColl("d", "b"));
  ASSERT_EQ(snap->size(), 2u);
  EXPECT_EQ((*snap)[0].first, "a");
  EXPECT_EQ((*snap)[0].second[0]->doc(), R"({"_id":"1","v":1})");
  EXPECT_EQ((*snap)[1].first, "b");
  EXPECT_EQ((*snap)[1].second.size(), 1u);
  EXPECT_EQ(util::StatusCode(st.ScanColls("x", {}).error()), util::kNotFound);
  auto named = st.ScanColls("d", {"b", "a"});
  ASSERT_TRUE(named.ok());
  EXPECT_TRUE((*named)[0].second.empty());  // dropped: an empty list
  EXPECT_EQ((*named)[1].second[0]->doc(), R"({"_id":"1","v":99})");
}

// A subscriber that keeps a copy of a collection from notifications alone must end up with the
// collection as it is after a drop or a restore over it.
TEST(Store, DropsAndRestoresTellSubscribersWhatWentAndWhatCame) {
  std::vector<std::string> seen;
  Store st([&](const std::vector<ChangeEvent>& ev) {
    for (const ChangeEvent& e : ev) {
      seen.push_back(std::string(e.op == EvtStore ? "store " : "delete ") + e.db + "." + e.coll +
                     " " + e.id);
    }
  });
  ASSERT_TRUE(st.Put("d", "c", {Doc("a"), Doc("b")}).ok());
  ASSERT_TRUE(st.Put("d", "k", {Doc("x")}).ok());
  ASSERT_TRUE(st.Put("e", "c", {Doc("y")}).ok());
  seen.clear();
  ASSERT_FALSE(st.DropColl("d", "c"));
  EXPECT_EQ(seen, (Ids_{"delete d.c a", "delete d.c b"}));
  seen.clear();
  // A restore over d.k and into d.c: what is not restored goes, then what is restored comes.
  ASSERT_TRUE(st.Put("d", "k", {Doc("z")}).ok());
  seen.clear();
  ASSERT_FALSE(st.ReplaceColls("d", {{"k", {Doc("x", "2"), Doc("w")}}, {"c", {Doc("n")}}}));
  EXPECT_EQ(seen, (Ids_{"delete d.k z", "store d.k x", "store d.k w", "store d.c n"}));
  seen.clear();
  ASSERT_FALSE(st.DropDB("d"));
  EXPECT_EQ(seen, (Ids_{"delete d.c n", "delete d.k w", "delete d.k x"}));
  EXPECT_EQ(*st.Count("e", "c"), 1);  // other databases untouched and unmentioned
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
