// How matching scales: an "$eq" condition over one document whose array field holds 10^4, 10^5
// and 10^6 numbers (time must grow tenfold per tenfold step; the ratio is printed after the
// benchmarks), and "$regex" over many documents with the expression compiled once per
// condition against compiled again for every document, as matching used to.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <quarndb/cond/conditions.h>
#include <quarndb/util/json.h>

namespace {

using namespace quarndb;

// {"_id":"big","n":[0,1,...,count-1]}
const std::string& ArrayDoc(int count) {
  static std::map<int, std::string> docs;
  std::string& d = docs[count];
  if (d.empty()) {
    d = R"({"_id":"big","n":[)";
    for (int i = 0; i < count; ++i) {
      if (i > 0) d += ',';
      d += std::to_string(i);
    }
    d += "]}";
  }
  return d;
}

void BM_EqOverArray(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string& doc = ArrayDoc(count);
  // Not in the array, so every element is visited.
  const auto c = cond::Cond("n", cond::kOpEq, -1);
  for (auto _ : state) benchmark::DoNotOptimize(c->Match(doc));
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_EqOverArray)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

constexpr int kDocs = 20000;

const std::vector<std::string>& NameDocs() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kDocs; ++i) {
      out.push_back(R"({"_id":"d)" + std::to_string(i) + R"(","name":"user )" +
                    std::to_string(i * 7919 % kDocs) + R"(.txt"})");
    }
    return out;
  }();
  return docs;
}

constexpr char kPattern[] = "^user (9|[1-3][0-9]*7)+\\.txt$";

// Compiled once per condition, reused for every document.
void BM_RegexCompiledOnce(benchmark::State& state) {
  const auto c = cond::Cond("name", cond::kOpRegex, kPattern);
  for (auto _ : state) {
    int64_t matched = 0;
    for (const std::string& d : NameDocs()) matched += c->Match(d);
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_RegexCompiledOnce)->Unit(benchmark::kMillisecond);

// The former way: the field read and the expression compiled anew for every document.
void BM_RegexCompiledPerDocument(benchmark::State& state) {
  for (auto _ : state) {
    int64_t matched = 0;
    for (const std::string& d : NameDocs()) {
      const util::PathResult r = util::JSONGet(d, "name");
      RE2::Options options;
      options.set_log_errors(false);
      RE2 re(kPattern, options);
      matched += re.ok() && RE2::PartialMatch(r.str, re);
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_RegexCompiledPerDocument)->Unit(benchmark::kMillisecond);

// Prints the CPU time of each tenfold step of BM_EqOverArray relative to the step before (CPU
// time, so that other work on a shared machine does not skew it), and $regex docs/s.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      if (name.rfind("BM_EqOverArray/", 0) == 0) {
        times_.push_back({name, r.GetAdjustedCPUTime()});
      } else if (name.rfind("BM_Regex", 0) == 0) {
        regex_.push_back({name, r.GetAdjustedCPUTime()});
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (size_t i = 1; i < times_.size(); ++i) {
      std::printf("%s / %s: time ratio %.1f (linear: 10)\n", times_[i].first.c_str(),
                  times_[i - 1].first.c_str(), times_[i].second / times_[i - 1].second);
    }
    if (regex_.size() == 2) {
      std::printf("$regex compiled once: %.0f docs/s; compiled per document: %.0f docs/s\n",
                  kDocs / regex_[0].second * 1e3, kDocs / regex_[1].second * 1e3);
    }
  }

 private:
  std::vector<std::pair<std::string, double>> times_;  // CPU time per run, in ms
  std::vector<std::pair<std::string, double>> regex_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
