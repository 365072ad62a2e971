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
// Bounded before any of that: the console accepts its connections itself, and one pre-reader
// thread reads each request head (and a small body) into a bounded buffer under a deadline
// (ConsoleLimits) before the HTTP library parses and routes it; the handler threads serve
// complete requests only.
//
//   auto console = Console::Start(deps, {.addr = "127.0.0.1:0"});
//   std::string url = (*console)->url();
//   (*console)->Stop();  // also done by the destructor
//
// Thread-safety: Start, port, url, token and Stop may be called from any thread; Stop is
// idempotent. The pre-reader and the handlers run on the console's own threads, all joined by
// Stop.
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

// What one connection may hold and for how long. Every connection is read by the console's own
// pre-reader, with a buffer of at most head_bytes (+ small_body), until its request head is
// complete and checked: only then does the HTTP library see it, and it sees that request only.
struct ConsoleLimits {
  int connections = 128;         // open at once; past it the oldest waiting one is closed
  int header_lines = 100;        // lines of a request head, the request line included
  size_t head_bytes = 32 << 10;  // bytes of a request head
  size_t small_body = 64 << 10;  // bodies up to this are read by the pre-reader too
  int head_ms = 10000;           // time to send a whole head, from its first byte
  int idle_ms = 60000;           // time a connection may wait without starting a request
  int body_grace_ms = 10000;     // a body must arrive within this plus its length at...
  int64_t body_rate = 64 << 10;  // ...this many bytes a second
  int write_ms = 30000;          // time a peer may leave an answer unread before it is closed
  int handler_threads = 16;      // requests served at once (each live stream holds one)
};

class Console {
 public:
  // Binds `options.addr` and starts serving. Errors: a malformed address, an address that
  // cannot be bound, no randomness for the token.
  [[nodiscard]] static util::Result<std::unique_ptr<Console>> Start(
      const ConsoleDeps& deps, const ConsoleOptions& options, const ConsoleLimits& limits = {});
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
// (IPv4-mapped IPv6 ones included) or "localhost".
bool IsLoopbackHost(std::string_view host);

}  // namespace http
}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_HTTP_CONSOLE_H_
