// One rule applied through Apply (the path reader and writer on the raw text), side by side with
// decoding the whole document with nlohmann::json, changing the field and encoding it again:
// ModAdd on a number and ModSet on a string, at a record near the start, in the middle and near
// the end of documents of about 1 KiB and 64 KiB, without escapes and with escapes in every string
// value; and the same rule applied as the server applies it to a document it holds, known to be
// valid (stored:1: ApplyAtomicRulesToValid, which finds the field without checking the rest of
// the text). Each prints both rates, "x_time" (Apply's time over nlohmann's) and "x_faster" (its
// inverse). A request of many rules on a large document, rule by rule and on one working copy,
// follows.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/pathdocs.h"
#include "bench/sidebyside.h"
#include "quarndb/atomicapply.h"
#include <quarndb/atomicrule.h>

namespace {

using quarndb::bench::Doc;
using quarndb::bench::Fixture;

// Arguments: document size in KiB, rule (0 ModAdd on a number, 1 ModSet on a string), field
// position (0 start, 1 middle, 2 end), escapes, applied to a document known to be valid.
void BM_Apply(benchmark::State& state) {
  const Fixture& f = Doc(state.range(0), state.range(3) != 0);
  const bool add = state.range(1) == 0;
  const auto pos = static_cast<size_t>(state.range(2));
  const std::string& member = f.members[pos];
  const std::shared_ptr<quarndb::atomicRule> rules[] = {
      add ? quarndb::NewAtomicRule(f.numbers[pos], quarndb::atom::ModAdd,
                                   quarndb::util::Value::Int(1))
          : quarndb::NewAtomicRule(f.paths[pos], quarndb::atom::ModSet,
                                   quarndb::util::Value(std::string("renamed \"x\"")))};
  const bool stored = state.range(4) != 0;
  // Repeats so that one timed call is long enough for the thread clock.
  const int repeat = state.range(0) == 1 ? 200 : 4;
  quarndb::bench::SideBySide(
      state, repeat, "updates", [] {},
      [&] {
        for (int k = 0; k < repeat; ++k) {
          quarndb::util::Result<std::string> out =
              stored ? quarndb::ApplyAtomicRulesToValid(f.json, rules) : rules[0]->Apply(f.json);
          if (!out.ok()) state.SkipWithError(out.error().message().c_str());
          benchmark::DoNotOptimize(out);
        }
      },
      [&] {
        for (int k = 0; k < repeat; ++k) {
          nlohmann::json j = nlohmann::json::parse(f.json);
          nlohmann::json& field = j[member][add ? "n" : "name"];
          if (add) {
            field = static_cast<int64_t>(field.get<double>()) + 1;
          } else {
            field = "renamed \"x\"";
          }
          std::string out = j.dump();
          benchmark::DoNotOptimize(out);
        }
      });
  state.counters["x_faster"] = 1 / state.counters["x_time"];
}
BENCHMARK(BM_Apply)
    ->ArgNames({"kib", "set", "pos", "esc", "stored"})
    ->ArgsProduct({{1, 64}, {0, 1}, {0, 1, 2}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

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
  static const std::string doc = quarndb::bench::MakeDoc(1 << 20, false).json;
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

}  // namespace

BENCHMARK_MAIN();
