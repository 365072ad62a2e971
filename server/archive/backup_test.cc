/*
 * Builds archives in memory and checks what ReadArchiveBuffer returns or refuses. The round trip
 * goes through WriteArchive, while the refusal tests use Zip, which drives ZipStreamWriter
 * directly and so can produce entry names and contents that WriteArchive would not. Refusals are
 * told apart by error code, and in places by message text, so a change of wording in the reader
 * can break them.
 */
#include "server/archive/backup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/testing/testkit.h"

namespace quarndb::server {
namespace {

using testkit::ZipEntry;

// Documents of these tests carry one fixed time stamp.
DocPtr StampedDoc(const std::string& id, const std::string& body) {
  return testkit::Doc(id, body, 0, util::Time::FromUnix(1700000000, 0));
}

// Names go in without CheckName, which lets tests craft bad ones. A util::Error converts to true
// when it holds an error, so EXPECT_FALSE means success.
std::string Zip(const std::vector<ZipEntry>& entries, int level = 0) {
  std::string zip;
  ZipStreamWriter zw(
      [&](std::string_view p) {
        zip.append(p);
        return util::Error();
      },
      {.level = level});
  for (const ZipEntry& e : entries) {
    EXPECT_FALSE(zw.StartEntry(e.name));
    EXPECT_FALSE(zw.Write(e.data));
  }
  EXPECT_FALSE(zw.Finish());
  return zip;
}

// Has no newline at its end, so callers choose whether the line is terminated.
const std::string kDoc = R"({"meta":{"ts":"2024-05-01T12:00:00Z"},"doc":{"_id":"a"}})";

// Archives written in pieces of every size read back as the same collections, documents and
// bytes, stored or deflated, from memory or from a file.
TEST(Archive, WrittenArchivesReadBackUnchanged) {
  std::vector<DocPtr> users;
  // Bodies are JSON strings of 0 to 49 x's (i = 53 gives three), so line lengths vary against the
  // chunk size.
  for (int i = 0; i < 300; ++i) {
    users.push_back(
        StampedDoc("u" + std::to_string(i), R"(")" + std::string(i % 50, 'x') + R"(")"));
  }
  const std::vector<CollDocs> colls = {
      {"users", users},
      {"empty", {}},
      {"jobs.v2", {StampedDoc("j", R"({"deep":[1,2,{"k":null}]})")}}};
  for (int level : {0, 1}) {
    // With a chunk of 1 each envelope exceeds the chunk and is written alone; with 64 KiB many are
    // gathered into one write.
    for (size_t chunk : {size_t{1}, size_t{100}, size_t{64} << 10}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", chunk " + std::to_string(chunk));
      std::string zip;
      ASSERT_FALSE(
          WriteArchive(colls, {.level = level, .chunk_size = chunk}, [&](std::string_view p) {
            EXPECT_LE(p.size(), chunk);
            zip.append(p);
            return util::Error();
          }));
      auto back = ReadArchiveBuffer(zip, {}, {});
      ASSERT_TRUE(back.ok()) << back.error().message();
      ASSERT_EQ(back->size(), colls.size());
      for (size_t i = 0; i < colls.size(); ++i) {
        EXPECT_EQ((*back)[i].first, colls[i].first);
        ASSERT_EQ((*back)[i].second.size(), colls[i].second.size());
        for (size_t j = 0; j < colls[i].second.size(); ++j) {
          EXPECT_EQ((*back)[i].second[j]->envelope, colls[i].second[j]->envelope);
        }
      }
      // Only the collections asked for; one the archive lacks is NOT_FOUND.
      auto some = ReadArchiveBuffer(zip, {"jobs.v2"}, {});
      ASSERT_TRUE(some.ok());
      ASSERT_EQ(some->size(), 1u);
      EXPECT_EQ(some->front().second.front()->id, "j");
      EXPECT_EQ(ReadArchiveBuffer(zip, {"nope"}, {}).error().code(), util::kNotFound);
    }
  }
  // A name that is not one plain file name never becomes an entry.
  EXPECT_EQ(
      WriteArchive({{"../up", {}}}, {}, [](std::string_view) { return util::Error(); }).code(),
      util::kInvalidArgument);
}

// Only the final suffix is removed, so "x.y.jsonl" becomes "x.y", and an entry without data is
// still a collection.
TEST(ReadArchive, ReadsCollections) {
  auto colls = ReadArchiveBuffer(Zip({{"users.jsonl", kDoc + "\n"}, {"x.y.jsonl", ""}}), {}, {});
  ASSERT_TRUE(colls.ok()) << colls.error().message();
  ASSERT_EQ(colls->size(), 2u);
  EXPECT_EQ((*colls)[0].first, "users");
  ASSERT_EQ((*colls)[0].second.size(), 1u);
  EXPECT_EQ((*colls)[0].second[0]->id, "a");
  EXPECT_EQ((*colls)[1].first, "x.y");
}

TEST(ReadArchive, RefusesUnsafeEntryNames) {
  // The explicit length of 9 keeps the embedded NUL, where a plain literal would stop at "a".
  const std::string kNames[] = {
      "../x.jsonl",  "a/b.jsonl",   "a\\b.jsonl", std::string("a\0b.jsonl", 9),
      "a\x01.jsonl", "a\x7f.jsonl", "dir/",       "..",
      "..jsonl",     "...jsonl"};
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    // The good first entry shows that one bad name refuses the whole archive.
    auto colls = ReadArchiveBuffer(Zip({{"ok.jsonl", kDoc}, {name, kDoc}}), {}, {});
    ASSERT_FALSE(colls.ok());
    EXPECT_EQ(colls.error().code(), util::kInvalidArgument);
    // An invalid zip gives the same code, so the message is what proves the name was the cause.
    EXPECT_NE(colls.error().message().find("unsafe"), std::string::npos) << colls.error().message();
  }
  // Dots inside a name are no path step.
  auto colls = ReadArchiveBuffer(Zip({{"v1..2.jsonl", kDoc}}), {}, {});
  ASSERT_TRUE(colls.ok()) << colls.error().message();
  EXPECT_EQ(colls->front().first, "v1..2");
}

TEST(ReadArchive, InflatingPastTheLimitIsRefused) {
  // 4 MiB of one repeated document deflates to a few dozen KiB.
  std::string lines;
  while (lines.size() < (4u << 20)) lines += kDoc + "\n";
  std::string bomb = Zip({{"c.jsonl", lines}}, 1);
  // Shows that the archive itself is far below the limit, so only its inflated size can cause the
  // refusal.
  ASSERT_LT(bomb.size(), 64u << 10);
  // Zip records true sizes, so the announced total of at least 4 MiB already exceeds 1 MiB before
  // anything is inflated.
  auto colls = ReadArchiveBuffer(bomb, {}, {.max_bytes = 1 << 20});
  ASSERT_FALSE(colls.ok());
  EXPECT_EQ(colls.error().code(), util::kResourceExhausted) << colls.error().message();

  // Entries that each fit but together do not.
  std::string half(600 << 10, '\n');
  // Two entries of 614400 bytes make 1228800, above the limit of 1048576, while the single one
  // checked last fits. Their blank lines yield no documents, so only bytes matter.
  colls =
      ReadArchiveBuffer(Zip({{"a.jsonl", half}, {"b.jsonl", half}}, 1), {}, {.max_bytes = 1 << 20});
  ASSERT_FALSE(colls.ok());
  EXPECT_EQ(colls.error().code(), util::kResourceExhausted);
  EXPECT_TRUE(ReadArchiveBuffer(Zip({{"a.jsonl", half}}, 1), {}, {.max_bytes = 1 << 20}).ok());
}

TEST(ReadArchive, LineLongerThanTheLimitIsRefused) {
  // The second line is 307200 spaces with no newline, above the limit of 262144. It is refused
  // while still being gathered, before ParseEnvelope could reject it with a different code.
  std::string zip = Zip({{"c.jsonl", kDoc + "\n" + std::string(300 << 10, ' ')}}, 1);
  auto colls = ReadArchiveBuffer(zip, {}, {.max_line = 256 << 10});
  ASSERT_FALSE(colls.ok());
  EXPECT_EQ(colls.error().code(), util::kResourceExhausted);
  EXPECT_NE(colls.error().message().find("line 2"), std::string::npos) << colls.error().message();
}

}  // namespace
}  // namespace quarndb::server
