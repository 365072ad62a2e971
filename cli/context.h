// What every subcommand of the command line shares: the global options, the output streams,
// how a client is made from the options, and how errors are reported (one line on the error
// stream, prefixed with the program and subcommand names).
//
// Thread-safety: ErrLine and the progress hooks may be called from several threads at once
// (backup workers report from their own threads); everything else belongs to the thread that
// runs the command.
#ifndef QUARNDB_CLI_CONTEXT_H_
#define QUARNDB_CLI_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/signals.h"
#include <quarndb/client/client.h>
#include <quarndb/util/error.h>
#include <quarndb/util/result.h>

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace quarndb::cli {

// Exit statuses of the program.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;  // the work failed (server, file, data)
inline constexpr int kExitUsage = 2;    // the command line was wrong

// The address used when neither --addr nor QUARNDB_ADDR gives one.
inline constexpr std::string_view kDefaultAddr = "127.0.0.1:57888";
// The environment variable holding the default address.
inline constexpr char kAddrEnv[] = "QUARNDB_ADDR";

// Where a run writes. `errIsTerminal` says whether `err` is shown on a terminal, which is the
// only case in which progress lines are drawn.
struct Streams {
  std::ostream& out;
  std::ostream& err;
  bool errIsTerminal = false;
};

// The options every subcommand accepts, as given on the command line.
struct GlobalOptions {
  std::string addr;         // HOST:PORT; empty: QUARNDB_ADDR, else kDefaultAddr
  std::string tlsDir;       // mutual TLS with ca.crt, client.crt and client.key from here
  std::string timeout;      // a duration such as "30s"; empty: the subcommand's default
  std::string idleTimeout;  // stall bound of streams; empty: kDefaultIdleTimeout
  std::string keepalive;    // keepalive ping interval; empty: the library's default
  bool quiet = false;       // only data and errors are written
};

// The stall bound of streams (backup, restore, find and export replies, import) when --idle-timeout
// is not given: a stream that moves no message for this long fails.
inline constexpr std::chrono::minutes kDefaultIdleTimeout{1};

// Adds the global options to `app` (the program itself and every subcommand get them, so they
// may stand before or after the subcommand's name).
void AddGlobalOptions(CLI::App& app, GlobalOptions& opts);

// The check of an option that takes a whole number from `min` to `max`: a value that is not one
// is refused with a plain message ("--limit: \"abc\" is not a whole number").
CLI::Validator WholeNumber(int64_t min, int64_t max);

// Reads a duration: one or more numbers with a unit each ("1h30m", "1.5s", "250ms"; units ns,
// us, ms, s, m, h), or "0" for none. Errors name the text.
[[nodiscard]] util::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "1 collection", "2 collections": `n` and the noun in its number (`many` when given, else
// `one` + "s").
std::string Counted(int64_t n, std::string_view one, std::string_view many = {});

// The time-out of the commands that make one quick request (dbs, find, get, ping, watch's
// handshake) when --timeout is not given.
inline constexpr std::chrono::seconds kQuickRequestTimeout{30};

// How the calls of a command meet a server that is away for a moment (restarting, say).
enum class Outages {
  // Calls fail at once with UNAVAILABLE: a one-shot command reports an unreachable server within
  // about a second.
  kFail,
  // Calls wait for the connection within the time-out and the calls safe to repeat are repeated
  // (client::WithWaitForReady, client::WithRetryPolicy): long-running and scheduled work rides
  // out a restart of the server. Without a time-out the wait is bounded by the idle time-out,
  // which then also bounds each request; with neither, calls do not wait.
  kRideOut,
};

class Context {
 public:
  // `signals` may be null (see RunCli).
  Context(Streams streams, GlobalOptions& opts, SignalCatcher* signals = nullptr)
      : streams_(streams), opts_(opts), signals_(signals) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Checks the global options once parsing is over and settles the address. Returns the
  // usage error to report, or null.
  [[nodiscard]] util::Error Settle();

  // The name of the running subcommand, used in error lines.
  void SetCommand(std::string name) { command_ = std::move(name); }

  const GlobalOptions& options() const { return opts_; }
  const std::string& addr() const { return addr_; }
  bool quiet() const { return opts_.quiet; }
  std::ostream& out() { return streams_.out; }
  bool errIsTerminal() const { return streams_.errIsTerminal; }
  // The program's catcher of SIGINT and SIGTERM; null when there is none.
  SignalCatcher* signals() const { return signals_; }

  // The --timeout given, or `fallback` when there was none (zero: no deadline).
  std::chrono::nanoseconds Timeout(std::chrono::nanoseconds fallback) const;

  // A client for the address and TLS settings, with the request time-out Timeout(`fallback`)
  // for unary requests and at the start of a stream, the stall bound --idle-timeout for
  // streams, and the keepalive of --keepalive.
  // Errors name the address (and the TLS file that failed to load).
  // `outages` says whether calls wait for a server that is away and repeat what is safe.
  // Errors name the address (and the TLS file that failed to load).
  [[nodiscard]] util::Result<std::shared_ptr<client::Client>> Connect(
      std::chrono::nanoseconds fallback, Outages outages = Outages::kFail);

  // Connect, then the version handshake; errors name the address.
  [[nodiscard]] util::Result<std::shared_ptr<client::Client>> ConnectAndPing(
      std::chrono::nanoseconds fallback, Outages outages = Outages::kFail);

  // Writes "quarndb <command>: <what>" as one line to the error stream.
  void ErrLine(std::string_view what);
  // ErrLine(what + ": " + Describe(err)); returns kExitFailure so callers can return it.
  int Fail(std::string_view what, const util::Error& err);

  // Runs `draw` with the error stream under the lock that orders error lines, so a progress
  // line and error lines never mix. While a progress line is shown (`shown` true), ErrLine
  // clears it before writing.
  void WithErr(const std::function<void(std::ostream&)>& draw, bool shown);

 private:
  Streams streams_;
  GlobalOptions& opts_;
  SignalCatcher* const signals_;
  std::string addr_;
  std::chrono::nanoseconds timeout_{-1};  // -1: not given
  std::chrono::nanoseconds idle_ = kDefaultIdleTimeout;
  std::chrono::nanoseconds keepalive_{-1};  // -1: not given
  std::string command_;
  std::mutex errMu_;            // orders writes to streams_.err
  bool progressShown_ = false;  // GUARDED_BY(errMu_)
};

// The message of `err` followed by the messages of its causes that it does not already hold,
// joined with ": ".
std::string Describe(const util::Error& err);

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_CONTEXT_H_
