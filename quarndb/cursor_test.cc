/*
 * Exercises cursors through their public interface: stepping, decoding, adding, sorting, filtering
 * and cutting. Documents are compared by pointer in most list checks, so those tests show both the
 * order and that documents are shared rather than rebuilt. Several tests move the position first,
 * because a reset to the start is only visible from somewhere else.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <quarndb/cursor.h>

namespace quarndb {
namespace {

using DocList = std::vector<std::shared_ptr<Document>>;

std::shared_ptr<Document> D(std::string json) { return NewDocument(std::move(json)); }

// Ten documents with identifiers "0".."9" and a field n equal to the identifier.
DocList Ten() {
  DocList docs;
  for (int i = 0; i < 10; ++i) {
    docs.push_back(D(R"({"_id":")" + std::to_string(i) + R"(","n":)" + std::to_string(i) + "}"));
  }
  return docs;
}

struct Record {
  std::string _id;
  double n = 0;
};
// nlohmann finds this function by argument-dependent lookup, so it has to stay in the namespace of
// Record. Absent members fall back to an empty string and 0.
void from_json(const nlohmann::ordered_json& j, Record& r) {
  r._id = j.value("_id", "");
  r.n = j.value("n", 0.0);
}

TEST(Cursor, OutOfRangeAccessors) {
  std::shared_ptr<Cursor> c = NewCursor();
  EXPECT_EQ(c->Count(), 0);
  EXPECT_EQ(c->ID(), "");
  EXPECT_EQ(c->Doc(), nullptr);
  EXPECT_EQ(c->JSON(), "");
  EXPECT_FALSE(c->Map().has_value());
  EXPECT_EQ(c->StringOrEllipsis(10), "");
  Record r;
  util::Error err = c->Decode(r);
  // An Error converts to true when it holds an error, so ASSERT_FALSE around Decode elsewhere
  // means that decoding worked.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "quarndb: cursor position out of bounds [-1]");
  EXPECT_EQ(err.kind(), util::ErrorKind::kDatabase);

  // Next moves the position even when it returns false: from -1 to 0 here, and to 2 after the two
  // calls below. The messages make each step visible.
  EXPECT_FALSE(c->Next());
  EXPECT_EQ(c->Decode(r).message(), "quarndb: cursor position out of bounds [0]");
  EXPECT_FALSE(c->Next());
  EXPECT_FALSE(c->Next());
  EXPECT_EQ(c->Decode(r).message(), "quarndb: cursor position out of bounds [2]");
  c->Rewind();
  EXPECT_EQ(c->Decode(r).message(), "quarndb: cursor position out of bounds [-1]");
}

TEST(Cursor, StepsAndDecodes) {
  std::shared_ptr<Cursor> c = NewCursorFromDocsUnsafe(Ten());
  ASSERT_TRUE(c->Next());
  EXPECT_EQ(c->ID(), "0");
  ASSERT_TRUE(c->Next());
  Record r;
  ASSERT_FALSE(c->Decode(r));
  EXPECT_EQ(r._id, "1");
  EXPECT_EQ(r.n, 1);
  EXPECT_EQ(c->JSON(), R"({"_id":"1","n":1})");
  ASSERT_TRUE(c->Map().has_value());
  // The integer 1 in the text comes back from Map as a floating-point value.
  EXPECT_EQ(c->Map()->at("n"), util::Value(1.0));
  EXPECT_EQ(c->StringOrEllipsis(100), R"({"_id":"1","n":1})");
  EXPECT_EQ(c->Doc(), c->AllDocs()[1]);

  std::vector<Record> all;
  // DecodeAll covers the whole list, although the cursor stands on the second document.
  ASSERT_FALSE(c->DecodeAll(all));
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[9]._id, "9");
  EXPECT_EQ(c->AllIDs(),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(c->AllDocsJSON()[3], R"({"_id":"3","n":3})");
  EXPECT_EQ(c->AllDocsJSONB64()[0], c->AllDocs()[0]->Export());
}

TEST(Cursor, EmptyAndBrokenDecodeAll) {
  // The list starts with an entry, so that the test can tell a cleared destination from an
  // untouched one.
  std::vector<Record> all{{"keep", 1}};
  ASSERT_FALSE(NewCursor()->DecodeAll(all));
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(NewCursor()->AllDocsJSONPretty(), "null");

  std::shared_ptr<Cursor> two = NewCursorFromDocsUnsafe({D(R"({"a":[]})"), D(R"({"b":{}})")});
  EXPECT_EQ(two->AllDocsJSONPretty(), "[\n  {\n    \"a\": []\n  },\n  {\n    \"b\": {}\n  }\n]");

  // One document that is not JSON is enough to fail the whole decode and to leave the pretty text
  // empty.
  std::shared_ptr<Cursor> broken = NewCursorFromDocsUnsafe({D(R"({"a":1})"), D("{bad")});
  EXPECT_TRUE(broken->DecodeAll(all));
  EXPECT_EQ(broken->AllDocsJSONPretty(), "");
  // Documents that do not fit the destination.
  std::vector<int> numbers;
  EXPECT_TRUE(two->DecodeAll(numbers));
}

TEST(Cursor, AddDocsDropsLaterDuplicates) {
  auto a = D(R"({"_id":"a","v":1})");
  auto b = D(R"({"_id":"b"})");
  auto a2 = D(R"({"_id":"a","v":2})");
  auto noid1 = D(R"({"x":1})");
  auto noid2 = D(R"({"x":2})");

  std::shared_ptr<Cursor> c = NewCursor();
  // On the empty cursor this moves the position to 0, which names nothing yet. The documents added
  // next fill that place, so Decode below works without another Next.
  ASSERT_TRUE(c->Next() == false);
  c->AddDocs({a, b, a2});
  EXPECT_EQ(c->AllDocs(), (DocList{a, b}));
  // Documents without an identifier count as having the same one, so noid1 goes in and noid2 is
  // dropped as its duplicate.
  c->AddDocs({noid1, noid2, a2});
  EXPECT_EQ(c->AllDocs(), (DocList{a, b, noid1}));
  Record r;
  EXPECT_FALSE(c->Decode(r));  // position 0 now names a document
  EXPECT_EQ(c->ID(), "a");

  std::shared_ptr<Cursor> unsafe = NewCursorFromDocsUnsafe({a, a2});
  EXPECT_EQ(unsafe->Count(), 2);
  // The lookup of an unsafe cursor still knows both, so neither identifier is added again.
  unsafe->AddDocs({D(R"({"_id":"a"})"), b});
  EXPECT_EQ(unsafe->AllDocs(), (DocList{a, a2, b}));

  std::shared_ptr<Cursor> merged = NewCursor();
  // From the first cursor a and b go in while a2 repeats an identifier, the null entry is skipped,
  // and the last cursor adds only noid1.
  merged->AddCursors({unsafe, nullptr, c});
  EXPECT_EQ(merged->AllDocs(), (DocList{a, b, noid1}));
}

TEST(Cursor, SortByMixedKinds) {
  auto two = D(R"({"_id":1,"f":2})");
  auto text = D(R"({"_id":2,"f":"a"})");
  auto missing = D(R"({"_id":3})");
  auto null = D(R"({"_id":4,"f":null})");
  auto yes = D(R"({"_id":5,"f":true})");
  auto object = D(R"({"_id":6,"f":{"k":1}})");
  auto no = D(R"({"_id":7,"f":false})");
  // Kinds rank before values: a missing field, null, numbers, texts, true, then objects.
  // Descending order is the exact reverse, with the missing field last.
  const DocList ascending{missing, null, two, text, yes, object};
  const DocList reversed(ascending.rbegin(), ascending.rend());

  std::shared_ptr<Cursor> c = NewCursorFromDocsUnsafe({two, text, missing, null, yes, object});
  c->Next();
  c->SortBy("f", SortAscending);
  EXPECT_EQ(c->AllDocs(), ascending);
  EXPECT_EQ(c->ID(), "");  // rewound
  c->SortBy("f", SortDescending);
  EXPECT_EQ(c->AllDocs(), reversed);
  c->SortBy("f", SortAscending);
  // An order value outside the enumeration sorts as descending.
  c->SortBy("f", static_cast<SortOrder>(5));
  EXPECT_EQ(c->AllDocs(), reversed);

  c->AddDocs({no});
  c->SortBy("f", SortAscending);
  // The two booleans are not neighbours: false comes before the numbers and true after the texts.
  EXPECT_EQ(c->AllDocs(), (DocList{missing, null, no, two, text, yes, object}));
}

TEST(Cursor, SortByTextsNumbersAndNoOrder) {
  auto big_b = D(R"({"s":"B","n":10})");
  auto small_a = D(R"({"s":"a","n":9.5})");
  auto prefix = D(R"({"s":"","n":-1})");
  std::shared_ptr<Cursor> c = NewCursorFromDocsUnsafe({small_a, big_b, prefix});
  c->SortBy("s", SortAscending);
  // Texts compare by character code and not by alphabet, so "B" comes before "a", and the empty
  // text comes first.
  EXPECT_EQ(c->AllDocs(), (DocList{prefix, big_b, small_a}));
  c->SortBy("n", SortDescending);
  // Numbers compare by value: 10 is above 9.5, though as text it would come below.
  EXPECT_EQ(c->AllDocs(), (DocList{big_b, small_a, prefix}));

  // No order, an empty path and a field nobody has all leave the list as it was.
  const DocList before = c->AllDocs();
  for (const auto& [field, order] : std::vector<std::pair<std::string, SortOrder>>{
           {"s", SortNone}, {"", SortAscending}, {"nope", SortDescending}}) {
    SCOPED_TRACE(field);
    // This step leaves the start position, so the null Doc below proves that SortBy rewound even
    // when it left the order alone.
    c->Next();
    c->SortBy(field, order);
    EXPECT_EQ(c->AllDocs(), before);
    EXPECT_EQ(c->Doc(), nullptr);  // rewound
  }
}

TEST(Cursor, MatchConditionsAndLimit) {
  auto d1 = D(R"({"_id":"d1","a":1,"b":1})");
  auto d2 = D(R"({"_id":"d2","b":1})");
  auto d3 = D(R"({"_id":"d3","a":1})");
  auto d1dup = D(R"({"_id":"d1","a":1})");
  std::shared_ptr<Cursor> c = NewCursorFromDocsUnsafe({d1, d2, d3});
  auto c1 = cond::Cond("a", cond::kOpEq, 1);
  auto c2 = cond::Cond("b", cond::kOpEq, 1);

  // With limit 2 the document d1 matches through a and d2 through b, and the search stops before
  // d3. No conditions at all select nothing.
  const struct {
    std::string name;
    int64_t limit;
    std::vector<std::shared_ptr<cond::Condition>> conds;
    DocList want;
  } kCases[] = {
      {"limit 2", 2, {c1, c2}, {d1, d2}},
      {"no limit", 0, {c1, c2}, {d1, d2, d3}},
      {"negative limit", -1, {c1, c2}, {d1, d2, d3}},
      {"one condition", 0, {c2}, {d1, d2}},
      {"no conditions", 0, {}, {}},
      {"null condition never matches", 0, {nullptr, c1}, {d1, d3}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    util::Result<std::shared_ptr<Cursor>> r = c->MatchConditionsAndLimit(k.limit, k.conds);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->AllDocs(), k.want);
    EXPECT_EQ((*r)->Doc(), nullptr);
  }
  // Filtering builds a new cursor and leaves the source list as it was.
  EXPECT_EQ(c->Count(), 3);

  // A duplicate that matches counts toward the limit although AddDocs drops it.
  std::shared_ptr<Cursor> dup = NewCursorFromDocsUnsafe({d1, d1dup, d3});
  // d1 brings the count to 1 and d1dup to 2, which ends the search before d3, so the result holds
  // a single document.
  util::Result<std::shared_ptr<Cursor>> r = dup->MatchConditionsAndLimit(2, {c1});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->AllDocs(), (DocList{d1}));
}

TEST(Cursor, Cut) {
  const DocList ten = Ten();
  std::shared_ptr<Cursor> c = NewCursorFromDocsUnsafe(ten);
  // The rows sit around the edges: skip 11 lies beyond the ten documents, skip 10 is exactly at
  // the end, and skip 8 with limit 5 finds only two left.
  const struct {
    int64_t skip, limit;
    int64_t first, count;  // the documents ten[first .. first+count)
  } kCases[] = {
      {11, 5, 0, 0},  {0, 0, 0, 10}, {0, 3, 0, 3}, {4, 0, 4, 6},   {10, 0, 10, 0},
      {10, 3, 10, 0}, {2, 3, 2, 3},  {8, 5, 8, 2}, {0, 20, 0, 10},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::to_string(k.skip) + "," + std::to_string(k.limit));
    std::shared_ptr<Cursor> cut = c->Cut(k.skip, k.limit);
    EXPECT_EQ(cut->AllDocs(), DocList(ten.begin() + k.first, ten.begin() + k.first + k.count));
    EXPECT_EQ(cut->Doc(), nullptr);
  }

  // A cut keeps duplicates and shares documents, but not the list.
  std::shared_ptr<Cursor> dups = NewCursorFromDocsUnsafe({ten[0], ten[0], ten[1]});
  std::shared_ptr<Cursor> cut = dups->Cut(0, 0);
  EXPECT_EQ(cut->Count(), 3);
  // The first addition makes the cut gather the identifiers it already holds. "new" is not among
  // them, so its list grows to 4 while the source stays at 3.
  cut->AddDocs({D(R"({"_id":"new"})")});
  EXPECT_EQ(cut->Count(), 4);
  EXPECT_EQ(dups->Count(), 3);
  EXPECT_EQ(cut->AllDocs()[0], ten[0]);
}

}  // namespace
}  // namespace quarndb
