// quarndb-server: the reference database server. Parses its flags, serves until SIGINT or
// SIGTERM, then stops cleanly (running calls finish, state is saved).
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "server/server.h"

namespace {

constexpr char kUsage[] =
    "usage: quarndb-server [flags]\n"
    "  --listen ADDR          address to listen on (default 127.0.0.1:57888; port 0 = any)\n"
    "  --tls-dir DIR          mutual TLS with DIR/ca.crt, DIR/server.crt, DIR/server.key\n"
    "  --data-dir DIR         keep the databases in DIR across restarts (default: memory)\n"
    "  --seed FILE            load the databases of FILE at start (existing ones are kept)\n"
    "  --tmp-dir DIR          where restore archives are staged (default: system temp)\n"
    "  --max-message-mb N     largest request message accepted, MiB (default 64)\n"
    "  --backup-level N       deflate level of backup archives, 0 = stored (default 1)\n"
    "  --backup-threads N     threads compressing one backup; 0 = one per core, up to 4\n"
    "                         (default 0)\n"
    "  --shield-wait-ms N     longest wait for conflicting locks (default 30000)\n"
    "  --shield-lease-ms N    locks held longer are released (default 600000)\n"
    "  --sub-grace-ms N       how long a subscription without stream keeps collecting\n"
    "                         notifications for its next stream (default 30000)\n"
    "  --log-level LEVEL      debug, info, warn, error or off (default info)\n"
    "  --help                 show this help\n";

bool ParseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

int Fail(const std::string& msg) {
  std::cerr << "quarndb-server: " << msg << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using quarndb::server::LogLevel;
  quarndb::server::ServerOptions opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    std::string value;
    if (size_t eq = flag.find('='); eq != std::string_view::npos) {
      value = std::string(flag.substr(eq + 1));
      flag = flag.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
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
      if (!ParseInt(value, n) || n < 1 || n > 2047) return Fail("bad --max-message-mb " + value);
      opt.max_message_bytes = n << 20;
    } else if (flag == "--backup-level") {
      if (!ParseInt(value, n) || n < 0 || n > 9) return Fail("bad --backup-level " + value);
      opt.backup_level = static_cast<int>(n);
    } else if (flag == "--backup-threads") {
      if (!ParseInt(value, n) || n < 0 || n > 64) return Fail("bad --backup-threads " + value);
      opt.backup_threads = static_cast<int>(n);
    } else if (flag == "--shield-wait-ms") {
      if (!ParseInt(value, n) || n < 0 || n > 86400000) {
        return Fail("bad --shield-wait-ms " + value);
      }
      opt.shield_wait_ms = static_cast<int>(n);
    } else if (flag == "--shield-lease-ms") {
      if (!ParseInt(value, n) || n < 1) return Fail("bad --shield-lease-ms " + value);
      opt.shield_lease_ms = n;
    } else if (flag == "--sub-grace-ms") {
      if (!ParseInt(value, n) || n < 0) return Fail("bad --sub-grace-ms " + value);
      opt.sub_grace_ms = n;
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
        return Fail("bad --log-level " + value);
    } else {
      return Fail("unknown flag " + std::string(flag));
    }
  }

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = quarndb::server::Server::Start(opt);
  if (!server.ok()) {
    std::cerr << "quarndb-server: " << server.error().message() << "\n";
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return (*server)->Stop() ? 1 : 0;
}
