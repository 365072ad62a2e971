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
