// Reading one field of a document through the path reader, side by side with simdjson On-Demand
// (its AVX2 kernel pinned) finding the same field: documents of about 1 KiB and 64 KiB, with the
// field near the start, in the middle and near the end; the last field also with each block
// kernel of the token reader and with the byte-by-byte reader; and as a field of a Document read
// from an envelope (whose text was checked once, when it was read). Also the validator against a
// full simdjson DOM parse of the same text. Each on documents without escapes (esc:0) and with
// escapes in every string value (esc:1).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

#include "bench/pathdocs.h"
#include "bench/sidebyside.h"
#include "quarndb/documentenvelope.h"
#include "util/internal/jsontokens.h"
#include <quarndb/document.h>
#include <quarndb/util/json.h>

namespace {

using quarndb::bench::Doc;
using quarndb::bench::Fixture;

// Pins simdjson to its AVX2 kernel (when this processor has it) so the anchor does not move
// between machines that also offer AVX-512.
void PinHaswell() {
  static const bool pinned = [] {
    const simdjson::implementation* haswell = simdjson::get_available_implementations()["haswell"];
    if (haswell != nullptr && haswell->supported_by_runtime_system()) {
      simdjson::get_active_implementation() = haswell;
      return true;
    }
    return false;
  }();
  (void)pinned;
}

// Repeats `work` so one timed call is long enough for the thread clock.
constexpr int kRepeat = 2000;

// Times `library` side by side with simdjson On-Demand reading the "name" of `member`, each
// `repeat` times per call.
template <typename Library>
void AgainstOnDemand(benchmark::State& state, const Fixture& f, const std::string& member,
                     int repeat, Library&& library) {
  const simdjson::padded_string padded(f.json);
  simdjson::ondemand::parser parser;
  quarndb::bench::SideBySide(
      state, repeat, "reads", [] {},
      [&] {
        for (int k = 0; k < repeat; ++k) library();
      },
      [&] {
        for (int k = 0; k < repeat; ++k) {
          simdjson::ondemand::document doc = parser.iterate(padded);
          std::string_view name;
          if (doc[member]["name"].get_string().get(name) != simdjson::SUCCESS) {
            state.SkipWithError("anchor found nothing");
          }
          benchmark::DoNotOptimize(name);
        }
      });
}

int Repeat(const benchmark::State& state) { return state.range(0) == 1 ? kRepeat : kRepeat / 32; }

void BM_PathRead(benchmark::State& state) {
  PinHaswell();
  const Fixture& f = Doc(state.range(0), state.range(2) != 0);
  const std::string& path = f.paths[state.range(1)];
  AgainstOnDemand(state, f, f.members[state.range(1)], Repeat(state), [&] {
    quarndb::util::PathResult r = quarndb::util::JSONGet(f.json, path);
    if (r.str.empty()) state.SkipWithError("library found nothing");
    benchmark::DoNotOptimize(r);
  });
}

// The same fields read from a Document made from an envelope of the same text: the envelope was
// checked whole when it was read, so the document's fields are read without checking again.
void BM_DocumentField(benchmark::State& state) {
  PinHaswell();
  const Fixture& f = Doc(state.range(0), state.range(2) != 0);
  const std::string& path = f.paths[state.range(1)];
  std::string envelope;
  if (!quarndb::AppendEnvelope(envelope, quarndb::util::Time(), std::nullopt, "", f.json)) {
    state.SkipWithError("no envelope");
    return;
  }
  quarndb::util::Result<std::shared_ptr<quarndb::Document>> doc = quarndb::AsDoc(envelope);
  if (!doc.ok()) {
    state.SkipWithError("envelope refused");
    return;
  }
  AgainstOnDemand(state, f, f.members[state.range(1)], Repeat(state), [&] {
    quarndb::util::PathResult r = (*doc)->Field(path);
    if (r.str.empty()) state.SkipWithError("library found nothing");
    benchmark::DoNotOptimize(r);
  });
}

// The last field found with each way of reading this processor has, the byte-by-byte reader
// included (kernel -1), side by side with the same anchor.
void BM_PathReadKernel(benchmark::State& state) {
  using quarndb::util::internal::BlockKernel;
  PinHaswell();
  const Fixture& f = Doc(state.range(0), state.range(2) != 0);
  std::optional<BlockKernel> kernel;
  if (state.range(1) >= 0) kernel = static_cast<BlockKernel>(state.range(1));
  if (kernel && !quarndb::util::internal::HasBlockKernel(*kernel)) {
    state.SkipWithError("not on this processor");
    return;
  }
  AgainstOnDemand(state, f, f.members[2], Repeat(state), [&] {
    const auto span = quarndb::util::internal::JSONLocateWith(f.json, f.paths[2], kernel);
    if (!span) state.SkipWithError("library found nothing");
    benchmark::DoNotOptimize(span);
  });
}

void BM_Validate(benchmark::State& state) {
  PinHaswell();
  const Fixture& f = Doc(state.range(0), state.range(1) != 0);
  const simdjson::padded_string padded(f.json);
  simdjson::dom::parser parser;
  const int repeat = Repeat(state);
  quarndb::bench::SideBySide(
      state, repeat, "docs", [] {},
      [&] {
        for (int k = 0; k < repeat; ++k) {
          if (quarndb::util::JSONValidate(f.json)) state.SkipWithError("library refused");
        }
      },
      [&] {
        for (int k = 0; k < repeat; ++k) {
          simdjson::dom::element e;
          if (parser.parse(padded).get(e) != simdjson::SUCCESS) state.SkipWithError("anchor");
        }
      });
}

// Arguments: document size in KiB, field position (0 start, 1 middle, 2 end), escapes.
void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kib", "pos", "esc"});
  for (int64_t esc : {0, 1}) {
    for (int64_t kib : {1, 64}) {
      for (int64_t pos : {0, 1, 2}) b->Args({kib, pos, esc});
    }
  }
}

BENCHMARK(BM_PathRead)->Apply(Args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentField)->Apply(Args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathReadKernel)
    ->ArgNames({"kib", "kernel", "esc"})
    ->ArgsProduct({{1, 64},
                   {-1, static_cast<int64_t>(quarndb::util::internal::BlockKernel::kAVX512),
                    static_cast<int64_t>(quarndb::util::internal::BlockKernel::kAVX2),
                    static_cast<int64_t>(quarndb::util::internal::BlockKernel::kSSE2)},
                   {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate)
    ->ArgNames({"kib", "esc"})
    ->ArgsProduct({{1, 64}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
