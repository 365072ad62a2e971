// Durable single-document writes under concurrency: the reference server runs in this process
// with a data directory (every write flushed to disk before it is answered), and 1, 8 and 32
// callers each store documents one Set at a time for a few seconds. Concurrent writers share
// one flush, so more callers should mean many more writes per second. Prints, per number of
// callers, writes per second, the 50th and 99th percentile latency, and the ratio of writes
// per second to that of one caller.
//
//   build/bench/groupcommit_bench [SECONDS_PER_RUN] [DIR]   (default 3 s, a directory in /tmp)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include <quarndb/client/client.h>
#include <quarndb/collection.h>

namespace {

using namespace quarndb;
using Clock = std::chrono::steady_clock;

struct Run {
  double writes_per_s = 0;
  double p50_us = 0, p99_us = 0;
  int failures = 0;
};

Run Measure(client::Client& cli, int callers, double seconds) {
  std::vector<std::vector<double>> latencies(callers);
  std::atomic<int> failures{0};
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      auto coll = cli.DB("bench")->Collection("c" + std::to_string(callers));
      if (!coll.ok()) {
        ++failures;
        return;
      }
      // A realistic small document: distinct keys, text with escapes.
      std::string pad(200, 'x');
      for (int i = 0; Clock::now() < end; ++i) {
        std::string doc = R"({"_id":"t)" + std::to_string(t) + "-" + std::to_string(i) +
                          R"(","name":"caf\u00e9 \"quoted\" \\ path","n":)" + std::to_string(i) +
                          R"(,"pad":")" + pad + "\"}";
        Clock::time_point start = Clock::now();
        if (!(*coll)->SetJSON(WriteOptions(), doc).ok()) ++failures;
        latencies[t].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Run r;
  r.failures = failures;
  if (all.empty()) return r;
  r.writes_per_s = static_cast<double>(all.size()) / seconds;
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::string dir = argc > 2 ? argv[2] : "";
  bool own_dir = dir.empty();
  if (own_dir) {
    std::string t = (std::filesystem::temp_directory_path() / "groupcommit-XXXXXX").string();
    if (!::mkdtemp(t.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = t;
  }
  int status = 0;
  {
    server::ServerOptions opt;
    opt.listen = "127.0.0.1:0";
    opt.data_dir = dir;
    opt.log_level = server::LogLevel::kOff;
    auto srv = server::Server::Start(opt);
    if (!srv.ok()) {
      std::fprintf(stderr, "server: %s\n", srv.error().message().c_str());
      return 1;
    }
    auto cli = client::NewClient(
        {client::ClientOptionsFromURL("quarndb://127.0.0.1:" + std::to_string((*srv)->port()))});
    if (!cli.ok()) {
      std::fprintf(stderr, "client: %s\n", cli.error().message().c_str());
      return 1;
    }
    std::printf("durable Set of one ~300-byte document, data directory %s, %.0f s per run\n",
                dir.c_str(), seconds);
    std::printf("%8s %12s %10s %10s %10s\n", "callers", "writes/s", "p50 us", "p99 us",
                "x_1caller");
    double one = 0;
    for (int callers : {1, 8, 32}) {
      Run r = Measure(**cli, callers, seconds);
      if (callers == 1) one = r.writes_per_s;
      std::printf("%8d %12.0f %10.0f %10.0f %10.2f\n", callers, r.writes_per_s, r.p50_us, r.p99_us,
                  one > 0 ? r.writes_per_s / one : 0.0);
      if (r.failures > 0) {
        std::fprintf(stderr, "%d writes failed\n", r.failures);
        status = 1;
      }
    }
  }
  if (own_dir) std::filesystem::remove_all(dir);
  return status;
}
