/*
 * Runs the compatibility check over accepted and refused version texts, then checks how a full
 * version splits into its parts.
 */
#include <gtest/gtest.h>

#include <string>

#include <quarndb/util/semver.h>

namespace quarndb::util {
namespace {

struct Case {
  const char* actual;
  bool want;
};

// 10.0.0 passes because parts compare as numbers; as text it would sort before 4.0.0. The
// twenty-digit major overflows int64_t and is refused, as is a trailing space.
TEST(IsDataLayoutCompatible, AgainstTheHandshakeConstraint) {
  constexpr Case kCases[] = {
      {"4.0.0", true},    {"4.2", true},        {"v4.3", true},
      {"4.0.0+b7", true}, {"10.0.0", true},     {"4", true},
      {"3.9.9", false},   {"4.1.0-rc1", false}, {"", false},
      {"four", false},    {"4.0.0.1", false},   {"4..0", false},
      {"4.0.0-", false},  {"4.0.0+", false},    {"99999999999999999999.0.0", false},
      {"v", false},       {"4.0.0 ", false},    {"4.0.0-a..b", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("actual=") + c.actual);
    EXPECT_EQ(IsDataLayoutCompatible("4.0.0", c.actual), c.want);
  }
}

TEST(IsDataLayoutCompatible, EmptyOrInvalidConstraintRefusesEverything) {
  EXPECT_FALSE(IsDataLayoutCompatible("", "4.0.0"));
  EXPECT_FALSE(IsDataLayoutCompatible("x", "4.0.0"));
}

TEST(ParseVersion, ReadsAllParts) {
  // The hyphen in "build-7" lies after the plus, so it stays in the metadata and starts no
  // prerelease.
  std::optional<Version> v = ParseVersion("v1.2.3-rc.1+build-7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1);
  EXPECT_EQ(v->minor, 2);
  EXPECT_EQ(v->patch, 3);
  EXPECT_EQ(v->prerelease, "rc.1");
  EXPECT_EQ(v->metadata, "build-7");
}

}  // namespace
}  // namespace quarndb::util
