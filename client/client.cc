#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "client/internal/clientimpl.h"
#include "client/internal/retry.h"
#include "client/internal/rpc.h"
#include "client/internal/stallwatch.h"
#include "util/file.h"
#include <quarndb/client/client.h>
#include <quarndb/client/errors.h>
#include <quarndb/util/semver.h>
#include <quarndb/util/uid.h>

namespace quarndb::client {

namespace {

// Restores are sent in blocks of this many bytes.
constexpr size_t kRestoreBlockSize = 32768;

// Bytes a server may send on one stream ahead of what the caller has read.
constexpr int kStreamWindowBytes = 4 << 20;

// Builds the transport credentials of `rec`, or the reason why there are none.
util::Result<std::shared_ptr<grpc::ChannelCredentials>> Credentials(const ClientRecord& rec) {
  if (!rec.secure) return grpc::InsecureChannelCredentials();
  if (!rec.tlscfg) {
    if (rec.tlsErr) return rec.tlsErr;
    return util::Error::New("TLS was requested but its configuration is missing");
  }
  grpc::SslCredentialsOptions ssl;
  // An empty root text would make the framework trust the system's CAs instead; a text that
  // holds no certificate makes it refuse every server, as an empty pool must.
  ssl.pem_root_certs = rec.tlscfg->rootCAs.empty() ? std::string("\n") : rec.tlscfg->rootCAs;
  ssl.pem_cert_chain = rec.tlscfg->certChain;
  ssl.pem_private_key = rec.tlscfg->privateKey;
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::SslCredentials(ssl);
  if (!creds) return util::Error::New("cannot build TLS credentials");
  return creds;
}

// Milliseconds of `d` for a channel argument, within the range an int holds.
int Millis(std::chrono::nanoseconds d) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

// A duration as the service configuration writes it: seconds with up to nine decimals ("0.1s").
std::string ConfigDuration(std::chrono::nanoseconds d) {
  const int64_t ns = std::max<int64_t>(d.count(), 1000000);  // at least a millisecond
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%09llds", static_cast<long long>(ns / 1000000000),
                static_cast<long long>(ns % 1000000000));
  return buf;
}

// The methods the framework repeats: the backup stream, until its first message has arrived
// (chunks reach the caller's sink as they come, so that is the rule). The framework commits a
// call once the server's reply headers have arrived, and decides per method; every other call
// that is safe to repeat therefore repeats itself, with the same policy and backoff
// (client/internal/retry.h): reads (safe even after part of a reply arrived, since a reply is
// gathered whole before it is returned), stores that name their document, deletes.
constexpr const char* kRepeatableMethods[] = {"BackupDB"};

// The service configuration of the channel: which calls wait for the connection and which are
// repeated. The subscription stream of a watcher is left out: the watcher waits for the
// connection itself, so that it can report the outage.
std::string ServiceConfig(const ClientRecord& rec) {
  const std::string wait = rec.waitForReady ? "true" : "false";
  std::string cfg =
      R"j({"methodConfig":[{"name":[{"service":"QuarnDBService"},)j"
      R"j({"service":"NotificationService","method":"Unsubscribe"}],"waitForReady":)j" +
      wait + "}";
  if (rec.retry && rec.retry->maxAttempts > 1) {
    const RetryPolicy& p = *rec.retry;
    char multiplier[32];
    std::snprintf(multiplier, sizeof multiplier, "%.6g", p.multiplier > 1 ? p.multiplier : 1.0);
    cfg += R"j(,{"name":[)j";
    const char* sep = "";
    for (const char* m : kRepeatableMethods) {
      cfg += sep + std::string(R"j({"service":"QuarnDBService","method":")j") + m + "\"}";
      sep = ",";
    }
    cfg += R"j(],"waitForReady":)j" + wait + R"j(,"retryPolicy":{"maxAttempts":)j" +
           std::to_string(std::min(p.maxAttempts, 5)) + R"j(,"initialBackoff":")j" +
           ConfigDuration(p.initialBackoff) + R"j(","maxBackoff":")j" +
           ConfigDuration(std::max(p.maxBackoff, p.initialBackoff)) +
           R"j(","backoffMultiplier":)j" + multiplier +
           R"j(,"retryableStatusCodes":["UNAVAILABLE"]}})j";
  }
  return cfg + "]}";
}

// The receive window of every stream stays at a fixed size instead of growing with the
// bandwidth-delay estimate: a stream the caller drains slower than the server sends (a backup
// written to a slow disk) then holds a few messages in the client, not tens of MiB.
//
// Keepalive: pings only while a call is open (a server that sees pings on a connection without
// calls counts them as strikes), and without the framework's limit of two pings without data,
// which would otherwise stop the pings of an idle watcher after the second one.
grpc::ChannelArguments ChannelArgs(const ClientRecord& rec) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
  if (rec.keepaliveTime.count() > 0) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(rec.keepaliveTime));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(rec.keepaliveTimeout));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    // The framework's own spacing of pings without data (five minutes) would otherwise stretch
    // a shorter keepalive after the first ping.
    args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, Millis(rec.keepaliveTime));
  }
  // Reconnection: a short first wait growing to a ceiling of about a second (each wait varied by
  // the framework's 20% jitter), so that the connection is back soon after the server is. The
  // minimum time one connection attempt may take stays the framework's (20 s): a slow handshake
  // is not cut short.
  const int ceiling = Millis(rec.reconnectBackoff);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
              std::min(ceiling, Millis(kInitialReconnectBackoff)));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, ceiling);
  // The client's service configuration is its own: no name server may replace it.
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  args.SetServiceConfigJSON(ServiceConfig(rec));
  return args;
}

}  // namespace

util::Result<std::shared_ptr<Client>> NewClient(std::span<const ClientOption> opts) {
  util::Result<std::string> id = util::UID();
  if (!id.ok()) return id.error();
  ClientRecord rec;
  for (const ClientOption& opt : opts) {
    if (opt) opt(rec);
  }
  util::Result<std::shared_ptr<grpc::ChannelCredentials>> creds = Credentials(rec);
  if (!creds.ok()) {
    return WrapErr(creds.error(), "cannot connect to database server at %s", {rec.srvAddr});
  }
  // Made without waiting: the connection is set up in the background, at the latest by the
  // first request.
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(rec.srvAddr, *creds, ChannelArgs(rec));
  if (!channel) {
    return WrapErr(util::Error::New("the channel could not be created"),
                   "cannot connect to database server at %s", {rec.srvAddr});
  }
  return std::shared_ptr<Client>(
      std::make_shared<internal::clientImpl>(std::move(*id), std::move(rec), std::move(channel)));
}

namespace internal {

clientImpl::clientImpl(std::string id, ClientRecord rec, std::shared_ptr<grpc::Channel> channel)
    : id_(std::move(id)),
      rec_(std::move(rec)),
      channel_(std::move(channel)),
      gcli_(QuarnDBService::NewStub(channel_)),
      scli_(NotificationService::NewStub(channel_)) {}

clientImpl::~clientImpl() { (void)Close(); }

util::Error clientImpl::Close() {
  closing_->Close();
  std::vector<std::shared_ptr<watcher>> live;
  {
    util::MutexLock lock(tasksMu_);
    for (const auto& call : calls_) call->TryCancel();
    for (const auto& weak : tasks_) {
      if (auto w = weak.lock()) live.push_back(std::move(w));
    }
    tasks_.clear();
  }
  // Wake them all first, then wait: the tasks end in parallel.
  for (const auto& w : live) w->Halt();
  for (const auto& w : live) w->Join();
  return {};
}

void clientImpl::AddTask(const std::shared_ptr<watcher>& w) {
  util::MutexLock lock(tasksMu_);
  std::erase_if(tasks_, [](const std::weak_ptr<watcher>& t) { return t.expired(); });
  tasks_.push_back(w);
}

bool clientImpl::TrackCall(const std::shared_ptr<grpc::ClientContext>& call) {
  util::MutexLock lock(tasksMu_);
  if (closing_->Closed()) return false;
  calls_.push_back(call);
  return true;
}

void clientImpl::UntrackCall(const std::shared_ptr<grpc::ClientContext>& call) {
  util::MutexLock lock(tasksMu_);
  std::erase(calls_, call);
}

void clientImpl::Log(std::string_view line) const {
  if (rec_.logger) rec_.logger(line);
}

util::Error clientImpl::Ping() {
  PingReq req;
  req.set_cliid(id_);
  req.set_cliver(std::string(kClientVersion));
  PingRes res;
  if (util::Error err = RepeatUnary(retryPolicy(), rec_.timeout, [&](grpc::ClientContext& ctx) {
        return gcli_->Ping(&ctx, req, &res);
      })) {
    return err;
  }
  {
    util::MutexLock lock(pingMu_);
    pinged_ = true;
    srvVer_ = res.srvver();
    srvDLVer_ = res.srvdlver();
  }
  if (util::IsDataLayoutCompatible(kMinDataLayout, res.srvdlver())) return {};
  return WrapErr({}, "server version %s (data layout version %s) is not supported",
                 {res.srvver(), res.srvdlver()});
}

util::Result<ServerVersion> clientImpl::SrvVer() {
  {
    util::MutexLock lock(pingMu_);
    if (pinged_) return ServerVersion{srvVer_, srvDLVer_};
  }
  // Not under the lock: the call may take long. Threads that get here at once each ping.
  if (util::Error err = Ping()) return err;
  util::MutexLock lock(pingMu_);
  return ServerVersion{srvVer_, srvDLVer_};
}

util::Result<std::vector<std::string>> clientImpl::ListDBs() {
  ListDBsReq req;
  req.set_cliid(id_);
  ListDBsRes res;
  if (util::Error err = RepeatUnary(retryPolicy(), rec_.timeout, [&](grpc::ClientContext& ctx) {
        return gcli_->ListDBs(&ctx, req, &res);
      })) {
    return err;
  }
  return std::vector<std::string>(res.dbs().begin(), res.dbs().end());
}

util::Error clientImpl::BackupDB(std::string_view dbName, const std::string& dest,
                                 std::span<const std::string> collections) {
  util::Result<util::File> file = util::File::Open(dest, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!file.ok()) return file.error();
  // The file closes when `file` goes out of scope; an error of closing is ignored.
  return BackupDBTo(
      dbName, [&](std::string_view chunk) { return file->WriteAll(chunk); }, collections);
}

util::Error clientImpl::BackupDBTo(std::string_view dbName, const BackupSink& sink,
                                   std::span<const std::string> collections) {
  grpc::ClientContext ctx;
  ApplyStreamTimeout(ctx, rec_.timeout, rec_.streamIdleTimeout);
  StallWatch watch(ctx, rec_.streamIdleTimeout, rec_.timeout);
  BackupReq req;
  req.set_cliid(id_);
  req.set_db(std::string(dbName));
  for (const std::string& c : collections) req.add_colls(c);

  std::unique_ptr<grpc::ClientReader<BackupRes>> reader = gcli_->BackupDB(&ctx, req);
  BackupRes res;
  for (;;) {
    watch.Arm();
    const bool got = reader->Read(&res);
    watch.Disarm(StallWatch::kRead, got);
    if (!got) break;
    if (util::Error err = sink(res.bakfile())) {
      // Ends the call early on a local failure: cancel it and collect its status.
      ctx.TryCancel();
      (void)reader->Finish();
      return err;
    }
  }
  grpc::Status status = reader->Finish();
  if (!status.ok() && watch.Fired()) return watch.Error();
  return FromStatus(status);
}

util::Error clientImpl::RestoreDB(std::string_view dbName, const std::string& source,
                                  std::span<const std::string> collections) {
  util::Result<util::File> file = util::File::Open(source, O_RDONLY);
  if (!file.ok()) return file.error();
  return RestoreDBFrom(
      dbName, [&](char* buf, size_t size) { return file->ReadFull(buf, size); }, collections);
}

util::Error clientImpl::RestoreDBFrom(std::string_view dbName, const RestoreSource& source,
                                      std::span<const std::string> collections) {
  grpc::ClientContext ctx;
  ApplyStreamTimeout(ctx, rec_.timeout, rec_.streamIdleTimeout);
  StallWatch watch(ctx, rec_.streamIdleTimeout, rec_.timeout);
  RestoreRes res;
  std::unique_ptr<grpc::ClientWriter<RestoreReq>> writer = gcli_->RestoreDB(&ctx, &res);
  // Collects the call's status; a call the watch cancelled failed by its stall bound. After the
  // last block the server applies the archive before it answers, which may take long on a
  // healthy connection: that wait is left to the connection's keepalive, not the stall bound.
  auto finish = [&](bool bounded) {
    if (bounded) watch.Arm(StallWatch::kRead);
    grpc::Status status = writer->Finish();
    if (bounded) watch.Disarm(StallWatch::kRead, false);
    if (!status.ok() && watch.Fired()) return watch.Error();
    return FromStatus(status);
  };
  RestoreReq req;
  req.set_cliid(id_);
  req.set_db(std::string(dbName));
  for (const std::string& c : collections) req.add_colls(c);
  std::string block(kRestoreBlockSize, '\0');
  for (;;) {
    util::Result<size_t> n = source(block.data(), block.size());
    if (!n.ok()) {
      ctx.TryCancel();
      (void)writer->Finish();
      return n.error();
    }
    if (*n == 0) break;
    req.set_bakfile(block.data(), *n);
    watch.Arm(StallWatch::kWrite);
    const bool sent = writer->Write(req);
    watch.Disarm(StallWatch::kWrite, sent);
    // A failed send: the server ended the call; its status says why.
    if (!sent) return finish(true);
    if (*n < block.size()) break;
  }
  watch.Arm(StallWatch::kWrite);
  writer->WritesDone();
  watch.Disarm(StallWatch::kWrite, false);
  return finish(false);
}

}  // namespace internal
}  // namespace quarndb::client
