// Notifications per second delivered end to end: one client stores documents in the reference
// server (running in this process), N watchers of another client read them from their queues.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <iostream>
#include <thread>

#include "quarndb.grpc.pb.h"
#include "server/server.h"
#include <quarndb/client/client.h>

namespace {

using namespace quarndb;

constexpr int kDocsPerRound = 2000;

// Sends the round as SetMany calls of 500 documents each: 2000 documents make four calls, so
// kDocsPerRound must stay a multiple of 500 or the last call stores more than the readers count
// on. The round number in each identifier keeps identifiers distinct between rounds.
void Store(QuarnDBService::Stub& stub, int round) {
  for (int from = 0; from < kDocsPerRound; from += 500) {
    grpc::ClientContext ctx;
    auto stream = stub.SetMany(&ctx);
    SetManyReq req;
    req.set_db("bench");
    req.set_coll("c");
    for (int i = from; i < from + 500; ++i) {
      req.add_objs(R"({"_id":"r)" + std::to_string(round) + "-" + std::to_string(i) +
                   R"(","v":1})");
    }
    stream->Write(req);
    stream->WritesDone();
    SetManyRes res;
    // Responses are drained until Read returns false, since Finish on a stream expects no messages
    // left to read.
    while (stream->Read(&res)) {
    }
    (void)stream->Finish();
  }
}

void BM_NotificationsEndToEnd(benchmark::State& state) {
  const int watchers = static_cast<int>(state.range(0));
  server::ServerOptions opt;
  // Port 0 lets the system pick a free port, read back below through port().
  opt.listen = "127.0.0.1:0";
  opt.log_level = server::LogLevel::kOff;
  auto srv = server::Server::Start(opt);
  if (!srv.ok()) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string addr = "127.0.0.1:" + std::to_string((*srv)->port());
  auto stub =
      QuarnDBService::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  auto cli = client::NewClient({client::ClientOptionsFromURL("quarndb://" + addr)});
  std::vector<std::shared_ptr<quarndb::NotificationQueue>> queues;
  for (int i = 0; i < watchers; ++i)
    queues.push_back((*cli)->Watch(EvtStore, "bench", "c")->notifications);
  // Storing starts only once the server counts a stream for every watcher; a write made earlier
  // could go unseen, leaving a reader short of its kDocsPerRound notifications.
  while ((*srv)->Subscriptions().streams < static_cast<size_t>(watchers)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int round = 0;
  for (auto _ : state) {
    std::thread writer([&] { Store(*stub, round); });
    // Readers run while the writer stores: one thread per 10 watchers.
    std::vector<std::thread> readers;
    for (int r = 0; r < watchers; r += 10) {
      // r is captured by value because the loop changes it while the thread runs.
      readers.emplace_back([&, r] {
        for (int q = r; q < std::min(watchers, r + 10); ++q) {
          for (int i = 0; i < kDocsPerRound; ++i) (void)queues[q]->Pop();
        }
      });
    }
    writer.join();
    for (auto& t : readers) t.join();
    ++round;
  }
  // Counts deliveries, not stored documents: 10 watchers give 20000 items per iteration.
  state.SetItemsProcessed(state.iterations() * kDocsPerRound * watchers);
  (void)(*cli)->Close();
}
BENCHMARK(BM_NotificationsEndToEnd)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
