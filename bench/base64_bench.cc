// Base64 decoding against memcpy of the same bytes, in GB of base64 text per second, for a
// document envelope's size and for a large text. The "kernel" argument picks the decoding
// loop: 0 the one Base64Decode uses on this machine, 1 portable table lookups, 2 the checked
// one-character-at-a-time loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "bench/sidebyside.h"
#include "util/base64.h"
#include "util/internal/base64.h"

namespace {

using quarndb::util::internal::Base64Kernel;

std::string Text(size_t bytes) {
  std::mt19937 rng(64);
  std::string raw(bytes, '\0');
  for (char& c : raw) c = static_cast<char>(rng());
  return quarndb::util::Base64Encode(raw);
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = Text(static_cast<size_t>(state.range(0)));
  const auto kernel = static_cast<Base64Kernel>(state.range(1));
  // Small texts are decoded many times per timed run, so the clock is read seldom.
  const int repeats = static_cast<int>(std::max<size_t>(1, (1 << 20) / text.size()));
  std::string copy(text.size(), '\0');
  quarndb::bench::SideBySide(
      state, static_cast<double>(text.size()) * repeats / 1e9, "GB", [] {},
      [&] {
        for (int i = 0; i < repeats; ++i) {
          auto r = quarndb::util::internal::Base64DecodeWith(text, kernel);
          benchmark::DoNotOptimize(r);
        }
      },
      [&] {
        for (int i = 0; i < repeats; ++i) {
          std::memcpy(copy.data(), text.data(), text.size());
          benchmark::DoNotOptimize(copy.data());
          benchmark::ClobberMemory();
        }
      });
}
BENCHMARK(BM_Base64Decode)
    ->ArgNames({"bytes", "kernel"})
    ->ArgsProduct({{1024, 1 << 20}, {0, 1, 2}});

}  // namespace

BENCHMARK_MAIN();
