// quarndb-server: the reference database server. Parses its flags, serves until SIGINT or
// SIGTERM, then stops cleanly (running calls finish, state is saved).
#include <grpc/support/log.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "server/rpc/service.h"
#include "server/server.h"
#include "util/opensslexit.h"
#include <quarndb/version.h>

namespace {

constexpr char kUsage[] =
    "usage: quarndb-server [flags]\n"
    "  --listen ADDR          address to listen on (default 127.0.0.1:57888; port 0 = any)\n"
    "  --tls-dir DIR          mutual TLS with DIR/ca.crt, DIR/server.crt, DIR/server.key\n"
    "  --data-dir DIR         keep the databases in DIR across restarts (default: memory);\n"
    "                         one server per directory (DIR/LOCK)\n"
    "  --read-only            serve --data-dir for reads only: nothing there is written,\n"
    "                         writes are refused (for a read-only file system or copy)\n"
    "  --seed FILE            load the databases of FILE at start (existing ones are kept)\n"
    "  --tmp-dir DIR          where restore archives are staged (default: system temp)\n"
    "  --max-message-mb N     largest request message accepted, MiB (default 64)\n"
    "  --backup-level N       deflate level of backup archives, 0 = stored (default 1)\n"
    "  --backup-threads N     threads compressing one backup; 0 = one per core, up to 4\n"
    "                         (default 0)\n"
    "  --shield-wait-ms N     longest wait for conflicting locks (default 30000)\n"
    "  --max-restore-mb N     largest RestoreDB upload, MiB (default 1024)\n"
    "  --max-archive-mb N     most bytes one restore archive may inflate to, MiB (default 2048)\n"
    "  --max-line-mb N        longest line (document) in a restore archive, MiB (default 128)\n"
    "  --max-docs-per-message N\n"
    "                         most documents in one SetMany message (default 100000)\n"
    "  --max-atomic-rules N   most rules in one Atomic request (default 10000)\n"
    "  --max-streams-per-client N\n"
    "                         streaming calls one client may have open (default 128)\n"
    "  --max-threads N        threads serving calls; calls beyond them are refused\n"
    "                         (default 512)\n"
    "  --shield-lease-ms N    locks held longer are released (default 600000)\n"
    "  --min-ping-interval-ms N\n"
    "                         keepalive pings a client may send without data, at most one per\n"
    "                         N ms; faster ones close the connection (too_many_pings)\n"
    "                         (default 10000)\n"
    "  --sub-grace-ms N       how long a subscription without stream keeps collecting\n"
    "                         notifications for its next stream (default 30000)\n"
    "  --max-subs-per-client N\n"
    "                         subscriptions one client may hold, those waiting for a\n"
    "                         stream included (default 1000)\n"
    "  --max-subs N           subscriptions in all (default 10000)\n"
    "  --sub-backlog-mb N     undelivered notifications of all subscriptions, MiB; when\n"
    "                         full, the subscription furthest behind is ended (default 64)\n"
    "  --http ADDR            serve the web console on ADDR (host:port, e.g.\n"
    "                         127.0.0.1:57889; a port alone means loopback; off by\n"
    "                         default). On an address that is not loopback every request\n"
    "                         needs a token\n"
    "  --http-token TOKEN     the console's token, at least 16 characters (default:\n"
    "                         $QUARNDB_CONSOLE_TOKEN, which other users cannot read in the\n"
    "                         process list, else a random one, printed at start)\n"
    "  --log-level LEVEL      debug, info, warn, error or off (default info)\n"
    "  --version              print the version\n"
    "  --help                 show this help\n";

// The flags that take a value (--help and --version take none).
constexpr std::string_view kValueFlags[] = {"--listen",
                                            "--tls-dir",
                                            "--data-dir",
                                            "--seed",
                                            "--tmp-dir",
                                            "--max-message-mb",
                                            "--backup-level",
                                            "--backup-threads",
                                            "--shield-wait-ms",
                                            "--max-restore-mb",
                                            "--max-archive-mb",
                                            "--max-line-mb",
                                            "--max-docs-per-message",
                                            "--max-atomic-rules",
                                            "--max-streams-per-client",
                                            "--max-threads",
                                            "--shield-lease-ms",
                                            "--min-ping-interval-ms",
                                            "--sub-grace-ms",
                                            "--max-subs-per-client",
                                            "--max-subs",
                                            "--sub-backlog-mb",
                                            "--http",
                                            "--http-token",
                                            "--log-level"};

// Reads the whole number `value` of `flag` into `out`: the empty text, or the message saying
// why it is not a whole number from `min` to `max`.
std::string WholeNumber(std::string_view flag, const std::string& value, int64_t min, int64_t max,
                        int64_t& out) {
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  const std::string name(flag);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && (out < min || out > max))) {
    if (max == INT64_MAX) {
      return name + ": " + value + " is out of range (" + std::to_string(min) + " or more)";
    }
    return name + ": " + value + " is out of range (" + std::to_string(min) + " to " +
           std::to_string(max) + ")";
  }
  if (ec != std::errc() || p != value.data() + value.size()) {
    return name + ": \"" + value + "\" is not a whole number";
  }
  return "";
}

// A wrong command line: one line, and where to read more.
int Fail(const std::string& msg) {
  std::cerr << "quarndb-server: " << msg << " (see quarndb-server --help)\n";
  return 2;
}

// The RPC framework's own log lines (its errors only, by default) as single lines of the
// server's. A port that cannot be bound is reported by the start's own error, which names the
// address and the reason, so the framework's multi-line account of it is left out.
std::atomic<bool> starting{true};
void GrpcLogLine(gpr_log_func_args* args) {
  if (starting.load()) return;
  std::string line = args->message;
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  std::cerr << "quarndb-server: grpc: " << line << std::endl;
}

// The store keeps every document in the heap, so storing many new documents costs mostly page
// faults on fresh memory (measured: half the server's time in a bulk load). glibc backs its heap
// with transparent huge pages only when told so at start, and only its main arena, which every
// thread then shares; the server therefore starts itself again once with those settings, unless
// the caller chose tunables of their own. The process keeps its id, arguments and descriptors;
// a failed exec changes nothing. Under the sanitizers, whose allocators replace glibc's, there
// is nothing to tune.
void UseHugePagesForTheHeap(char** argv) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (getenv("GLIBC_TUNABLES") != nullptr) return;
  if (setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1", 1) != 0) return;
  execv("/proc/self/exe", argv);
  unsetenv("GLIBC_TUNABLES");
#else
  (void)argv;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  UseHugePagesForTheHeap(argv);
  quarndb::util::KeepOpenSSLStateUntilExit();
  using quarndb::server::LogLevel;
  quarndb::server::ServerOptions opt;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--read-only") {  // takes no value
      opt.read_only = true;
      continue;
    }
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (flag == "--version") {
      std::cout << "quarndb-server " << QUARNDB_VERSION_STRING
                << " (answers the handshake as server " << quarndb::server::kServerVersion << ")\n";
      return 0;
    }
    std::string value;
    if (size_t eq = flag.find('='); eq != std::string_view::npos) {
      value = std::string(flag.substr(eq + 1));
      flag = flag.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else if (std::find(std::begin(kValueFlags), std::end(kValueFlags), flag) ==
               std::end(kValueFlags)) {
      return Fail("unknown flag " + std::string(flag));
    } else {
      return Fail("flag " + std::string(flag) + " needs a value");
    }
    int64_t n = 0;
    if (flag == "--listen") {
      opt.listen = value;
    } else if (flag == "--tls-dir") {
      opt.tls_dir = value;
    } else if (flag == "--data-dir") {
      opt.data_dir = value;
    } else if (flag == "--seed") {
      opt.seed = value;
    } else if (flag == "--tmp-dir") {
      opt.tmp_dir = value;
    } else if (flag == "--max-message-mb") {
      if (auto e = WholeNumber(flag, value, 1, 2047, n); !e.empty()) return Fail(e);
      opt.max_message_bytes = n << 20;
    } else if (flag == "--backup-level") {
      if (auto e = WholeNumber(flag, value, 0, 9, n); !e.empty()) return Fail(e);
      opt.backup_level = static_cast<int>(n);
    } else if (flag == "--backup-threads") {
      if (auto e = WholeNumber(flag, value, 0, 64, n); !e.empty()) return Fail(e);
      opt.backup_threads = static_cast<int>(n);
    } else if (flag == "--min-ping-interval-ms") {
      if (auto e = WholeNumber(flag, value, 1, 86400000, n); !e.empty()) return Fail(e);
      opt.min_ping_interval_ms = n;
    } else if (flag == "--shield-wait-ms") {
      if (auto e = WholeNumber(flag, value, 0, 86400000, n); !e.empty()) return Fail(e);
      opt.shield_wait_ms = static_cast<int>(n);
    } else if (flag == "--max-restore-mb" || flag == "--max-archive-mb" ||
               flag == "--max-line-mb") {
      if (auto e = WholeNumber(flag, value, 1, int64_t{1} << 22, n); !e.empty()) return Fail(e);
      (flag == "--max-restore-mb"   ? opt.max_restore_bytes
       : flag == "--max-archive-mb" ? opt.max_archive_bytes
                                    : opt.max_line_bytes) = n << 20;
    } else if (flag == "--max-docs-per-message") {
      if (auto e = WholeNumber(flag, value, 1, INT64_MAX, n); !e.empty()) return Fail(e);
      opt.max_docs_per_message = n;
    } else if (flag == "--max-atomic-rules") {
      if (auto e = WholeNumber(flag, value, 1, INT64_MAX, n); !e.empty()) return Fail(e);
      opt.max_atomic_rules = n;
    } else if (flag == "--max-streams-per-client") {
      if (auto e = WholeNumber(flag, value, 1, 1000000, n); !e.empty()) return Fail(e);
      opt.max_streams_per_client = static_cast<int>(n);
    } else if (flag == "--max-threads") {
      if (auto e = WholeNumber(flag, value, 8, 100000, n); !e.empty()) return Fail(e);
      opt.max_threads = static_cast<int>(n);
    } else if (flag == "--shield-lease-ms") {
      if (auto e = WholeNumber(flag, value, 1, INT64_MAX, n); !e.empty()) return Fail(e);
      opt.shield_lease_ms = n;
    } else if (flag == "--sub-grace-ms") {
      if (auto e = WholeNumber(flag, value, 0, INT64_MAX, n); !e.empty()) return Fail(e);
      opt.sub_grace_ms = n;
    } else if (flag == "--max-subs-per-client" || flag == "--max-subs") {
      if (auto e = WholeNumber(flag, value, 1, INT64_MAX, n); !e.empty()) return Fail(e);
      (flag == "--max-subs" ? opt.max_subs : opt.max_subs_per_client) = static_cast<size_t>(n);
    } else if (flag == "--sub-backlog-mb") {
      if (auto e = WholeNumber(flag, value, 1, int64_t{1} << 22, n); !e.empty()) return Fail(e);
      opt.max_sub_backlog_bytes = static_cast<size_t>(n) << 20;
    } else if (flag == "--http") {
      opt.http = value;
    } else if (flag == "--http-token") {
      if (value.size() < 16) return Fail("--http-token: needs at least 16 characters");
      opt.http_token = value;
    } else if (flag == "--log-level") {
      if (value == "debug")
        opt.log_level = LogLevel::kDebug;
      else if (value == "info")
        opt.log_level = LogLevel::kInfo;
      else if (value == "warn")
        opt.log_level = LogLevel::kWarn;
      else if (value == "error")
        opt.log_level = LogLevel::kError;
      else if (value == "off")
        opt.log_level = LogLevel::kOff;
      else
        return Fail("--log-level: \"" + value + "\" is not one of debug, info, warn, error, off");
    } else {
      return Fail("unknown flag " + std::string(flag));
    }
  }

  if (const char* t = std::getenv("QUARNDB_CONSOLE_TOKEN"); t && opt.http_token.empty()) {
    if (std::string_view(t).size() < 16)
      return Fail("QUARNDB_CONSOLE_TOKEN needs at least 16 characters");
    opt.http_token = t;
  }

  // Every time the server handles is UTC. Fixing the zone keeps libzip's mktime (entry times
  // of restored archives) from consulting the zone files and their lock.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", "UTC", 1);

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  gpr_set_log_function(GrpcLogLine);
  auto server = quarndb::server::Server::Start(opt);
  if (!server.ok()) {
    std::cerr << "quarndb-server: " << server.error().message() << "\n";
    return 1;
  }
  starting.store(false);
  // The one place the console's token is shown: the operator's terminal, at start.
  if (std::string url = (*server)->console_url(); !url.empty()) {
    std::cout << "console: " << url << std::endl;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return (*server)->Stop() ? 1 : 0;
}
