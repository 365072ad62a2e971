// One ModAdd applied to a counter in the middle of a document, through Apply (the path reader
// and writer on the raw text), against decoding the whole document with nlohmann::json,
// changing the field and encoding it again. Documents of about 1 KiB and 64 KiB. After the
// runs, the ratio of the two for each size is printed (Apply's updates per second divided by
// nlohmann's), from CPU time so that other load on the machine does not skew it. A request of
// many rules on a large document, rule by rule and on one working copy, follows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <quarndb/atomicrule.h>

namespace {

// An object of members "m0", "m1", ... each holding a small record, grown to about `bytes`,
// with the member "count" halfway.
std::string MakeDoc(size_t bytes) {
  std::string body;
  int n = 0;
  bool counted = false;
  while (body.size() + 2 < bytes) {
    if (n > 0) body += ",";
    if (!counted && body.size() >= bytes / 2) {
      body += "\"count\":41,";
      counted = true;
    }
    body += "\"m" + std::to_string(n) + "\":{\"name\":\"member " + std::to_string(n) +
            "\",\"n\":" + std::to_string(n * 7) + ".25,\"tags\":[\"a\",\"b\"],\"ok\":true}";
    ++n;
  }
  if (!counted) body = "\"count\":41," + body;
  return "{" + body + "}";
}

const std::string& Doc(int64_t kib) {
  static const std::string small = MakeDoc(1024);
  static const std::string large = MakeDoc(64 * 1024);
  return kib == 1 ? small : large;
}

void BM_ApplyModAdd(benchmark::State& state) {
  const std::string& doc = Doc(state.range(0));
  const quarndb::atomicRule rule("count", quarndb::atom::ModAdd, quarndb::util::Value::Int(1));
  for (auto _ : state) {
    quarndb::util::Result<std::string> out = rule.Apply(doc);
    if (!out.ok()) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ApplyModAdd)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_NlohmannDecodeChangeEncode(benchmark::State& state) {
  const std::string& doc = Doc(state.range(0));
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(doc);
    j["count"] = j["count"].get<int64_t>() + 1;
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_NlohmannDecodeChangeEncode)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

// A request of 400 rules on a document of about 1 MiB, each rule adding to its own member:
// applied rule by rule (a copy of the document per rule) against ApplyAtomicRules (one working
// copy). Items are rules.
const std::vector<std::shared_ptr<quarndb::atomicRule>>& ManyRules() {
  static const std::vector<std::shared_ptr<quarndb::atomicRule>> rules = [] {
    std::vector<std::shared_ptr<quarndb::atomicRule>> out;
    for (int i = 0; i < 400; ++i) {
      out.push_back(quarndb::NewAtomicRule("m" + std::to_string(i * 7) + ".n",
                                           quarndb::atom::ModAdd, quarndb::util::Value::Int(1)));
    }
    return out;
  }();
  return rules;
}

const std::string& MiBDoc() {
  static const std::string doc = MakeDoc(1 << 20);
  return doc;
}

void BM_ManyRulesOneByOne(benchmark::State& state) {
  for (auto _ : state) {
    std::string doc = MiBDoc();
    for (const auto& rule : ManyRules()) {
      quarndb::util::Result<std::string> out = rule->Apply(doc);
      if (!out.ok()) state.SkipWithError(out.error().message().c_str());
      doc = std::move(*out);
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ManyRules().size()));
}
BENCHMARK(BM_ManyRulesOneByOne)->Unit(benchmark::kMillisecond);

void BM_ManyRulesOneWorkingCopy(benchmark::State& state) {
  for (auto _ : state) {
    quarndb::util::Result<std::string> out = quarndb::ApplyAtomicRules(MiBDoc(), ManyRules());
    if (!out.ok()) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ManyRules().size()));
}
BENCHMARK(BM_ManyRulesOneWorkingCopy)->Unit(benchmark::kMillisecond);

// Prints as usual and keeps the time per update of every run for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
      }
    }
  }
  void PrintRatios() const {
    for (const char* arg : {"1", "64"}) {
      const auto a = times_.find(std::string("BM_ApplyModAdd/") + arg);
      const auto n = times_.find(std::string("BM_NlohmannDecodeChangeEncode/") + arg);
      if (a == times_.end() || n == times_.end() || a->second <= 0) continue;
      std::printf("ModAdd at %s KiB: Apply %.0f updates/s, nlohmann %.0f updates/s, ratio %.1fx\n",
                  arg, 1e6 / a->second, 1e6 / n->second, n->second / a->second);
    }
  }

 private:
  std::map<std::string, double> times_;  // CPU microseconds per update
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
