// The write-ahead log on its own: records come back as they were written, grouped by write, and
// a damaged log is told apart from one whose last write was cut short.
#include "server/storage/wal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "server/testing/testkit.h"
#include "util/file.h"

namespace quarndb::server {
namespace {

using testkit::TempDir;

using Records = std::vector<std::string>;

// Appends `records` to `wal` as one frame.
util::Error Append(Wal& wal, const Records& records) {
  WalFrameBuffer frame;
  for (const std::string& r : records) frame.NewRecord() += r;
  return wal.Append(frame);
}

// Replays `bytes`, collecting the records.
util::Result<WalReplay> ReplayInto(std::string_view bytes, Records& out) {
  return Wal::Replay(bytes, "log", [&](std::string_view r) {
    out.emplace_back(r);
    return util::Error();
  });
}

TEST(Wal, AppendedAndCompactedRecordsReplayInOrder) {
  TempDir dir;
  const Records kFirst = {R"({"o":"mkdb","db":"d"})", R"({"o":"set","x":"a\nb"})"};
  const Records kSecond = {R"({"o":"del"})"};
  {
    Wal wal;
    ASSERT_TRUE(wal.Open(dir.path(), [](std::string_view) { return util::Error(); }).ok());
    ASSERT_FALSE(Append(wal, kFirst));
    ASSERT_FALSE(Append(wal, kSecond));
  }
  Records got;
  util::Result<std::string> bytes = util::ReadFile(dir.path() + "/wal.log");
  ASSERT_TRUE(bytes.ok());
  util::Result<WalReplay> info = ReplayInto(*bytes, got);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->writes, 2u);  // one frame per write
  EXPECT_EQ(info->dropped_bytes, 0u);
  Records want = kFirst;
  want.push_back(kSecond[0]);
  EXPECT_EQ(got, want);

  // Compaction writes the records it is given, in frames of about a megabyte each.
  Records many;
  for (int i = 0; i < 3000; ++i)
    many.push_back(R"({"n":)" + std::to_string(i) + "," + R"("pad":")" + std::string(1000, 'p') +
                   "\"}");
  {
    Wal wal;
    Records replayed;
    util::Result<WalReplay> opened = wal.Open(dir.path(), [&](std::string_view r) {
      replayed.emplace_back(r);
      return util::Error();
    });
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(replayed, want);
    ASSERT_FALSE(wal.Compact([&](const std::function<void(const std::string&)>& out) {
      for (const std::string& r : many) out(r);
    }));
    EXPECT_EQ(wal.size(), std::filesystem::file_size(dir.path() + "/wal.log"));
  }
  got.clear();
  bytes = util::ReadFile(dir.path() + "/wal.log");
  info = ReplayInto(*bytes, got);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(got, many);
  EXPECT_EQ(info->writes, 3u);
}

TEST(Wal, ReplayTellsATornTailFromDamage) {
  const std::string a = WalFrame(R"({"r":1})");
  const std::string b = WalFrame(R"({"r":2})");
  std::string b_flipped = b;
  b_flipped.back() ^= 1;  // a payload byte: only the CRC shows it
  // One bit of a length: as if the frame ran past the end of the file, or stopped short.
  std::string a_longer = a, a_shorter = a;
  a_longer[2] ^= 1;
  a_shorter[0] ^= 4;
  const std::string head(WalHeader());
  // A frame that ends at offset 1024, then one whose head sector (1024-1535) was lost in a
  // power cut while the sector after it was kept.
  const std::string r0 = R"({"r":")" + std::string(1000 - 8, 'x') + "\"}";
  const std::string r1 = R"({"r":")" + std::string(700, 'y') + "\"}";
  const std::string to_1024 = head + WalFrame(r0);
  std::string lost_head = WalFrame(r1);
  std::fill(lost_head.begin(), lost_head.begin() + 512, '\0');
  // A last frame over three sectors (1024-2559): its middle one lost in a power cut, against
  // one bit flipped in it (written data the disk gives back damaged).
  const std::string r2 = R"({"r":")" + std::string(1400, 'z') + "\"}";
  std::string lost_middle = WalFrame(r2), flipped_middle = WalFrame(r2);
  std::fill(lost_middle.begin() + 512, lost_middle.begin() + 1024, '\0');
  flipped_middle[700] ^= 0x20;
  struct Case {
    const char* name;
    std::string log;
    Records want;    // records applied
    size_t dropped;  // bytes of torn tail
    const char* error;
  };
  const Case kCases[] = {
      {"empty file", "", {}, 0, nullptr},
      {"header cut short", head.substr(0, 3), {}, 3, nullptr},
      {"two frames", head + a + b, {R"({"r":1})", R"({"r":2})"}, 0, nullptr},
      {"last frame cut",
       head + a + b.substr(0, b.size() - 2),
       {R"({"r":1})"},
       b.size() - 2,
       nullptr},
      {"last frame head cut", head + a + b.substr(0, 5), {R"({"r":1})"}, 5, nullptr},
      {"last frame with a lost sector", to_1024 + lost_middle, {r0}, lost_middle.size(), nullptr},
      {"last frame with a flipped bit",
       to_1024 + flipped_middle,
       {},
       0,
       "damaged frame at offset 1024; opening would drop the 1424 bytes"},
      {"last small frame with a flipped bit",
       head + a + b_flipped,
       {},
       0,
       "damaged frame at offset 31"},
      {"zeros after the last frame", head + a + std::string(64, '\0'), {R"({"r":1})"}, 64, nullptr},
      {"last frame head cut, then zeros",
       head + a + b.substr(0, 5) + std::string(40, '\0'),
       {R"({"r":1})"},
       45,
       nullptr},
      {"last frame head sector lost", to_1024 + lost_head, {r0}, lost_head.size(), nullptr},
      {"lost head sector before a whole frame",
       to_1024 + lost_head + a,
       {},
       0,
       "damaged frame head at offset 1024"},
      {"bad CRC before another frame", head + b_flipped + a, {}, 0, "damaged frame at offset 8"},
      {"longer length before another frame",
       head + a + a_longer + b,
       {},
       0,
       "damaged frame head at offset 31"},
      {"shorter length before another frame",
       head + a_shorter + b,
       {},
       0,
       "damaged frame head at offset 8; opening would drop the 46 bytes"},
      {"damaged length of the last frame", head + a + a_longer, {}, 0, "damaged frame head"},
      {"another format", "QDBWAL\x09\n" + a, {}, 0, "format version 9"},
      {"not a log", "hello\n", {}, 0, "not a write-ahead log"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Records got;
    util::Result<WalReplay> info = ReplayInto(c.log, got);
    if (c.error) {
      ASSERT_FALSE(info.ok());
      EXPECT_NE(info.error().message().find(c.error), std::string::npos) << info.error().message();
      continue;
    }
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(info->dropped_bytes, c.dropped);
    EXPECT_EQ(info->good_bytes, c.log.size() - c.dropped);
  }
}

TEST(Wal, ARefusedRecordNamesItsFrame) {
  const std::string log = std::string(WalHeader()) + WalFrame(R"({"ok":1})") +
                          WalFrame(R"({"ok":2})"
                                   "\n"
                                   R"({"bad":1})");
  util::Result<WalReplay> info = Wal::Replay(log, "wal.log", [](std::string_view r) {
    return r.find("bad") != std::string_view::npos ? util::Error::New("unknown log record")
                                                   : util::Error();
  });
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), "wal.log: frame at offset 32: unknown log record");
}

}  // namespace
}  // namespace quarndb::server
