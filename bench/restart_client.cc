// Figures of a client across a restart of its server: the quarndb-server binary on a data
// directory is killed (SIGKILL) and started again after an outage, while one thread stores a
// document every 10 ms (SetJSON, 5 s time-out) and a watcher listens. Prints the calls that
// failed, the seconds from the server's return to the first successful call, and the seconds
// from the return to the first write the watcher reported (a write is made every 50 ms from the
// return on). Run without arguments it prints its usage and exits successfully.
//
//   restart_client SERVER_BIN OUTAGE_S [--ride-out]   (--ride-out: WithWaitForReady and
//                                                      WithRetryPolicy(RetryPolicy{}))
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tests/serverprocess.h"
#include <quarndb/client/client.h>
#include <quarndb/setoptions.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace quarndb;
  if (argc < 3) {
    std::printf("usage: restart_client SERVER_BIN OUTAGE_S [--ride-out]\n");
    return 0;
  }
  int outage = 0;
  std::string_view o = argv[2];
  std::from_chars(o.data(), o.data() + o.size(), outage);
  const bool rideOut = argc > 3 && std::string_view(argv[3]) == "--ride-out";

  testing::ServerProcess srv(argv[1]);
  if (!srv.Start()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::vector<client::ClientOption> opts = {client::ClientOptionsFromURL(srv.url()),
                                            client::WithTimeout(5s)};
  if (rideOut) {
    opts.push_back(client::WithWaitForReady());
    opts.push_back(client::WithRetryPolicy(client::RetryPolicy{}));
  }
  auto cli = client::NewClient(opts);
  auto writer = client::NewClient({client::ClientOptionsFromURL(srv.url()), client::WithTimeout(5s),
                                   client::WithWaitForReady()});
  if (!cli.ok() || !writer.ok()) return 1;
  auto coll = (*cli)->DB("db")->Collection("c");
  auto wcoll = (*writer)->DB("db")->Collection("w");
  auto w = (*cli)->Watch(EvtAny, "db", "w");
  if (!coll.ok() || !wcoll.ok() || !w.ok()) return 1;

  std::mutex mu;
  int failed = 0;
  std::optional<Clock::time_point> killed, firstOkAfterKill;
  std::atomic<bool> stop{false};
  std::thread load([&] {
    while (!stop.load()) {
      const bool ok = !(*coll)->SetJSON(WriteOptions(), R"({"_id":"k","n":1})").error();
      {
        std::scoped_lock lock(mu);
        if (killed && !ok) ++failed;
        if (killed && ok && !firstOkAfterKill) firstOkAfterKill = Clock::now();
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(1s);
  {
    std::scoped_lock lock(mu);
    killed = Clock::now();
  }
  const std::optional<Clock::time_point> back = srv.Restart(std::chrono::seconds(outage));
  if (!back) return 1;
  // Writes every 50 ms from the return on, each named by its time after the return in ms; the
  // first the watcher reports tells when it had subscribed again.
  std::atomic<bool> stopWrites{false};
  std::thread writes([&] {
    while (!stopWrites.load()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *back);
      (void)(*wcoll)->SetJSON(WriteOptions(), R"({"_id":")" + std::to_string(ms.count()) + R"("})");
      std::this_thread::sleep_for(50ms);
    }
  });
  std::optional<Notification> n;
  while ((n = w->notifications->PopFor(30s)) && n->ID.empty()) {
  }
  stopWrites.store(true);
  writes.join();
  while (true) {
    std::this_thread::sleep_for(100ms);
    std::scoped_lock lock(mu);
    if (firstOkAfterKill || Clock::now() - *back > 60s) break;
  }
  stop.store(true);
  load.join();
  std::scoped_lock lock(mu);
  std::printf(
      "outage %d s, %s: %d failed calls; first success %.2f s after the server's return; "
      "watcher reported a write made %.2f s after the return\n",
      outage, rideOut ? "wait-for-ready + retries" : "defaults", failed,
      firstOkAfterKill ? Secs(*firstOkAfterKill - *back) : -1.0,
      n ? std::stoi(n->ID) / 1000.0 : -1.0);
  return 0;
}
