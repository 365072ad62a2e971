#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quarndb::util {
namespace {

TEST(Base64, KnownVectors) {
  // RFC 4648 section 10.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xff\xfe\x00?", 4), "//4APw=="},
  };
  for (const auto& [bytes, text] : kCases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(Base64Encode(bytes), text);
    Result<std::string> back = Base64Decode(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (size_t n = 0; n <= bytes.size(); n += 37) {
    Result<std::string> back = Base64Decode(Base64Encode(bytes.substr(0, n)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes.substr(0, n));
  }
}

TEST(Base64, RejectsMalformedText) {
  const std::string_view kBad[] = {"Zg",     "Zg=",  "Zm9",  "Z===", "=Zg=",     "Zg==Zg==",
                                   "Zm9v\n", "Zm-v", "Zm_v", "Zg=a", "Zm9v====", "*m9v"};
  for (std::string_view text : kBad) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(Base64Decode(text).ok());
  }
  EXPECT_EQ(Base64Decode("Zm-v").error().message(), "illegal base64 data at input byte 2");
}

}  // namespace
}  // namespace quarndb::util
