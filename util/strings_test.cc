#include <gtest/gtest.h>

#include <string>

#include <quarndb/util/strings.h>

namespace quarndb::util {
namespace {

TEST(StrEllipsis, Table) {
  struct Case {
    std::string_view s;
    size_t max;
    std::string_view want;
  };
  const Case kCases[] = {
      {"[1, 2, 3, 4]", 8, "[1, 2,..."},  // cut before the space at byte 6
      {"[1, 2, 3, 4]", 100, "[1, 2, 3, 4]"},
      {"[1, 2, 3, 4]", 13, "[1, 2, 3, 4]"},
      {"[1, 2, 3, 4]", 12, "[1, 2, 3,..."},  // exactly max bytes is cut too
      {"{\"_id\":1,\"n\":\"ab\"}", 100, "{\"_id\":1,\"n\":\"ab\"}"},
      {"{\"_id\":1,\"n\":\"ab\"}", 18, "{\"_id\":1,\"n\"..."},  // the last break: ':' at byte 12
      {"a-b;c.d", 5, "a-b..."},
      // No break character: cut at max - 1, never inside a multi-byte character.
      {"abcdef", 3, "ab..."},
      {"ab\xC3\xA9xyz", 4, "ab..."},
      {"ab\xC3\xA9xyz", 5, "ab\xC3\xA9..."},
      {"", 0, "..."},
      {"abc", 0, "..."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.s) + " / " + std::to_string(c.max));
    const std::string got = StrEllipsis(c.s, c.max);
    EXPECT_EQ(got, c.want);
    if (c.max > 0) {
      EXPECT_LE(got.size(), c.max + 2);
    }
  }
}

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string_view s;
    char32_t rune;
    size_t width;
  };
  const Case kCases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xff", kRuneError, 1},
      {"\xC3", kRuneError, 1},              // truncated
      {"\xC0\x80", kRuneError, 1},          // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\x80", kRuneError, 1},
  };
  for (const Case& c : kCases) {
    size_t width = 0;
    EXPECT_EQ(DecodeRune(c.s, 0, &width), c.rune);
    EXPECT_EQ(width, c.width);
  }
}

}  // namespace
}  // namespace quarndb::util
