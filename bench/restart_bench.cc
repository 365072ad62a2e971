// The log's size across unclean restarts: a child process opens a store on a data directory and
// overwrites the same documents without pause (every write flushed before it returns) until the
// parent kills it with SIGKILL at a random moment, as an OOM kill or a host crash would; then the
// next child opens the same directory. Prints, per run, the log's size at open, when the
// background rewrite after open (if any) finished, and at the kill, against the live data; then
// the largest ratio of log to live data seen at any kill.
//
//   build/bench/restart_bench [RUNS] [KEYS] [DOC_BYTES] [DIR]
//   (default 10 runs, 2000 keys of 4000 bytes: about 8 MB live, a directory in /tmp)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/storage/store.h"

namespace {

using namespace quarndb;
using namespace quarndb::server;

util::Result<DocPtr> Make(const std::string& id, const std::string& body) {
  return MakeDoc(R"({"_id":")" + id + R"(","v":")" + body + "\"}",
                 WriteMeta{util::Time::NowUTC(), 0, {}});
}

// The child: opens the store and overwrites `keys` documents, 50 per write, until killed.
[[noreturn]] void Writer(const std::string& dir, int keys, int doc_bytes, int run) {
  StoreOptions opt;
  opt.info = [](const std::string& line) {
    std::printf("    %s\n", line.c_str());
    std::fflush(stdout);
  };
  opt.warn = opt.info;
  Store st;
  util::Result<WalReplay> opened = st.Open(dir, opt);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    std::_Exit(1);
  }
  std::printf("  run %d: log at open %llu bytes\n", run,
              static_cast<unsigned long long>(st.LogSize()));
  std::fflush(stdout);
  const std::string pad(static_cast<size_t>(doc_bytes), 'x');
  for (uint64_t n = 0;; ++n) {
    std::vector<DocPtr> docs;
    for (int i = 0; i < 50; ++i) {
      util::Result<DocPtr> d = Make("k" + std::to_string((n * 50 + i) % keys), pad);
      if (!d.ok()) std::_Exit(1);
      docs.push_back(*d);
    }
    if (!st.Put("d", "c", docs).ok()) std::_Exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  const int keys = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int doc_bytes = argc > 3 ? std::atoi(argv[3]) : 4000;
  const std::string dir =
      argc > 4 ? argv[4]
               : (std::filesystem::temp_directory_path() / "quarndb-restart-bench").string();
  std::filesystem::remove_all(dir);
  std::mt19937 rng(42);
  std::vector<uint64_t> at_kill;
  std::printf("%d runs, %d keys of %d bytes, in %s\n", runs, keys, doc_bytes, dir.c_str());
  std::fflush(stdout);
  for (int run = 0; run < runs; ++run) {
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) Writer(dir, keys, doc_bytes, run);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(3000, 9000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(dir + "/wal.log", ec);
    at_kill.push_back(size);
    std::printf("  run %d: killed with the log at %llu bytes\n", run,
                static_cast<unsigned long long>(size));
    std::fflush(stdout);
  }
  // The live data as a log: open once more and rewrite.
  Store st;
  if (!st.Open(dir).ok() || st.Compact()) return 1;
  const uint64_t live = st.LogSize();
  const uint64_t largest = *std::max_element(at_kill.begin(), at_kill.end());
  std::printf("live data as a log: %llu bytes; largest log at a kill: %llu bytes (%.2fx)\n",
              static_cast<unsigned long long>(live), static_cast<unsigned long long>(largest),
              static_cast<double>(largest) / static_cast<double>(live));
  std::filesystem::remove_all(dir);
  return 0;
}
