// Throughput of condition matching and cursor sorting over 100 000 documents, reported as
// documents per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <quarndb/cond/conditions.h>
#include <quarndb/cursor.h>
#include <quarndb/document.h>

namespace {

using namespace quarndb;

// Docs builds the JSON texts once, and two paths read them: MatchOver runs one condition over the
// raw strings, while BM_SortByString wraps them in Document objects and sorts a cursor by name.
// The match benchmarks differ only in field, operator and operands, so changing a field in Docs
// changes what they measure. The first call to Docs comes ahead of the timed loop, which keeps
// building the texts out of the figures.
constexpr int kDocs = 100000;

const std::vector<std::string>& Docs() {
  // Held through a pointer that is never freed, so no destructor runs for the texts at exit.
  static const std::vector<std::string>* const docs = [] {
    auto* out = new std::vector<std::string>();
    out->reserve(kDocs);
    for (int i = 0; i < kDocs; ++i) {
      const std::string n = std::to_string(i);
      // 7919 shares no factor with kDocs, so the names use each number from 0 to 99999 once, in
      // scattered order: i = 1 gives "user 7919.txt" and i = 13 gives "user 2947.txt". The day
      // runs from 10 to 27, so it needs no zero padding.
      out->push_back(R"({"_id":"doc-)" + n + R"(","name":"user )" +
                     std::to_string(i * 7919 % kDocs) + R"(.txt","age":)" + std::to_string(i % 90) +
                     R"(,"active":)" + (i % 2 ? "true" : "false") + R"(,"created":"2024-01-)" +
                     std::to_string(10 + i % 18) + R"(T12:00:00Z","tags":["a","b",")" + n +
                     R"("],"gone":null})");
    }
    return out;
  }();
  return *docs;
}

void MatchOver(benchmark::State& state, const std::shared_ptr<cond::Condition>& c) {
  const std::vector<std::string>& docs = Docs();
  for (auto _ : state) {
    int64_t matched = 0;
    for (const std::string& d : docs) matched += c->Match(d);
    // Using the total keeps the compiler from dropping the Match calls.
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(docs.size()));
}

util::Time T(const char* text) { return *util::Time::ParseRFC3339(text); }

void BM_MatchString(benchmark::State& s) {
  MatchOver(s, cond::Cond("name", cond::kOpGte, "user 5"));
}
void BM_MatchNumber(benchmark::State& s) {
  MatchOver(s, cond::Cond("age", cond::kOpBetween, 18, 65));
}
void BM_MatchTime(benchmark::State& s) {
  // The created times are at noon, so none equals a bound; days 12 to 19 lie inside, 8 of the 18
  // days in use.
  MatchOver(s, cond::Cond("created", cond::kOpBetween, T("2024-01-12T00:00:00Z"),
                          T("2024-01-20T00:00:00Z")));
}
void BM_MatchBool(benchmark::State& s) { MatchOver(s, cond::Cond("active", cond::kOpEq, true)); }
void BM_MatchNil(benchmark::State& s) { MatchOver(s, cond::Cond("gone", cond::kOpEq)); }
void BM_MatchArray(benchmark::State& s) { MatchOver(s, cond::Cond("tags", cond::kOpEq, "b")); }
void BM_MatchRegex(benchmark::State& s) {
  // Five names fit: those numbered 9, 99, 999, 9999 and 99999.
  MatchOver(s, cond::Cond("name", cond::kOpRegex, "^user 9+\\."));
}
void BM_MatchWildcard(benchmark::State& s) {
  MatchOver(s, cond::Cond("name", cond::kOpWcard, "user *1.txt"));
}

BENCHMARK(BM_MatchString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchNumber)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchTime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchBool)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchNil)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchRegex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchWildcard)->Unit(benchmark::kMillisecond);

void BM_SortByString(benchmark::State& state) {
  std::vector<std::shared_ptr<Document>> docs;
  docs.reserve(kDocs);
  for (const std::string& d : Docs()) docs.push_back(NewDocument(d));
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass gets a new cursor, made off the clock, so SortBy is not handed the one sorted in
    // the pass before.
    std::shared_ptr<Cursor> c = NewCursorFromDocsUnsafe(docs);
    state.ResumeTiming();
    c->SortBy("name", SortAscending);
    benchmark::DoNotOptimize(c->Count());
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_SortByString)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
