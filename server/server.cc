/*
 * Builds one gRPC server around parts that share state: the store publishes its changes to the
 * broker, and the two services, the console and a once-a-second reaper thread work on the same
 * store, broker and shields, all owned by Impl. Start goes through store, seed, credentials, port,
 * console and reaper in that order and returns at the first step that fails. Stop sets a flag
 * under the mutex, ends waiting calls through the broker and the shields, shuts down the console
 * and gRPC, joins the reaper and then compacts the store.
 */
#include "server/server.h"

#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

#include "server/http/console.h"
#include "server/rpc/service.h"
#include "server/seed.h"
#include "util/file.h"
#include <quarndb/util/threadsafety.h>

namespace quarndb::server {
namespace {

// Why nothing can listen on `addr` (HOST:PORT, [V6]:PORT), found by binding it once: gRPC only
// says that it bound nothing. Empty when the bind succeeds or the address does not parse.
std::string WhyNoListener(const std::string& addr) {
  // The last colon is the one before the port: "[::1]:80" splits into "[::1]" and "80", although
  // the host has colons of its own.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = addr.substr(0, colon);
  // getaddrinfo wants an IPv6 address without its brackets, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = addr.substr(colon + 1);
  // An empty host, as in ":80", is passed as null, which together with AI_PASSIVE stands for the
  // wildcard address.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return gai_strerror(rc);
  }
  std::string why;
  for (addrinfo* ai = found; ai != nullptr && why.empty(); ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    // An address family without socket support here is passed over, since it says nothing about
    // the port.
    if (fd < 0) continue;
    // errno is turned into text before close can overwrite it, and a reason found here also ends
    // the loop.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) why = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return why;
}

}  // namespace

// Members are built in the order they are declared, and the services receive pointers to the ones
// above them. Impl stays at one heap address while its unique_ptr moves into the Server, so these
// pointers, the reaper's and the store's callback into the broker stay valid.
struct Server::Impl {
  ServerOptions options;
  Logger logger;
  Broker broker;
  Shields shields;
  Store store;
  StreamLimiter streams;
  DBService db_service;
  PubSubService pubsub_service;
  std::unique_ptr<grpc::Server> grpc_server;
  std::unique_ptr<http::Console> console;  // null when off
  // Filled in by gRPC when the server is built; still 0 when nothing was bound.
  int port = 0;

  util::Mutex mu;
  util::CondVar cv;  // signalled when the server stops
  bool stopped QUARNDB_GUARDED_BY(mu) = false;
  // Started as the last step that can fail, so an Impl dropped by an earlier error has no running
  // thread; destroying a joinable std::thread would end the process.
  std::thread reaper;

  explicit Impl(const ServerOptions& opt)
      : options(opt),
        logger(opt.log_level, opt.log ? opt.log : &std::cerr),
        broker(Broker::Options{
            .grace = std::chrono::milliseconds(opt.sub_grace_ms),
            .max_queued = opt.sub_max_queued,
            .max_per_client = opt.max_subs_per_client,
            .max_total = opt.max_subs,
            .max_queued_bytes = opt.max_sub_backlog_bytes,
            .warn = [this](const std::string& w) { logger.Log(LogLevel::kWarn, w); }}),
        store([this](const std::vector<ChangeEvent>& ev) { broker.Publish(ev); }),
        streams(opt.max_streams_per_client),
        db_service(ServiceContext{&store, &broker, &shields, &logger, &options, &streams}),
        pubsub_service(ServiceContext{&store, &broker, &shields, &logger, &options, &streams}) {}

  // Once a second until the server stops: drops expired documents, subscriptions and leases.
  void Reap() {
    for (;;) {
      {
        util::MutexLock lock(mu);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // The end time is fixed before the loop, so a spurious wakeup goes back to waiting without
        // lengthening the second. The lock is given up before the cleanup below, which lets Stop
        // set its flag while that runs.
        while (!stopped && cv.WaitUntil(lock, until)) {
        }
        if (stopped) return;
      }
      (void)store.RemoveExpired();
      (void)store.GiveBackMemory();
      broker.Expire();
      for (const std::string& s :
           shields.ExpireLeases(std::chrono::milliseconds(options.shield_lease_ms))) {
        logger.Log(LogLevel::kWarn, s + " held past its lease; released");
      }
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// After an explicit Stop this call finds the flag set and returns at once.
Server::~Server() { (void)Stop(); }

int Server::port() const { return impl_->port; }

int Server::console_port() const { return impl_->console ? impl_->console->port() : 0; }

std::string Server::console_url() const {
  return impl_->console ? impl_->console->url() : std::string();
}

Server::SubscriptionStats Server::Subscriptions() const {
  Broker::Stats st = impl_->broker.GetStats();
  return {st.subscriptions, st.streams, st.queued, st.queued_bytes};
}

// No Server exists until the last line, so an early return runs no Stop. The steps that can fail
// once gRPC is running, the console and the reaper thread, therefore shut down what was started
// before them.
util::Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options) {
  if (options.read_only && options.data_dir.empty()) {
    return util::Error::New("--read-only needs --data-dir: without one there is nothing to read");
  }
  auto impl = std::make_unique<Impl>(options);
  if (!options.data_dir.empty()) {
    StoreOptions sopt;
    Logger* log = &impl->logger;
    sopt.warn = [log](const std::string& w) { log->Log(LogLevel::kWarn, w); };
    sopt.info = [log](const std::string& i) { log->Log(LogLevel::kInfo, i); };
    sopt.read_only = options.read_only;
    util::Result<WalReplay> replay = impl->store.Open(options.data_dir, sopt);
    if (!replay.ok()) return replay.error();
    if (replay->removed_tmp) {
      impl->logger.Log(LogLevel::kInfo, "write-ahead log: removed " + impl->store.LogPath() +
                                            ".tmp, a rewrite that an earlier run left unfinished");
    }
    if (options.read_only) {
      impl->logger.Log(LogLevel::kInfo, "data directory " + options.data_dir +
                                            " open read-only: writes are refused");
    }
    if (replay->dropped_bytes > 0 && options.read_only) {
      impl->logger.Log(LogLevel::kWarn,
                       "write-ahead log " + impl->store.LogPath() + ": a torn tail of " +
                           std::to_string(replay->dropped_bytes) + " bytes at offset " +
                           std::to_string(replay->good_bytes) + " (a write never answered); " +
                           std::to_string(replay->writes) +
                           " writes replayed; read-only, so the tail is left in the log as it is");
    } else if (replay->dropped_bytes > 0) {
      const std::string what = "write-ahead log " + impl->store.LogPath() + ": a torn tail of " +
                               std::to_string(replay->dropped_bytes) + " bytes at offset " +
                               std::to_string(replay->good_bytes) + " (a write never answered); " +
                               std::to_string(replay->writes) + " writes replayed; ";
      // An empty keep_error means the cut-off bytes were saved under kept_as; otherwise the line
      // is raised to an error and carries the reason.
      if (replay->keep_error.empty()) {
        impl->logger.Log(LogLevel::kWarn,
                         what + "the tail was dropped and kept in " + replay->kept_as);
      } else {
        impl->logger.Log(LogLevel::kError, what + replay->keep_error);
      }
    }
  }
  // Comes after Open, so that databases replayed from the log count as existing and LoadSeed
  // leaves them alone.
  if (!options.seed.empty()) {
    if (util::Error err = LoadSeed(impl->store, options.seed)) return err;
  }

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  // Once a TLS directory is given, an unreadable file ends Start; there is no falling back to
  // plaintext.
  if (!options.tls_dir.empty()) {
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    util::Result<std::string> ca = util::ReadFile(options.tls_dir + "/ca.crt");
    if (!ca.ok()) return ca.error();
    util::Result<std::string> crt = util::ReadFile(options.tls_dir + "/server.crt");
    if (!crt.ok()) return crt.error();
    util::Result<std::string> key = util::ReadFile(options.tls_dir + "/server.key");
    if (!key.ok()) return key.error();
    ssl.pem_root_certs = *ca;
    ssl.pem_key_cert_pairs.push_back({*key, *crt});
    creds = grpc::SslServerCredentials(ssl);
  }

  grpc::ServerBuilder builder;
  // Two servers must not split one port between them without a word: binding a port in use
  // fails.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The port is only requested here; BuildAndStart binds it and writes the number chosen through
  // the pointer.
  builder.AddListeningPort(options.listen, creds, &impl->port);
  // gRPC takes an int, so a limit of 3 GiB is cut to 2147483647 instead of wrapping to a negative
  // number.
  int max = static_cast<int>(std::min<int64_t>(options.max_message_bytes, INT32_MAX));
  builder.SetMaxReceiveMessageSize(max);
  builder.SetMaxSendMessageSize(max);
  // A flood of long streams must not make gRPC start threads without end: past the quota new
  // calls are refused with RESOURCE_EXHAUSTED.
  grpc::ResourceQuota quota("quarndb-server");
  quota.SetMaxThreads(options.max_threads);
  builder.SetResourceQuota(quota);
  // Clients detecting dead connections sooner than the common five-minute default ping every
  // min_ping_interval_ms at most; faster pings are refused (strikes, then too_many_pings).
  builder.AddChannelArgument(
      GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
      static_cast<int>(std::clamp<int64_t>(options.min_ping_interval_ms, 1, INT32_MAX)));
  // Accepts keepalive pings on connections that have no call open.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 2);
  // The builder keeps raw pointers to the services; both live in Impl beside the gRPC server.
  builder.RegisterService(&impl->db_service);
  builder.RegisterService(&impl->pubsub_service);
  impl->grpc_server = builder.BuildAndStart();
  // The probe runs only after gRPC has failed, so its own short bind cannot take the port away
  // from the real one.
  if (!impl->grpc_server || impl->port == 0) {
    const std::string why = WhyNoListener(options.listen);
    return util::Error::New("cannot listen on " + options.listen + (why.empty() ? "" : ": " + why));
  }
  if (!options.http.empty()) {
    util::Result<std::unique_ptr<http::Console>> console = http::Console::Start(
        {&impl->store, &impl->broker, &impl->shields, &impl->logger, &impl->options},
        {options.http, options.http_token});
    if (!console.ok()) {
      // Calls may already be running on the services at this point, so they are ended and waited
      // for before Impl is destroyed.
      impl->grpc_server->Shutdown();
      impl->grpc_server->Wait();
      return console.error();
    }
    impl->console = std::move(*console);
  }
  try {
    // The thread holds a bare pointer to Impl; Stop joins it before Impl goes away.
    impl->reaper = std::thread([p = impl.get()] { p->Reap(); });
  } catch (const std::system_error& e) {
    if (impl->console) impl->console->Stop();
    impl->grpc_server->Shutdown();
    impl->grpc_server->Wait();
    return util::Error::New(std::string("cannot start the expiry thread: ") + e.what());
  }
  impl->logger.Log(LogLevel::kInfo,
                   "listening on " + options.listen + " (port " + std::to_string(impl->port) +
                       ", " + (options.tls_dir.empty() ? "plaintext" : "mutual TLS") + ")");
  if (impl->console) {
    // The address without the token, which only the operator's terminal is shown.
    impl->logger.Log(LogLevel::kInfo,
                     "console on " + impl->console->base_url() +
                         (impl->console->token().empty() ? "" : " (token required)"));
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

util::Error Server::Stop() {
  Impl& s = *impl_;
  {
    util::MutexLock lock(s.mu);
    // The caller that sets the flag does the whole shutdown; a later one returns here.
    if (s.stopped) return {};
    s.stopped = true;
  }
  s.cv.NotifyAll();
  // End what waits on the server's own events first, so running calls can finish.
  s.broker.Shutdown();
  s.shields.Shutdown();
  if (s.console) s.console->Stop();
  // Running calls get five seconds to finish and are then cancelled; Wait returns when the last
  // has ended.
  s.grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  s.grpc_server->Wait();
  // Joined before the rewrite, so the reaper no longer removes documents from the store while the
  // log is being rewritten.
  if (s.reaper.joinable()) s.reaper.join();
  // The log already holds every answered write; the rewrite only makes the next start read
  // less, so one that fails (a full disk) loses nothing.
  if (util::Error err = s.store.Compact()) {
    s.logger.Log(LogLevel::kWarn, "stopped; the log was not rewritten (" + err.message() +
                                      "), it holds every write as it is");
    return {};
  }
  s.logger.Log(LogLevel::kInfo, "stopped");
  return {};
}

}  // namespace quarndb::server
