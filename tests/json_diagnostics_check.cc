// The library's JSON forms with JSON types of the caller's choosing, in a program built with
// other nlohmann settings than the library (this file is compiled with JSON_DIAGNOSTICS=1): it
// links against the library and every road gives the same JSON.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include <quarndb/collection.h>
#include <quarndb/cond/conditions.h>
#include <quarndb/document.h>
#include <quarndb/util/encdec.h>
#include <quarndb/util/value.h>
#include <quarndb/version.h>

namespace shop {

// A record as nlohmann's macros declare it: a JSON form for nlohmann::json only.
struct Fruit {
  std::string name;
  int64_t stock = 0;
  quarndb::util::Value tag;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Fruit, name, stock, tag)

}  // namespace shop

namespace quarndb {
namespace {

static_assert(JSON_DIAGNOSTICS == 1, "this test checks a program built with other settings");

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(JSONTypes, RecordsOfNlohmannsMacrosEncodeAndDecode) {
  const shop::Fruit apple{"apple", kMin, util::Value::Map({{"k", util::Value(true)}})};
  // What Set sends.
  util::Result<std::string> text = internal::EncodeObj(apple);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"name":"apple","stock":-9223372036854775808,"tag":{"k":true}})");

  shop::Fruit back;
  ASSERT_FALSE(util::DecodeJSON(*text, back));
  EXPECT_EQ(back.name, "apple");
  EXPECT_EQ(back.stock, kMin);
  EXPECT_EQ(back.tag, apple.tag);

  // What a document read from the server decodes into.
  util::Result<std::shared_ptr<Document>> doc =
      AsDoc(R"({"meta":{"ts":"2024-01-02T03:04:05Z"},"doc":)" + *text + "}");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  shop::Fruit fromDoc;
  ASSERT_FALSE((*doc)->Decode(fromDoc));
  EXPECT_EQ(fromDoc.stock, kMin);
}

TEST(JSONTypes, LibraryTypesConvertToEitherJSONType) {
  const util::Value v = util::Value::List({util::Value(kMin), util::Value("x"), util::Value()});
  const nlohmann::json plain = v;
  const nlohmann::ordered_json ordered = v;
  EXPECT_EQ(plain.dump(), R"([-9223372036854775808,"x",null])");
  EXPECT_EQ(ordered.dump(), plain.dump());
  util::Value back;
  util::from_json(plain, back);
  EXPECT_EQ(back.list().size(), 3u);

  const nlohmann::json cond = *cond::Cond("n", cond::kOpBetween, 1, kMin);
  EXPECT_EQ(cond.dump(), R"({"fld":"n","op":"$between","val":1,"val2":-9223372036854775808})");
  DocMeta meta;
  meta.Extended = R"({"a":[1,2]})";
  const nlohmann::json m = meta;
  EXPECT_EQ(m["ext"].dump(), R"({"a":[1,2]})");
}

TEST(JSONTypes, VersionOfHeadersAndLibrary) {
  EXPECT_EQ(Version(), QUARNDB_VERSION_STRING);
  EXPECT_EQ(std::string(QUARNDB_VERSION_STRING), std::to_string(QUARNDB_VERSION_MAJOR) + "." +
                                                     std::to_string(QUARNDB_VERSION_MINOR) + "." +
                                                     std::to_string(QUARNDB_VERSION_PATCH));
}

}  // namespace
}  // namespace quarndb
