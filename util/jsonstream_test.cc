#include "util/jsonstream.h"

#include <gtest/gtest.h>

#include "util/base64.h"

namespace quarndb::util {
namespace {

TEST(ReadResultStream, DecodesEveryElementInOrder) {
  const std::string text = " [\"" + Base64Encode(R"({"doc":1})") + "\" , \"" + Base64Encode("") +
                           "\",\"" + Base64Encode(std::string("\xff\x00x", 3)) + "\"] ";
  Result<std::vector<std::string>> r = ReadResultStream(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{R"({"doc":1})", "", std::string("\xff\x00x", 3)}));
}

TEST(ReadResultStream, NullAndEmptyArrayGiveNoDocuments) {
  for (std::string_view text : {"null", " null\n", "[]", "[ ]"}) {
    Result<std::vector<std::string>> r = ReadResultStream(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(r->empty());
  }
}

TEST(ReadResultStream, EscapedSlashesAreUnescapedBeforeDecoding) {
  Result<std::vector<std::string>> r = ReadResultStream(R"(["\/\/4APw=="])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0], std::string("\xff\xfe\x00?", 4));
}

TEST(ReadResultStream, Errors) {
  struct Case {
    std::string_view text, message;
  };
  const Case kCases[] = {
      {"", "invalid JSON: unexpected end of input at offset 0"},
      {R"(["Zg==")", "invalid JSON: unexpected end of input at offset 7"},
      {R"(["Zg=="] x)", "invalid JSON: text after the value at offset 9"},
      {R"({"a":"Zg=="})", "invalid result stream: the value is neither an array nor null"},
      {R"("Zg==")", "invalid result stream: the value is neither an array nor null"},
      {R"(["Zg==",1])", "invalid result stream: element 1 is not a string"},
      {R"(["Zg==","Zg"])", "invalid result stream: element 1: illegal base64 data at input byte 2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    Result<std::vector<std::string>> r = ReadResultStream(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace quarndb::util
