#include "util/archivenames.h"

#include <gtest/gtest.h>

#include <string>

#include "util/utf8.h"
#include <quarndb/util/json.h>

namespace quarndb::util {
namespace {

TEST(NameFault, Table) {
  struct Case {
    std::string name;
    std::string fault;  // empty: a valid name
  };
  const Case kCases[] = {
      {"users", ""},
      {"a.b", ""},
      {"...", ""},
      {" x ", ""},
      {"caf\xC3\xA9", ""},
      {"\xF0\x9F\x98\x80", ""},
      {"", "must not be empty"},
      {".", "is not allowed"},
      {"..", "is not allowed"},
      {"a/b", "must not hold '/' or '\\'"},
      {"a\\b", "must not hold '/' or '\\'"},
      {std::string("a\0b", 3), "must not hold control characters"},
      {"a\nb", "must not hold control characters"},
      {"\x7f", "must not hold control characters"},
      // Not UTF-8: stray bytes, a cut sequence, an overlong form, a surrogate, past U+10FFFF.
      {"c\xff", "is not valid UTF-8"},
      {"c\xfe", "is not valid UTF-8"},
      {"\x80", "is not valid UTF-8"},
      {"caf\xC3", "is not valid UTF-8"},
      {"\xC0\xAF", "is not valid UTF-8"},
      {"\xED\xA0\x80", "is not valid UTF-8"},
      {"\xF4\x90\x80\x80", "is not valid UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(JSONQuote(c.name));
    EXPECT_EQ(NameFault(c.name), c.fault);
    EXPECT_EQ(ValidUTF8(c.name), c.fault != "is not valid UTF-8");
  }
}

TEST(EntryCollection, Table) {
  struct Case {
    std::string entry;
    std::string want;  // the collection, or a part of the error
    bool ok;
  };
  const Case kCases[] = {
      {"users.jsonl", "users", true},
      {"caf\xC3\xA9.jsonl", "caf\xC3\xA9", true},
      {"a.b.jsonl", "a.b", true},
      {"sub/", "unsafe entry name \"sub/\"", false},
      {"sub/users.jsonl", "unsafe entry name", false},
      {"../users.jsonl", "unsafe entry name", false},
      {std::string("c\0d.jsonl", 9), "unsafe entry name \"c\\x00d.jsonl\"", false},
      {"c\xff.jsonl", "unsafe entry name \"c\\xff.jsonl\": is not valid UTF-8", false},
      {".jsonl", "is not a collection", false},
      {"notes.txt", "entry \"notes.txt\" is not a collection (*.jsonl)", false},
      {"...jsonl", "unsafe collection name in entry \"...jsonl\": is not allowed", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(JSONQuote(c.entry));
    Result<std::string> got = EntryCollection(c.entry);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace quarndb::util

namespace quarndb::util {
namespace {

void PutLe(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A zip archive of stored, empty entries named `names`; `cdAt` is where its central directory
// starts.
std::string MakeZip(const std::vector<std::string>& names, uint64_t& cdAt) {
  std::string z, cd;
  for (const std::string& n : names) {
    const uint64_t at = z.size();
    PutLe(z, 0x04034b50, 4);
    z.append(22, '\0');
    PutLe(z, n.size(), 2);
    PutLe(z, 0, 2);
    z += n;
    PutLe(cd, 0x02014b50, 4);
    cd.append(24, '\0');
    PutLe(cd, n.size(), 2);
    cd.append(12, '\0');
    PutLe(cd, at, 4);
    cd += n;
  }
  cdAt = z.size();
  z += cd;
  PutLe(z, 0x06054b50, 4);
  PutLe(z, 0, 4);
  PutLe(z, names.size(), 2);
  PutLe(z, names.size(), 2);
  PutLe(z, cd.size(), 4);
  PutLe(z, cdAt, 4);
  PutLe(z, 0, 2);
  return z;
}

// Names read from the archive's last bytes only: the tail tells where the directory starts,
// and from there on the names are all found; a tail that misses part of the directory gives
// none rather than a wrong list.
TEST(ZipEntryNames, FromTheArchivesEnd) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("c" + std::to_string(i) + std::string(250, 'x'));
  uint64_t cdAt = 0;
  const std::string z = MakeZip(names, cdAt);
  const auto want = std::vector<std::string_view>(names.begin(), names.end());
  EXPECT_EQ(ZipEntryNames(z), want);

  const uint64_t base = z.size() - 4096;
  const std::string_view tail = std::string_view(z).substr(base);
  EXPECT_EQ(ZipDirectoryStart(tail, base), cdAt);
  EXPECT_TRUE(ZipEntryNames(tail, base).empty());
  EXPECT_EQ(ZipEntryNames(std::string_view(z).substr(cdAt), cdAt), want);
  EXPECT_EQ(ZipDirectoryStart("no end record here, just text of some length", 7), 7u);
}

}  // namespace
}  // namespace quarndb::util
