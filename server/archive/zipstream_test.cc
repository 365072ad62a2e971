/*
 * Checks ZipStreamWriter by writing archives into memory and reading them back with other ZIP
 * readers. WriteZip drives the writer through StartEntry, Write and Finish and keeps what the sink
 * got, both piece by piece and joined. ReadZip turns the joined bytes back into entries through
 * libzip, and UnzipAccepts asks the unzip tool. Text makes repeatable input. The other tests look
 * at what a round trip does not show: record layout, compression across blocks, a failing sink and
 * calls out of order.
 */
#include "server/archive/zipstream.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "server/testing/testkit.h"

namespace quarndb::server {
namespace {

using testkit::ZipEntry;

// An archive written with `opt`, in the pieces the sink received.
struct Written {
  std::vector<std::string> pieces;
  std::string all;
  util::Error err;
};

// Announces `expected_size` for each entry whatever its real length, so a test gets 64-bit sizes
// without writing gigabytes. The first error ends the run and is left in `err`, beside the pieces
// received until then.
Written WriteZip(const std::vector<ZipEntry>& entries, ZipStreamWriter::Options opt,
                 uint64_t expected_size = 0) {
  Written w;
  ZipStreamWriter zw(
      [&](std::string_view p) {
        w.pieces.emplace_back(p);
        w.all.append(p);
        return util::Error();
      },
      opt);
  for (const ZipEntry& e : entries) {
    if ((w.err = zw.StartEntry(e.name, expected_size))) return w;
    // Uneven writes, so that pieces and deflate blocks fall anywhere.
    for (size_t off = 0; off < e.data.size();) {
      // The length follows the offset: 1, 2, 4 bytes and so on up to 4096 at offset 4095, then 273
      // at offset 8191 (8191 % 7919 is 272). The added 1 keeps a step from being zero, which would
      // loop forever.
      size_t k = std::min<size_t>(e.data.size() - off, 1 + off % 7919);
      if ((w.err = zw.Write(std::string_view(e.data).substr(off, k)))) return w;
      off += k;
    }
  }
  w.err = zw.Finish();
  // size() also counts bytes waiting for a full piece, so the two are compared only after Finish
  // has handed over the last one.
  EXPECT_EQ(zw.size(), w.all.size());
  return w;
}

struct ZipCloser {
  // zip_discard closes without writing anything back, which suits archives opened only for
  // reading.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Reads every entry back with libzip, checking the archive's consistency on open.
std::vector<ZipEntry> ReadZip(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller: libzip reads from `bytes` in place, so it must
  // outlive `za`.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  EXPECT_NE(src, nullptr);
  ZipPtr za(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!za) {
    ADD_FAILURE() << "libzip refuses the archive: " << zip_error_strerror(&err);
    // A failed open leaves the source with the caller, while a successful one hands it to the
    // archive, so it is freed only here.
    zip_source_free(src);
    zip_error_fini(&err);
    return {};
  }
  zip_error_fini(&err);
  std::vector<ZipEntry> out;
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    ZipEntry e{zip_get_name(za.get(), idx, 0), ""};
    zip_file_t* f = zip_fopen_index(za.get(), idx, 0);
    if (!f) {
      ADD_FAILURE() << e.name << ": " << zip_strerror(za.get());
      return {};
    }
    char buf[65536];
    zip_int64_t k;
    while ((k = zip_fread(f, buf, sizeof buf)) > 0) e.data.append(buf, static_cast<size_t>(k));
    // The loop stops at 0 for the end of the entry and at -1 for an error; this tells them apart.
    EXPECT_EQ(k, 0) << e.name << ": " << zip_file_strerror(f);  // also checks the CRC
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  return out;
}

// Whether `unzip -t` accepts the archive; true when unzip is not installed.
bool UnzipAccepts(const std::string& bytes) {
  if (std::system("command -v unzip >/dev/null 2>&1") != 0) return true;
  // The process id keeps test processes that run side by side from sharing a file.
  auto path =
      std::filesystem::temp_directory_path() / ("zipstream-" + std::to_string(::getpid()) + ".zip");
  // The unnamed stream is closed at the end of the statement, so the file is complete before unzip
  // opens it.
  std::ofstream(path, std::ios::binary) << bytes;
  int rc = std::system(("unzip -tqq " + path.string() + " >/dev/null 2>&1").c_str());
  std::filesystem::remove(path);
  return rc == 0;
}

// Gives exactly `n` printable ASCII characters, the same ones for the same seed. The loop may
// overshoot by part of a word, which resize cuts off.
std::string Text(size_t n, unsigned seed) {
  std::mt19937 rnd(seed);
  static constexpr std::string_view kWords[] = {"alpha", "beta", "gamma", "delta", "{\"_id\":"};
  std::string s;
  while (s.size() < n) {
    s += kWords[rnd() % 5];
    s += static_cast<char>(' ' + rnd() % 95);  // some noise so it does not compress to nothing
  }
  s.resize(n);
  return s;
}

TEST(ZipStreamWriter, ArchivesReadBackWithLibzipAndUnzip) {
  const std::vector<ZipEntry> entries = {
      {"empty.jsonl", ""},
      {"big.jsonl", Text(300000, 1)},
      {"small.jsonl", "{\"a\":1}\n"},
      {"ünïcode.jsonl", Text(70000, 2)},
      {"blocks.jsonl", Text(3 * BlockDeflater::kBlockSize + 12345, 4)},  // several blocks
  };
  struct Case {
    const char* name;
    int level;
    size_t chunk;
    uint64_t expected_size;  // kZip64EntrySize or more: entries with 64-bit sizes
    int threads;
  };
  const Case cases[] = {
      {"fastest deflate", 1, 65536, 0, 1},
      {"best deflate, tiny pieces", 9, 100, 0, 1},
      {"stored", 0, 4096, 0, 1},
      {"entries announced as large", 6, 65536, kZip64EntrySize, 1},
      {"stored and large", 0, 1000, uint64_t{5} << 30, 1},
      {"deflate on 3 threads", 1, 65536, 0, 3},
      {"deflate on 2 threads, large, tiny pieces", 9, 100, kZip64EntrySize, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written w = WriteZip(entries, {.level = c.level, .chunk_size = c.chunk, .threads = c.threads},
                         c.expected_size);
    ASSERT_FALSE(w.err) << w.err.message();
    // Writing `i + 1 < size()` instead of `size() - 1` holds for an empty list too, where the
    // unsigned subtraction would wrap.
    for (size_t i = 0; i + 1 < w.pieces.size(); ++i) ASSERT_EQ(w.pieces[i].size(), c.chunk);
    ASSERT_FALSE(w.pieces.empty());
    EXPECT_LE(w.pieces.back().size(), c.chunk);
    std::vector<ZipEntry> got = ReadZip(w.all);
    ASSERT_EQ(got.size(), entries.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, entries[i].name);
      // Compared as a bool so that a mismatch does not print hundreds of kilobytes.
      EXPECT_TRUE(got[i].data == entries[i].data) << entries[i].name;
    }
    EXPECT_TRUE(UnzipAccepts(w.all));
  }
}

TEST(ZipStreamWriter, NoEntriesIsTheBareEndRecord) {
  Written w = WriteZip({}, {});
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.all, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_TRUE(ReadZip(w.all).empty());
}

TEST(ZipStreamWriter, MoreThan65535EntriesUseZip64EndRecords) {
  std::vector<ZipEntry> entries;
  // 70000 entries do not fit a 16-bit count. One or two digits of data each, stored at level 0,
  // keep the archive small.
  for (int i = 0; i < 70000; ++i) entries.push_back({std::to_string(i), std::to_string(i % 13)});
  Written w = WriteZip(entries, {.level = 0});
  ASSERT_FALSE(w.err);
  EXPECT_NE(w.all.find("PK\x06\x06"), std::string::npos);
  std::vector<ZipEntry> got = ReadZip(w.all);
  ASSERT_EQ(got.size(), entries.size());
  EXPECT_EQ(got[69999].name, "69999");
  EXPECT_EQ(got[69999].data, std::to_string(69999 % 13));
  EXPECT_TRUE(UnzipAccepts(w.all));
}

TEST(ZipStreamWriter, BlocksOnThreadsCompressAsWellAsOneStream) {
  // Each block is primed with the input before it, so a repeat that spans a block boundary
  // still compresses: 16 KiB of noise repeated compresses to about 16 KiB, not 16 per block.
  std::mt19937 rnd(5);
  std::string noise(16 << 10, '\0');
  for (char& c : noise) c = static_cast<char>(rnd());
  std::vector<ZipEntry> entries = {{"e", ""}};
  while (entries[0].data.size() < 4 * BlockDeflater::kBlockSize) entries[0].data += noise;
  size_t one = WriteZip(entries, {.level = 6}).all.size();
  size_t blocks = WriteZip(entries, {.level = 6, .threads = 2}).all.size();
  // With a total near 16 KiB the allowance is roughly 160 bytes, so even one block that held the
  // noise a second time would fail this.
  EXPECT_LT(blocks, one + one / 100);
}

TEST(ZipStreamWriter, SinkFailureStopsTheWriter) {
  int calls = 0;
  for (int threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    calls = 0;
    ZipStreamWriter zw(
        [&](std::string_view) {
          ++calls;
          return util::Error::New("peer gone");
        },
        {.level = 1, .chunk_size = 512, .threads = threads});
    // Succeeds although the sink fails every time: the short local header does not fill a 512-byte
    // piece, so the sink has not been called yet.
    ASSERT_FALSE(zw.StartEntry("a"));
    // Eight blocks give far more than 512 compressed bytes, so the failure has to surface in this
    // call and not first in Finish, with worker threads as well.
    util::Error err = zw.Write(Text(8 * BlockDeflater::kBlockSize, 3));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "peer gone");
    EXPECT_EQ(calls, 1);
    // Every later call gives the same error without reaching the sink again.
    EXPECT_EQ(zw.Write("more").message(), "peer gone");
    EXPECT_EQ(zw.StartEntry("b").message(), "peer gone");
    EXPECT_EQ(zw.Finish().message(), "peer gone");
    EXPECT_EQ(calls, 1);
  }
}

// DOS times count seconds in steps of two and years from 1980: 12:34:56 is stored with 28, and
// 2024 with 44. An odd second is rounded down, so 59 becomes 29. Times outside the range are
// clamped to its first or last value; the early case uses 1 because an mtime of 0 selects the
// current time.
TEST(ZipStreamWriter, EntryTimesAreUTCInDosFormat) {
  struct Case {
    std::time_t mtime;
    uint16_t time, date;  // as the local header holds them
  };
  const Case cases[] = {
      {1714566896, (12 << 11) | (34 << 5) | 28, (44 << 9) | (5 << 5) | 1},  // 2024-05-01 12:34:56
      {951782399, (23 << 11) | (59 << 5) | 29, (20 << 9) | (2 << 5) | 28},  // 2000-02-28 23:59:59
      {1, 0, (1 << 5) | 1},                                                 // before 1980
      {7258118400, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},  // 2200: the last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtime);
    Written w = WriteZip({{"e", "x"}}, {.mtime = c.mtime});
    // The only entry's local header starts at byte 0, so its time is at 10 and its date at 12;
    // this keeps both reads in bounds.
    ASSERT_GT(w.all.size(), 14u);
    auto le16 = [&](size_t at) {
      return static_cast<uint16_t>(static_cast<uint8_t>(w.all[at]) |
                                   static_cast<uint8_t>(w.all[at + 1]) << 8);
    };
    EXPECT_EQ(le16(10), c.time);
    EXPECT_EQ(le16(12), c.date);
  }
}

TEST(ZipStreamWriter, MisuseFails) {
  ZipStreamWriter zw([](std::string_view) { return util::Error(); }, {});
  EXPECT_TRUE(zw.Write("no entry yet"));
  ZipStreamWriter done([](std::string_view) { return util::Error(); }, {});
  ASSERT_FALSE(done.Finish());
  EXPECT_TRUE(done.StartEntry("late"));
}

}  // namespace
}  // namespace quarndb::server
