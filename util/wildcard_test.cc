#include <gtest/gtest.h>

#include <random>
#include <string>

#include <quarndb/util/wildcard.h>

namespace quarndb::util {
namespace {

// The plain recursive matcher, kept as the definition the bounded matcher must agree with:
// each * tries the empty run first, then ever longer ones.
bool ReferenceMatch(std::u32string_view str, std::u32string_view pattern, bool simple) {
  while (!pattern.empty()) {
    switch (pattern[0]) {
      case U'*':
        return ReferenceMatch(str, pattern.substr(1), simple) ||
               (!str.empty() && ReferenceMatch(str.substr(1), pattern, simple));
      case U'?':
        if (str.empty()) {
          if (!simple) return false;
          pattern = pattern.substr(1);
          continue;
        }
        break;
      default:
        if (str.empty() || str[0] != pattern[0]) return false;
    }
    str = str.substr(1);
    pattern = pattern.substr(1);
  }
  return str.empty();
}

struct Case {
  std::string_view pattern, name;
  bool want;
};
constexpr Case kCases[] = {
    {"a*b", "ab", true},
    {"a*b", "axxb", true},
    {"a*b", "a*b", true},
    {"a*b", "abc", false},
    {"?x", "ax", true},
    {"?x", "x", false},
    {"*", "", true},
    {"*", "anything", true},
    {"", "", true},
    {"", "a", false},
    {"A", "a", false},
    {"a", "a", true},
    {"**", "", true},
    {"a?c", "abc", true},
    {"a?c", "ac", false},
    {"*.txt", "notes.txt", true},
    {"*.txt", "notes.txt.bak", false},
    {"[ab]", "a", false},  // no character classes
    {"[ab]", "[ab]", true},
    {"\\*", "\\x", true},           // no escape character: \ is literal and * still a wildcard
    {"caf?", "caf\xC3\xA9", true},  // ? is one code point, not one byte
    {"caf??", "caf\xC3\xA9", false},
    {"?", "\xff", true},  // an invalid byte is one U+FFFD
    {"\xEF\xBF\xBD", "\xfe", true},
    {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     false},
    {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true},
};

TEST(MatchWildcard, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + std::string(c.name));
    EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.want);
  }
}

// Random patterns and names over a small alphabet agree with the recursive definition, with
// `simple` false (what MatchWildcard uses) and true.
TEST(DeepMatchRune, AgreesWithRecursiveDefinition) {
  std::mt19937 rng(12345);
  const std::u32string kPatternChars = U"ab*?\u00e9";
  const std::u32string kNameChars = U"ab\u00e9";
  for (int iter = 0; iter < 20000; ++iter) {
    std::u32string pattern, name;
    const int plen = static_cast<int>(rng() % 9), nlen = static_cast<int>(rng() % 11);
    for (int k = 0; k < plen; ++k) pattern += kPatternChars[rng() % kPatternChars.size()];
    for (int k = 0; k < nlen; ++k) name += kNameChars[rng() % kNameChars.size()];
    for (bool simple : {false, true}) {
      ASSERT_EQ(internal::deepMatchRune(name, pattern, simple),
                ReferenceMatch(name, pattern, simple))
          << "pattern of " << pattern.size() << " runes, name of " << name.size()
          << " runes, simple " << simple << ", iteration " << iter;
    }
  }
}

// A pattern with many stars against a long name that nearly matches finishes: the matcher
// does not try every way of splitting the name among the stars.
TEST(MatchWildcard, ManyStarsOnLongNames) {
  const std::string name(20000, 'a');
  EXPECT_FALSE(MatchWildcard("*a*a*a*a*a*a*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(MatchWildcard("*a*a*a*a*a*a*a*a*a*a*a*a*", name));
  EXPECT_TRUE(MatchWildcard("*a*a*a*a*a*a*a*a*a*a*a*a*b", name + "b"));
}

}  // namespace
}  // namespace quarndb::util
