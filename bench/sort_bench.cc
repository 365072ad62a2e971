// Cursor sorting of 100 000 documents on a string field and on a number field, against the
// anchor: read each key once with the path reader, std::sort the keys, reorder the list.
// BM_SortByEveryCompare is the comparator that reads both values at every comparison (what
// SortBy once did), against the same anchor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/sidebyside.h"
#include <quarndb/cursor.h>
#include <quarndb/document.h>
#include <quarndb/documentsorter.h>
#include <quarndb/util/json.h>

namespace {

using namespace quarndb;

constexpr int kDocs = 100000;
const char* const kFields[] = {"name", "age"};

const std::vector<std::shared_ptr<Document>>& Docs() {
  static const auto* const docs = [] {
    auto* out = new std::vector<std::shared_ptr<Document>>();
    out->reserve(kDocs);
    for (int i = 0; i < kDocs; ++i) {
      const std::string n = std::to_string(i);
      out->push_back(NewDocument(R"({"_id":"doc-)" + n + R"(","name":"user )" +
                                 std::to_string(i * 7919 % kDocs) + R"(.txt","age":)" +
                                 std::to_string(i * 31 % 1000) + "." + std::to_string(i % 7) +
                                 R"(,"active":true,"tags":["a","b",")" + n + R"("]})"));
    }
    return out;
  }();
  return *docs;
}

// Keys read once and sorted with std::sort: strings by their bytes, numbers by value.
template <typename Key>
void KeysOnceSort(std::vector<std::shared_ptr<Document>>& docs, const std::string& path) {
  std::vector<std::pair<Key, size_t>> keys;
  keys.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    util::PathResult r = docs[i]->Field(path);
    if constexpr (std::is_same_v<Key, std::string>) {
      keys.emplace_back(std::move(r.str), i);
    } else {
      keys.emplace_back(r.num, i);
    }
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::shared_ptr<Document>> sorted;
  sorted.reserve(docs.size());
  for (const auto& k : keys) sorted.push_back(std::move(docs[k.second]));
  docs.swap(sorted);
}

void Anchor(std::vector<std::shared_ptr<Document>>& docs, const std::string& path) {
  if (path == "name") {
    KeysOnceSort<std::string>(docs, path);
  } else {
    KeysOnceSort<double>(docs, path);
  }
}

void BM_SortBy(benchmark::State& state) {
  const std::string path = kFields[state.range(0)];
  std::vector<std::shared_ptr<Document>> list;
  std::shared_ptr<Cursor> cursor;
  bench::SideBySide(
      state, kDocs, "docs",
      [&] {
        list = Docs();
        cursor = NewCursorFromDocsUnsafe(Docs());
      },
      [&] { cursor->SortBy(path, SortAscending); }, [&] { Anchor(list, path); });
}

void BM_SortByEveryCompare(benchmark::State& state) {
  const std::string path = kFields[state.range(0)];
  std::vector<std::shared_ptr<Document>> list;
  bench::SideBySide(
      state, kDocs, "docs", [&] { list = Docs(); },
      [&] {
        By{[&](const Document& a, const Document& b) {
          return PathResultLess(a.Field(path), b.Field(path));
        }}.Sort(list);
      },
      [&] { Anchor(list, path); });
}

// Argument: 0 the string field "name", 1 the number field "age".
BENCHMARK(BM_SortBy)->ArgName("number")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortByEveryCompare)
    ->ArgName("number")
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
