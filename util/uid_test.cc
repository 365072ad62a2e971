/*
 * Checks the length, alphabet and uniqueness of fresh ids, and the exact digits and sort order
 * that UIDText gives for chosen bytes.
 */
#include <gtest/gtest.h>

#include <set>

#include <quarndb/util/uid.h>

namespace quarndb::util {
namespace {

TEST(UID, Is27Base62CharactersAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Result<std::string> id = UID();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 27u);
    for (char c : *id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *id;
    EXPECT_TRUE(seen.insert(*id).second);
  }
}

TEST(UIDText, EncodesBigEndianBase62) {
  std::array<uint8_t, 20> zero{};
  EXPECT_EQ(UIDText(zero), std::string(27, '0'));
  std::array<uint8_t, 20> one{};
  one[19] = 61;
  EXPECT_EQ(UIDText(one), std::string(26, '0') + "z");
  // The first value that needs a second digit: 62 is 1 * 62 + 0.
  one[19] = 62;
  EXPECT_EQ(UIDText(one), std::string(25, '0') + "10");
  std::array<uint8_t, 20> max;
  max.fill(0xff);
  // 2^160 - 1 needs all 27 digits and must not overflow them.
  EXPECT_EQ(UIDText(max), "aWgEPTl1tmebfsQzFP4bxwgy80V");
}

TEST(UIDText, LaterTimesSortAfterEarlierOnes) {
  std::array<uint8_t, 20> a{}, b{};
  a.fill(0xff);
  a[0] = 0x10;  // earlier second, largest random part
  a[1] = a[2] = a[3] = 0;
  b[0] = 0x10;
  b[3] = 0x01;  // one second later, smallest random part
  // Plain string comparison matches the order of the numbers only because both texts have equal
  // length and the digits ascend in character order.
  EXPECT_LT(UIDText(a), UIDText(b));
}

}  // namespace
}  // namespace quarndb::util
