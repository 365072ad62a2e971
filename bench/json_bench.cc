// Reading one field of a document through the path reader, against parsing the whole document
// with nlohmann::json and looking the field up. Documents of about 1 KiB and 64 KiB, with the
// field near the start, in the middle and near the end. Also the strict check and compact copy
// of a whole document, as the server makes it of every document written.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench/pathdocs.h"
#include <quarndb/util/json.h>

namespace {

using quarndb::bench::Doc;
using quarndb::bench::Fixture;

void BM_PathReader(benchmark::State& state) {
  const Fixture& f = Doc(state.range(0));
  const std::string& path = f.paths[state.range(1)];
  for (auto _ : state) {
    quarndb::util::PathResult r = quarndb::util::JSONGet(f.json, path);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.json.size()));
}

void BM_ParseThenLookup(benchmark::State& state) {
  const Fixture& f = Doc(state.range(0));
  const std::string& member = f.members[state.range(1)];
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(f.json);
    std::string name = j[member]["name"].get<std::string>();
    benchmark::DoNotOptimize(name);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.json.size()));
}

// Arguments: document size in KiB, field position (0 start, 1 middle, 2 end).
void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kib", "pos"});
  for (int64_t kib : {1, 64}) {
    for (int64_t pos : {0, 1, 2}) b->Args({kib, pos});
  }
}

BENCHMARK(BM_PathReader)->Apply(Args);
BENCHMARK(BM_ParseThenLookup)->Apply(Args);

// The server's check of a written document: the strict checks and the compact copy it stores.
void BM_CompactStrict(benchmark::State& state) {
  const Fixture& f = Doc(state.range(0), state.range(1) != 0);
  for (auto _ : state) {
    quarndb::util::Result<std::string> r =
        quarndb::util::JSONCompact(f.json, quarndb::util::JSONCheck::Strict());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.json.size()));
}
BENCHMARK(BM_CompactStrict)->ArgNames({"kib", "escaped"})->ArgsProduct({{1, 64}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
