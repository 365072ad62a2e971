// The reference server: a gRPC server answering every method of QuarnDBService and
// NotificationService from an in-memory document store, optionally persisted to a data
// directory and filled from a seed file at start.
//
//   ServerOptions opt;
//   opt.listen = "127.0.0.1:0";
//   auto srv = Server::Start(opt);      // Result<std::unique_ptr<Server>>
//   int port = (*srv)->port();
//   (*srv)->Stop();                     // also done by the destructor
//
// Thread-safety: Start, port and Stop may be called from any thread; Stop is idempotent.
#ifndef QUARNDB_SERVER_SERVER_H_
#define QUARNDB_SERVER_SERVER_H_

#include <memory>
#include <ostream>
#include <string>

#include <quarndb/util/result.h>

namespace quarndb::server {

enum class LogLevel { kDebug, kInfo, kWarn, kError, kOff };

struct ServerOptions {
  std::string listen = "127.0.0.1:57888";  // host:port; port 0 picks a free one
  std::string tls_dir;   // when set: mutual TLS with ca.crt, server.crt and server.key from here
  std::string data_dir;  // when set: state persisted here (write-ahead log)
  std::string seed;      // when set: JSON file of databases loaded at start
  std::string tmp_dir;   // where restore archives are staged; empty: system default
  // data_dir is only read: nothing is written there, and every write is refused.
  bool read_only = false;
  int64_t max_message_bytes = 64 << 20;  // largest request message accepted
  int backup_level = 1;                  // deflate level of backup archives, 0 = stored
  int backup_threads = 0;                // threads compressing one backup; 0: one per core, up to 4
  int shield_wait_ms = 30000;            // longest wait of a shield for conflicting locks
  // Resource limits; exceeding one is answered with RESOURCE_EXHAUSTED.
  int64_t max_restore_bytes = 1ll << 30;    // bytes of one RestoreDB upload
  int64_t max_archive_bytes = 2ll << 30;    // uncompressed bytes read from one archive
  int64_t max_line_bytes = 128 << 20;       // one line (document) of an archive entry
  int64_t max_docs_per_message = 100000;    // documents in one SetMany message
  int64_t max_atomic_rules = 10000;         // rules in one Atomic request
  int max_streams_per_client = 128;         // open streaming calls per client
  int max_threads = 512;                    // threads gRPC may use for calls (its quota)
  int64_t shield_lease_ms = 600000;         // locks held longer are released, with a warning
  int64_t min_ping_interval_ms = 10000;     // keepalive pings without data: one per this at most
  int64_t sub_grace_ms = 30000;             // a subscription without stream is kept this long
  size_t sub_max_queued = 100000;           // undelivered notifications kept per subscription
  size_t max_subs_per_client = 1000;        // subscriptions per client, those without stream too
  size_t max_subs = 10000;                  // subscriptions in all, those without stream too
  size_t max_sub_backlog_bytes = 64 << 20;  // bytes of all subscriptions' undelivered notifications
  // The web console (server/http/console.h): off when `http` is empty.
  std::string http;        // host:port of the console; port 0 picks a free one
  std::string http_token;  // token asked on a non-loopback address; empty: a random one
  LogLevel log_level = LogLevel::kInfo;
  std::ostream* log = nullptr;  // where log lines go; nullptr: standard error
};

class Server {
 public:
  // Opens the store (data directory, seed), binds the address and starts serving.
  // Errors: the data directory is held by another server (FAILED_PRECONDITION, naming the
  // directory and the holder's pid when the kernel lists it), is on a read-only file system
  // without read_only, or holds a link or other non-file where its files belong
  // (FAILED_PRECONDITION); read_only without a data directory; the data directory or seed cannot
  // be read, the TLS files
  // cannot be read, the address cannot be bound (also when another server listens on it: the
  // port is never shared).
  [[nodiscard]] static util::Result<std::unique_ptr<Server>> Start(const ServerOptions& options);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the server listens on.
  int port() const;
  // The web console's port, and the address to open it with (token included when one is
  // needed: show it to the operator only); 0 and empty when it is off.
  int console_port() const;
  std::string console_url() const;
  // Stops accepting calls, ends open streams and waiting requests, waits for running calls,
  // and rewrites the log of the data directory as the store's state. The log holds every
  // answered write already, so a rewrite that fails (a full disk) is only logged as a warning;
  // the error returned is always null, kept for callers that check it.
  util::Error Stop();

  // Notification subscriptions as the server sees them now.
  struct SubscriptionStats {
    size_t subscriptions = 0;  // alive, with or without a stream
    size_t streams = 0;        // with a stream attached
    size_t queued = 0;         // notifications not yet sent
    size_t queued_bytes = 0;   // their bytes, as the backlog limit counts them
  };
  SubscriptionStats Subscriptions() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_SERVER_H_
