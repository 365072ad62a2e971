// The web console of the reference server: an HTTP server that serves a single-page console
// (embedded in the binary, see assets.h) and the JSON API it uses, over the same store, broker
// and shields as the gRPC service, with the same name checks and size limits.
//
// Safe by default: it binds the address it is given (the server's flag defaults to loopback);
// on any address that is not loopback every request needs a token (given, or random and
// reported by token() for the operator, never logged). The Host header must name the bound
// address (no DNS rebinding), requests from another origin are refused, requests that change
// anything need the header "X-QuarnDB-Console: 1" that the page sends (a form or a
// cross-origin script cannot send it without a CORS grant, and none is ever given), and every
// answer carries a Content-Security-Policy that allows scripts from the console's own files only.
//
//   auto console = Console::Start(deps, {.addr = "127.0.0.1:0"});
//   std::string url = (*console)->url();
//   (*console)->Stop();  // also done by the destructor
//
// Thread-safety: Start, port, url, token and Stop may be called from any thread; Stop is
// idempotent. The handlers run on the console's own threads, all joined by Stop.
#ifndef QUARNDB_SERVER_HTTP_CONSOLE_H_
#define QUARNDB_SERVER_HTTP_CONSOLE_H_

#include <memory>
#include <string>

#include <quarndb/util/result.h>

namespace quarndb::server {

class Store;
class Broker;
class Shields;
class Logger;
struct ServerOptions;

namespace http {

// What the console works on; each must outlive the console.
struct ConsoleDeps {
  Store* store;
  Broker* broker;
  Shields* shields;
  Logger* log;
  const ServerOptions* options;  // limits, staging directory, backup settings
};

struct ConsoleOptions {
  std::string addr;   // host:port ([v6]:port), or a port alone for loopback; port 0: any free one
  std::string token;  // required on a non-loopback address; empty: a random one is made
};

class Console {
 public:
  // Binds `options.addr` and starts serving. Errors: a malformed address, an address that
  // cannot be bound, no randomness for the token.
  [[nodiscard]] static util::Result<std::unique_ptr<Console>> Start(const ConsoleDeps& deps,
                                                                    const ConsoleOptions& options);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  int port() const;
  // The token every request must carry, empty when none is needed (loopback).
  const std::string& token() const;
  // The address to open in a browser: http://host:port/, with the login path and the token
  // when one is needed (show it to the operator only).
  std::string url() const;
  // http://host:port/, without the token: for the log.
  std::string base_url() const;
  // Stops accepting connections, ends live-change streams and waits for every handler.
  void Stop();

  struct Impl;

 private:
  explicit Console(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether `host` (a name or an address, IPv6 with or without brackets) is a loopback address
// or "localhost".
bool IsLoopbackHost(std::string_view host);

}  // namespace http
}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_HTTP_CONSOLE_H_
