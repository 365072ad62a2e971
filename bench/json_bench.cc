// Reading one field of a document through the path reader, against parsing the whole document
// with nlohmann::json and looking the field up. Documents of about 1 KiB and 64 KiB, with the
// field near the start, in the middle and near the end.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include <quarndb/util/json.h>

namespace {

struct Fixture {
  std::string json;
  std::string paths[3];  // start, middle, end
  std::string members[3];
};

// An object of members "m0", "m1", ... each holding a small record, grown to `bytes`.
Fixture MakeDoc(size_t bytes) {
  Fixture f;
  std::string body;
  int count = 0;
  while (body.size() + 2 < bytes) {
    if (count > 0) body += ",";
    body += "\"m" + std::to_string(count) + "\":{\"name\":\"member " + std::to_string(count) +
            "\",\"n\":" + std::to_string(count * 7) + ".25,\"tags\":[\"a\",\"b\"],\"ok\":true}";
    ++count;
  }
  f.json = "{" + body + "}";
  const int picks[3] = {0, count / 2, count - 1};
  for (int k = 0; k < 3; ++k) {
    f.members[k] = "m" + std::to_string(picks[k]);
    f.paths[k] = f.members[k] + ".name";
  }
  return f;
}

const Fixture& Doc(int64_t kib) {
  static const Fixture small = MakeDoc(1024);
  static const Fixture large = MakeDoc(64 * 1024);
  return kib == 1 ? small : large;
}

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

}  // namespace

BENCHMARK_MAIN();
