// One BackupDB of the client library against a running server, timed: prints the archive's
// bytes, the seconds the call took, the throughput in MB/s and this process's peak resident
// memory. Used by scripts/bench_backup.sh; run without arguments it prints its usage and exits
// successfully (so that running every benchmark binary does nothing here).
//
//   backup_client --addr HOST:PORT --db NAME --dest FILE [--timeout-s N]   (N = 0: no deadline)
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <quarndb/client/client.h>

namespace {

constexpr const char* kUsage =
    "usage: backup_client --addr HOST:PORT --db NAME --dest FILE [--timeout-s N]\n"
    "  Runs one BackupDB into FILE and prints bytes, seconds, MB/s and peak RSS.\n"
    "  --timeout-s N   deadline of the whole backup in seconds; 0 (default) for none\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace quarndb;
  if (argc == 1) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string addr, db, dest;
  long timeout_s = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value of %s\n%s", argv[i], kUsage);
      return 2;
    }
    std::string_view value = argv[++i];
    if (flag == "--addr") {
      addr = value;
    } else if (flag == "--db") {
      db = value;
    } else if (flag == "--dest") {
      dest = value;
    } else if (flag == "--timeout-s") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), timeout_s);
      if (ec != std::errc() || end != value.data() + value.size() || timeout_s < 0) {
        std::fprintf(stderr, "bad --timeout-s %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown flag %s\n%s", argv[i - 1], kUsage);
      return 2;
    }
  }
  if (addr.empty() || db.empty() || dest.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  auto cli = client::NewClient({client::ClientOptionsFromURL("quarndb://" + addr),
                                client::WithTimeout(std::chrono::seconds(timeout_s))});
  if (!cli.ok()) {
    std::fprintf(stderr, "client: %s\n", cli.error().message().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  util::Error err = (*cli)->BackupDB(db, dest);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err) {
    std::fprintf(stderr, "backup failed after %.2f s: %s\n", secs, err.message().c_str());
    return 1;
  }
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(dest, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", dest.c_str(), ec.message().c_str());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("bytes %llu\nseconds %.3f\nMB/s %.1f\npeak_rss_kib %ld\n",
              static_cast<unsigned long long>(bytes), secs, bytes / secs / 1e6, ru.ru_maxrss);
  return 0;
}
