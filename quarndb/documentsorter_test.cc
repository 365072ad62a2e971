#include "quarndb/documentsorter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quarndb {
namespace {

TEST(By, SortWithoutAnyLessKeepsOrder) {
  // Large enough that an unstable sort would move equal elements.
  std::vector<std::shared_ptr<Document>> docs;
  for (int i = 0; i < 200; ++i)
    docs.push_back(NewDocument("{\"k\":" + std::to_string(i % 3) + "}"));
  const auto before = docs;
  By{[](const Document&, const Document&) { return false; }}.Sort(docs);
  EXPECT_EQ(docs, before);

  By{[](const Document& a, const Document& b) {
    return PathResultLess(a.Field("k"), b.Field("k"));
  }}.Sort(docs);
  for (size_t i = 1; i < docs.size(); ++i) {
    EXPECT_LE(docs[i - 1]->Field("k").num, docs[i]->Field("k").num);
  }
}

TEST(PathResultLess, RanksKindsThenValues) {
  // In ascending order; each is less than every later one.
  const std::vector<std::string> kOrdered = {
      R"({})",         R"({"f":null})", R"({"f":false})",   R"({"f":-1.5})",
      R"({"f":2})",    R"({"f":"B"})",  R"({"f":"a"})",     R"({"f":"ab"})",
      R"({"f":true})", R"({"f":[1]})",  R"({"f":{"a":1}})",
  };
  for (size_t i = 0; i < kOrdered.size(); ++i) {
    for (size_t j = 0; j < kOrdered.size(); ++j) {
      SCOPED_TRACE(kOrdered[i] + " vs " + kOrdered[j]);
      auto a = NewDocument(kOrdered[i]), b = NewDocument(kOrdered[j]);
      EXPECT_EQ(PathResultLess(a->Field("f"), b->Field("f")), i < j);
    }
  }
}

}  // namespace
}  // namespace quarndb
