/*
 * Turns the global options into settings that commands can use, opens client connections from
 * them, and formats errors and counts for output. The option values arrive as text during parsing.
 * Settle then resolves the address and durations, so it has to run after the parse and before
 * Connect, which builds the client from those resolved values. Error lines and progress drawing
 * share one stream, one mutex and the flag that says whether a progress line is on screen.
 */
#include "cli/context.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/url.h"
#include <quarndb/client/clientoptions.h>

namespace quarndb::cli {

// RunCli calls this for the root and again for each subcommand with the same `opts`, so an option
// lands in the same field on either side of the subcommand's name. CLI11 keeps references to these
// fields, so `opts` must outlive the parse. Durations are bound as plain text and are checked
// later, in Settle.
void AddGlobalOptions(CLI::App& app, GlobalOptions& opts) {
  app.add_option("--addr", opts.addr,
                 "server address HOST:PORT (default: $QUARNDB_ADDR, else 127.0.0.1:57888)")
      ->type_name("HOST:PORT");
  app.add_option("--tls-dir", opts.tlsDir,
                 "mutual TLS with DIR/ca.crt, DIR/client.crt and DIR/client.key")
      ->type_name("DIR");
  app.add_option("--timeout", opts.timeout,
                 "deadline of each request and of the start of a stream, e.g. 30s, 1m30s; 0: none\n"
                 "(default 30s for ping, dbs, find, get and watch's handshake; 60s for each\n"
                 "batch of import; 5m for export; none for backup and restore); backup, export,\n"
                 "import and watch wait this long (without one: the idle time-out) for a server\n"
                 "that is away")
      ->type_name("DURATION");
  app.add_option("--idle-timeout", opts.idleTimeout,
                 "a stream (backup, restore, find, export, import) that moves no data for this\n"
                 "long fails;\n"
                 "a stream that keeps moving runs as long as it needs (default 1m; 0: none)")
      ->type_name("DURATION");
  app.add_option("--keepalive", opts.keepalive,
                 "ping the server after this long without traffic while a call is open, so a\n"
                 "silently dead connection is noticed (a watcher then subscribes again); the\n"
                 "server must permit it (quarndb-server: 10s by default; many servers: 5m)\n"
                 "(default 5m30s; 0: no pings)")
      ->type_name("DURATION");
  app.add_flag("-q,--quiet", opts.quiet, "write only data and errors");
}

// The bounds are inclusive and captured by value, so the validator can outlive this call. CLI11
// takes an empty returned string as success and anything else as the error text.
CLI::Validator WholeNumber(int64_t min, int64_t max) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // The range is tested before trailing text: with a maximum of 100, "500x" is reported as
        // out of range, while "50x" passes here and is refused below as not a whole number.
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && (n < min || n > max))) {
          if (max == std::numeric_limits<int64_t>::max()) {
            return text + " is out of range (" + std::to_string(min) + " or more)";
          }
          return text + " is out of range (" + std::to_string(min) + " to " + std::to_string(max) +
                 ")";
        }
        // Empty text also ends here, because from_chars finds no digits in it.
        if (ec != std::errc() || p != text.data() + text.size()) {
          return "\"" + text + "\" is not a whole number";
        }
        return "";
      },
      "", "WHOLE");
}

// Sums number-and-unit pairs from left to right: "1m30s" gives 1 * 60e9 + 30 * 1e9 = 90e9 ns. A
// bare "0" is the one number accepted without a unit. A sign is refused, so a result is never
// negative, which leaves negative values free to mean "not given" in Context.
util::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return util::Error::New("invalid duration \"" + std::string(text) + "\": " + std::string(why));
  };
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return bad("empty");
  struct Unit {
    std::string_view name;
    double ns;
  };
  // Longer names first, so "ms" is not read as "m".
  constexpr Unit kUnits[] = {{"ns", 1},  {"us", 1e3}, {"ms", 1e6},
                             {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t digits = 0;
    while (digits < rest.size() &&
           (std::isdigit(static_cast<unsigned char>(rest[digits])) || rest[digits] == '.')) {
      ++digits;
    }
    if (digits == 0) return bad("expected a number");
    double n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + digits, n);
    // The scan above accepts any run of digits and dots, so the number must use up the whole run:
    // "1.2.3s" stops after "1.2" and is refused.
    if (ec != std::errc() || p != rest.data() + digits) return bad("expected a number");
    rest.remove_prefix(digits);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (rest.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return bad("missing unit (ns, us, ms, s, m, h)");
    rest.remove_prefix(unit->name.size());
    total += n * unit->ns;
  }
  // The limit lies just below the largest int64_t, about 9.22e18, so the cast that follows cannot
  // overflow.
  if (!std::isfinite(total) || total > 9e18) return bad("too long");
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// The address is taken from --addr, then from the environment, then from the default. A duration
// option left empty does not touch its field, so the field's initial value stands. Each parse
// error is prefixed with its option's name.
util::Error Context::Settle() {
  addr_ = opts_.addr;
  if (addr_.empty()) {
    const char* env = std::getenv(kAddrEnv);
    // A variable that is set but empty counts as unset.
    addr_ = env != nullptr && *env != '\0' ? env : std::string(kDefaultAddr);
  }
  util::Result<util::URLHost> host = util::ParseURLHost("quarndb://" + addr_);
  // The slash needs its own test because Connect puts the address into a URL, where a slash would
  // begin a path.
  if (!host.ok() || host->hostname.empty() || host->port.empty() ||
      addr_.find('/') != std::string::npos) {
    return util::Error::New("invalid address \"" + addr_ + "\": expected HOST:PORT");
  }
  if (!opts_.timeout.empty()) {
    util::Result<std::chrono::nanoseconds> t = ParseDuration(opts_.timeout);
    if (!t.ok()) return util::Error::New("--timeout: " + t.error().message());
    timeout_ = *t;
  }
  if (!opts_.idleTimeout.empty()) {
    util::Result<std::chrono::nanoseconds> t = ParseDuration(opts_.idleTimeout);
    if (!t.ok()) return util::Error::New("--idle-timeout: " + t.error().message());
    idle_ = *t;
  }
  if (!opts_.keepalive.empty()) {
    util::Result<std::chrono::nanoseconds> t = ParseDuration(opts_.keepalive);
    if (!t.ok()) return util::Error::New("--keepalive: " + t.error().message());
    keepalive_ = *t;
  }
  return {};
}

// A negative `timeout_` means --timeout was not given, and only then does the command's own
// default apply. An explicit 0 is returned as it is.
std::chrono::nanoseconds Context::Timeout(std::chrono::nanoseconds fallback) const {
  return timeout_.count() < 0 ? fallback : timeout_;
}

util::Result<std::shared_ptr<client::Client>> Context::Connect(std::chrono::nanoseconds fallback,
                                                               Outages outages) {
  std::chrono::nanoseconds timeout = Timeout(fallback);
  std::vector<client::ClientOption> copts = {client::ClientOptionsFromURL("quarndb://" + addr_),
                                             client::WithStreamIdleTimeout(idle_)};
  // With a zero fallback, no --timeout and an idle time-out of 1m, requests get a 1m deadline and
  // wait for the connection. If the idle time-out is 0 as well, the deadline stays 0 and waiting
  // is not turned on.
  if (outages == Outages::kRideOut) {
    copts.push_back(client::WithRetryPolicy(client::RetryPolicy{}));
    // A wait for the connection needs a bound. Without --timeout, the idle time-out bounds each
    // request, as it already bounds the start of every stream; an explicit "--timeout 0" keeps
    // requests without deadline, and then they do not wait.
    if (timeout.count() <= 0 && timeout_.count() < 0) timeout = idle_;
    if (timeout.count() > 0) copts.push_back(client::WithWaitForReady());
  }
  copts.push_back(client::WithTimeout(timeout));
  // Zero is passed on as an explicit choice; a negative value leaves the option out altogether.
  if (keepalive_.count() >= 0) copts.push_back(client::WithKeepalive(keepalive_));
  if (!opts_.tlsDir.empty()) {
    const std::string& d = opts_.tlsDir;
    copts.push_back(client::WithTLSAuth(d + "/client.crt", d + "/client.key", d + "/ca.crt"));
  }
  util::Result<std::shared_ptr<client::Client>> cli = client::NewClient(copts);
  if (!cli.ok()) return util::Error::New(addr_ + ": " + Describe(cli.error()));
  return cli;
}

util::Result<std::shared_ptr<client::Client>> Context::ConnectAndPing(
    std::chrono::nanoseconds fallback, Outages outages) {
  util::Result<std::shared_ptr<client::Client>> cli = Connect(fallback, outages);
  if (!cli.ok()) return cli;
  // Pinging here reports a failed handshake, with the address, before the command starts its own
  // work.
  if (util::Error err = (*cli)->Ping()) {
    return util::Error::New(addr_ + ": handshake failed: " + Describe(err));
  }
  return cli;
}

void Context::ErrLine(std::string_view what) {
  std::scoped_lock lock(errMu_);
  // Returns to the start of the line and erases it, so the message does not run into the progress
  // text drawn there.
  if (progressShown_) streams_.err << "\r\x1b[K";
  streams_.err << "quarndb";
  if (!command_.empty()) streams_.err << ' ' << command_;
  streams_.err << ": " << what << '\n';
  streams_.err.flush();
}

// Returns the exit status so that a command can report an error and end in one statement.
int Context::Fail(std::string_view what, const util::Error& err) {
  ErrLine(std::string(what) + ": " + Describe(err));
  return kExitFailure;
}

// `draw` runs with `errMu_` held, so it should write to the stream it is given and not call
// ErrLine or Fail, which take the same lock. `shown` tells later error lines whether there is
// progress text to erase.
void Context::WithErr(const std::function<void(std::ostream&)>& draw, bool shown) {
  std::scoped_lock lock(errMu_);
  draw(streams_.err);
  streams_.err.flush();
  progressShown_ = shown;
}

// Only exactly 1 takes the singular, so 0 gives "0 files". `many` is for plurals that do not just
// add an "s"; left empty, the "s" is appended.
std::string Counted(int64_t n, std::string_view one, std::string_view many) {
  std::string out = std::to_string(n) + " ";
  if (n == 1) return out + std::string(one);
  return many.empty() ? out + std::string(one) + "s" : out + std::string(many);
}

// Walks the chain of causes and appends each message the text does not already contain: "open"
// caused by "denied" becomes "open: denied", while "open: denied" with that same cause stays
// unchanged.
std::string Describe(const util::Error& err) {
  std::string text = err.message();
  for (util::Error c = err.Unwrap(); c; c = c.Unwrap()) {
    if (text.find(c.message()) == std::string::npos) text += ": " + c.message();
  }
  return text;
}

}  // namespace quarndb::cli
