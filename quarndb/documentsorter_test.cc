#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <quarndb/documentsorter.h>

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

// The order sorting on a path must give: a stable sort comparing the values read at every
// comparison.
std::vector<std::shared_ptr<Document>> ReferenceSort(std::vector<std::shared_ptr<Document>> docs,
                                                     const std::string& path, bool ascending) {
  std::stable_sort(docs.begin(), docs.end(), [&](const auto& a, const auto& b) {
    const util::PathResult t1 = a->Field(path), t2 = b->Field(path);
    return ascending ? PathResultLess(t1, t2) : PathResultLess(t2, t1);
  });
  return docs;
}

TEST(SortByPath, SameOrderAsComparingAtEveryStep) {
  // Values of every kind, with ties of equal value but different text (0, -0, 0.0; 1 and
  // 1e0), strings equal once unescaped, escapes against raw UTF-8, bytes above 0x7F, numbers
  // beyond a double, JSON that differs only in white space, and text that is not JSON.
  const std::vector<std::string> kValues = {
      "",          "null",        "false",      "true",         "0",
      "-0",        "0.0",         "1",          "1e0",          "1.0",
      "-1.5",      "2",           "10",         "9.5",          "1e400",
      "-1e400",    "1e-400",      R"("")",      R"("a")",       R"("B")",
      R"("ab")",   R"("ab")",     R"("é")",     "\"\xc3\xa9\"", R"("\ud83d\ude00")",
      R"("a\"b")", R"("\u0000")", "[]",         "[1]",          "[1,2]",
      "[ 1]",      "{}",          R"({"a":1})", R"({ "a":1})",  "nul",
  };
  const auto doc = [&](size_t value, int serial) {
    const std::string& v = kValues[value];
    const std::string id = R"("_id":)" + std::to_string(serial);
    // The value sits both at the top ("f") and one level down ("o.k"); "" leaves both out.
    if (v.empty()) return NewDocument("{" + id + "}");
    return NewDocument("{" + id + R"(,"f":)" + v + R"(,"o":{"k":)" + v + "}}");
  };

  struct Case {
    std::string name;
    std::vector<std::shared_ptr<Document>> docs;
  };
  std::vector<Case> cases;
  {
    Case each{"each value once", {}};
    for (size_t i = 0; i < kValues.size(); ++i) each.docs.push_back(doc(i, static_cast<int>(i)));
    std::reverse(each.docs.begin(), each.docs.end());
    cases.push_back(std::move(each));
  }
  std::mt19937 rng(3);
  for (size_t pool : {size_t{3}, size_t{8}, kValues.size()}) {
    Case drawn{"300 drawn from " + std::to_string(pool) + " values", {}};
    for (int i = 0; i < 300; ++i) drawn.docs.push_back(doc(rng() % pool + (pool < 8 ? 4 : 0), i));
    cases.push_back(std::move(drawn));
  }
  {
    // Strings alone, many equal: values of one kind sort as smaller keys.
    Case strings{"300 drawn from the strings", {}};
    for (int i = 0; i < 300; ++i) strings.docs.push_back(doc(17 + rng() % 10, i));
    cases.push_back(std::move(strings));
  }
  cases.push_back(Case{"empty", {}});
  cases.push_back(Case{"one", {doc(3, 0)}});

  for (const Case& c : cases) {
    for (const std::string path : {"f", "o.k", "missing", ""}) {
      for (bool ascending : {true, false}) {
        SCOPED_TRACE(c.name + ", path \"" + path + (ascending ? "\" ascending" : "\" descending"));
        std::vector<std::shared_ptr<Document>> got = c.docs;
        SortByPath(got, path, ascending);
        EXPECT_EQ(got, ReferenceSort(c.docs, path, ascending));
      }
    }
  }
}

}  // namespace
}  // namespace quarndb
