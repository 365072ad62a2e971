// Timing the library and its anchor side by side in one benchmark: each iteration runs both,
// one after the other, so a busy machine slows both alike and their ratio stays meaningful.
// Both are timed in processor time of the calling thread.
#ifndef QUARNDB_BENCH_SIDEBYSIDE_H_
#define QUARNDB_BENCH_SIDEBYSIDE_H_

#include <benchmark/benchmark.h>
#include <time.h>

#include <string>

namespace quarndb::bench {

// This thread's processor time in seconds. Wall time on a shared machine counts the time other
// processes hold the core, which varies from one call to the next.
inline double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Processor seconds taken by one call of `work`.
template <typename Work>
double Seconds(Work&& work) {
  const double start = ThreadSeconds();
  work();
  return ThreadSeconds() - start;
}

// Runs `library` and `anchor` once per iteration and reports, as counters, each one's rate in
// `unit` per second (each run handles `units` of them) and "x_time", the library's time over
// the anchor's (below 1: the library is faster). `setup`, run untimed before each of the two,
// prepares their input (for example a fresh copy of a list that is sorted in place).
template <typename Setup, typename Library, typename Anchor>
void SideBySide(benchmark::State& state, double units, const std::string& unit, Setup&& setup,
                Library&& library, Anchor&& anchor) {
  double library_s = 0, anchor_s = 0;
  for (auto _ : state) {
    setup();
    library_s += Seconds(library);
    setup();
    anchor_s += Seconds(anchor);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["lib_" + unit + "/s"] = units * runs / library_s;
  state.counters["anchor_" + unit + "/s"] = units * runs / anchor_s;
  state.counters["x_time"] = library_s / anchor_s;
}

}  // namespace quarndb::bench

#endif  // QUARNDB_BENCH_SIDEBYSIDE_H_
