/*
 * Runs a real gRPC server inside the test process and answers calls from scripts held in one
 * shared State. A handler first records the request, then either takes a single answer from Answer
 * or plays a list of chunks through Play. Test threads fill and read the same State through the
 * FakeServer methods, so its containers are touched only under its mutex, while handlers sleep and
 * write outside it. Changes made between calls thus take effect without a restart. Shutdown
 * depends on order: the stopping flag ends the waiting handlers before the server is shut down.
 */
#include "tests/fakeserver.h"

#include <atomic>
#include <thread>

#include "util/base64.h"

namespace quarndb::testing {

// Shared by the FakeServer and both services through shared_ptr. The maps are keyed by the bare
// RPC name, except streams, whose key also carries the database or collection.
struct FakeServer::State {
  mutable std::mutex mu;
  std::vector<Recorded> requests;                                             // GUARDED_BY(mu)
  std::map<std::string, std::shared_ptr<google::protobuf::Message>> replies;  // GUARDED_BY(mu)
  std::map<std::string, grpc::Status> statuses;                               // GUARDED_BY(mu)
  std::map<std::string, std::chrono::milliseconds> delays;                    // GUARDED_BY(mu)
  std::map<std::string, StreamScript> streams;                   // key "method|key"; GUARDED_BY(mu)
  // Optional because zero is a real setting: it means echo without a pause, while nullopt means
  // echo is off.
  std::optional<std::chrono::milliseconds> echoSetMany;          // GUARDED_BY(mu)
  // The int is the number of failing calls still to come; Answer counts it down and leaves the
  // spent entry in place at 0.
  std::map<std::string, std::pair<grpc::Status, int>> failures;  // GUARDED_BY(mu)
  // The two atomics sit outside mu so that polling loops and OpenSubscriptions can read them
  // without taking the lock.
  std::atomic<bool> stopping{false};
  std::atomic<int> openSubscriptions{0};

  void Record(const std::string& method, const google::protobuf::Message& req,
              const grpc::ServerContext* ctx) {
    Recorded r;
    r.method = method;
    // New() on the base reference creates an empty message of the request's own generated type,
    // which is what lets RequestsOf cast it back later. The copy is needed because the handler's
    // request does not outlive the call.
    r.request.reset(req.New());
    r.request->CopyFrom(req);
    const auto deadline = ctx->deadline();
    // gRPC reports a call without a deadline as a time point at or near the clock's maximum.
    // Anything within a year of that maximum counts as unset, so small conversion differences do
    // not turn into a huge bogus deadline.
    if (deadline < std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 365)) {
      r.deadline = deadline - std::chrono::system_clock::now();
    }
    std::scoped_lock lock(mu);
    requests.push_back(std::move(r));
  }

  // Sleeps `d`, returning early (false) when the call is cancelled or the server stops.
  bool Sleep(std::chrono::milliseconds d, grpc::ServerContext* ctx) const {
    // Waits in 2 ms steps because a single long sleep could not notice cancellation. The steady
    // clock keeps the length right when the wall clock is adjusted. A zero or negative `d` returns
    // true without looking at cancellation.
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (ctx->IsCancelled() || stopping) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  template <typename Res>
  grpc::Status Answer(const std::string& method, grpc::ServerContext* ctx, Res* res) {
    std::chrono::milliseconds delay{0};
    std::shared_ptr<google::protobuf::Message> reply;
    std::optional<grpc::Status> status;
    {
      // Everything is copied out under the lock, which is released before the sleep; holding it
      // there would block every other handler and the test's own setters. The shared_ptr keeps the
      // reply alive if SetReply swaps in another meanwhile.
      std::scoped_lock lock(mu);
      if (auto it = delays.find(method); it != delays.end()) delay = it->second;
      if (auto it = replies.find(method); it != replies.end()) reply = it->second;
      if (auto it = statuses.find(method); it != statuses.end()) status = it->second;
      // Looked up after statuses so that a pending failure overrides the SetStatus value. The
      // count drops before the delay, so a call cancelled while waiting still uses one up. With
      // FailNext(m, s, 2), calls one and two get s and the third falls back to the normal answer.
      if (auto it = failures.find(method); it != failures.end() && it->second.second > 0) {
        status = it->second.first;
        --it->second.second;
      }
    }
    if (delay.count() > 0 && !Sleep(delay, ctx)) return {grpc::StatusCode::CANCELLED, "cancelled"};
    if (status && !status->ok()) return *status;
    // The stored reply is known only as a base Message, so it goes through its wire form to fill
    // the concrete Res.
    if (reply) res->ParseFromString(reply->SerializeAsString());
    return grpc::Status::OK;
  }

  StreamScript Script(const std::string& method, const std::string& key) const {
    std::scoped_lock lock(mu);
    // The key joins both parts, for example "Find|db/coll". A miss yields a default script: no
    // chunks, one round, OK at the end.
    if (auto it = streams.find(method + "|" + key); it != streams.end()) return it->second;
    return {};
  }

  // Plays the script of `method`/`key` on `writer`; `fill` puts one chunk into a reply.
  template <typename Res, typename Fill>
  grpc::Status Play(const std::string& method, const std::string& key, grpc::ServerContext* ctx,
                    grpc::ServerWriter<Res>* writer, Fill fill) {
    // A private copy, so SetStream during a long playback does not disturb this stream. Chunks {a,
    // b} with repeat 2 go out as a, b, a, b; a repeat of 0 sends nothing and goes straight to the
    // final status. Delays, statuses and failures set by method name are not consulted here.
    const StreamScript script = Script(method, key);
    Res res;
    for (int64_t round = 0; round < script.repeat; ++round) {
      for (const std::string& chunk : script.chunks) {
        if (script.delay.count() > 0 && !Sleep(script.delay, ctx)) {
          return {grpc::StatusCode::CANCELLED, "cancelled"};
        }
        fill(res, chunk);
        // Write returns false once the stream is broken, so a long or much repeated script stops
        // there instead of running on.
        if (!writer->Write(res)) return {grpc::StatusCode::CANCELLED, "client went away"};
      }
    }
    return script.end;
  }
};

namespace {

using State = FakeServer::State;

// Defines one unary handler. #Method turns the RPC name into the string key, so the names used in
// SetReply, SetStatus and Requests must match the RPC exactly. Recording comes first, so calls
// that are delayed, failed or cancelled still show up in Requests.
#define QUARN_FAKE_UNARY(Method, Req, Res)                                           \
  grpc::Status Method(grpc::ServerContext* ctx, const Req* req, Res* res) override { \
    st_->Record(#Method, *req, ctx);                                                 \
    return st_->Answer(#Method, ctx, res);                                           \
  }

class DBService final : public QuarnDBService::Service {
 public:
  explicit DBService(std::shared_ptr<State> st) : st_(std::move(st)) {}

  QUARN_FAKE_UNARY(Ping, PingReq, PingRes)
  QUARN_FAKE_UNARY(DropDB, DropDBReq, DropRes)
  QUARN_FAKE_UNARY(DropColl, DropCollReq, DropRes)
  QUARN_FAKE_UNARY(DropIdx, DropIdxReq, DropRes)
  QUARN_FAKE_UNARY(Set, SetReq, SetRes)
  QUARN_FAKE_UNARY(Get, GetReq, GetRes)
  QUARN_FAKE_UNARY(Del, DelReq, DelRes)
  QUARN_FAKE_UNARY(DelMany, DelManyReq, DelRes)
  QUARN_FAKE_UNARY(IdxFields, IdxFieldsReq, IdxFieldsRes)
  QUARN_FAKE_UNARY(HasIdx, HasIdxReq, HasIdxRes)
  QUARN_FAKE_UNARY(Reidx, ReidxReq, ReidxRes)
  QUARN_FAKE_UNARY(Atomic, AtomicReq, AtomicRes)
  QUARN_FAKE_UNARY(AtomicWithReturn, AtomicReq, AtomicResWithReturn)
  QUARN_FAKE_UNARY(ListDBs, ListDBsReq, ListDBsRes)
  QUARN_FAKE_UNARY(Shield, ShieldReq, ShieldRes)
  QUARN_FAKE_UNARY(Unshield, UnshieldReq, UnshieldRes)
  QUARN_FAKE_UNARY(Count, CountReq, CountRes)

  grpc::Status SetMany(grpc::ServerContext* ctx,
                       grpc::ServerReaderWriter<SetManyRes, SetManyReq>* stream) override {
    // Read once when the stream opens; a later EchoSetMany affects only streams opened after it.
    std::optional<std::chrono::milliseconds> echo;
    {
      std::scoped_lock lock(st_->mu);
      echo = st_->echoSetMany;
    }
    SetManyReq req;
    SetManyRes res;
    if (echo) {
      while (stream->Read(&req)) {
        st_->Record("SetMany", req, ctx);
        // Assign replaces the identifiers of the previous message, so each answer carries only its
        // own message's texts.
        res.mutable_ids()->Assign(req.objs().begin(), req.objs().end());
        if (!stream->Write(res)) return {grpc::StatusCode::CANCELLED, "client went away"};
        if (echo->count() > 0 && !st_->Sleep(*echo, ctx)) {
          return {grpc::StatusCode::CANCELLED, "cancelled"};
        }
      }
      return grpc::Status::OK;
    }
    std::string key = "/";
    bool first = true;
    // Reads until the client closes its sending side, recording each message as its own request.
    // Only the first message chooses the script key.
    while (stream->Read(&req)) {
      st_->Record("SetMany", req, ctx);
      if (first) key = req.db() + "/" + req.coll();
      first = false;
    }
    const StreamScript script = st_->Script("SetMany", key);
    // An unset script and one with no chunks and an OK end look the same here, and both fall
    // through to Answer.
    if (!script.chunks.empty() || !script.end.ok()) {
      for (const std::string& chunk : script.chunks) {
        res.ParseFromString(chunk);
        if (!stream->Write(res)) return {grpc::StatusCode::CANCELLED, "client went away"};
      }
      return script.end;
    }
    grpc::Status status = st_->Answer("SetMany", ctx, &res);
    // A reply without identifiers is not written, so the client then sees only the final status.
    if (status.ok() && res.ids_size() > 0) stream->Write(res);
    return status;
  }

  grpc::Status GetMany(grpc::ServerContext* ctx, const GetManyReq* req,
                       grpc::ServerWriter<GetManyRes>* writer) override {
    st_->Record("GetMany", *req, ctx);
    return st_->Play("GetMany", req->db() + "/" + req->coll(), ctx, writer,
                     [](GetManyRes& r, const std::string& c) { r.set_objs(c); });
  }

  grpc::Status Find(grpc::ServerContext* ctx, const FindReq* req,
                    grpc::ServerWriter<FindRes>* writer) override {
    st_->Record("Find", *req, ctx);
    return st_->Play("Find", req->db() + "/" + req->coll(), ctx, writer,
                     [](FindRes& r, const std::string& c) { r.set_objs(c); });
  }

  grpc::Status BackupDB(grpc::ServerContext* ctx, const BackupReq* req,
                        grpc::ServerWriter<BackupRes>* writer) override {
    st_->Record("BackupDB", *req, ctx);
    return st_->Play("BackupDB", req->db(), ctx, writer,
                     [](BackupRes& r, const std::string& c) { r.set_bakfile(c); });
  }

  grpc::Status RestoreDB(grpc::ServerContext* ctx, grpc::ServerReader<RestoreReq>* reader,
                         RestoreRes* res) override {
    RestoreReq req;
    while (reader->Read(&req)) st_->Record("RestoreDB", req, ctx);
    return st_->Answer("RestoreDB", ctx, res);
  }

 private:
  std::shared_ptr<State> st_;
};

class NotifyService final : public NotificationService::Service {
 public:
  explicit NotifyService(std::shared_ptr<State> st) : st_(std::move(st)) {}

  QUARN_FAKE_UNARY(Unsubscribe, UnsubscribeReq, UnsubscribeRes)

  // Chunks of the "Subscribe" script (key: db/coll) are serialized Notification messages. With
  // no script the stream stays open until the client cancels or the server stops.
  grpc::Status Subscribe(grpc::ServerContext* ctx, const SubscribeReq* req,
                         grpc::ServerWriter<Notification>* writer) override {
    st_->Record("Subscribe", *req, ctx);
    ++st_->openSubscriptions;
    // Lowers the counter on every way out of the handler, including cancellation and a failed
    // write.
    struct Closed {
      std::atomic<int>& n;
      ~Closed() { --n; }
    } closed{st_->openSubscriptions};
    const std::string key = req->db() + "/" + req->coll();
    const StreamScript script = st_->Script("Subscribe", key);
    // A script with an error end and no chunks does not wait here; it goes to Play, which returns
    // the error at once.
    if (script.chunks.empty() && script.end.ok()) {
      while (!ctx->IsCancelled() && !st_->stopping) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return grpc::Status::OK;
    }
    return st_->Play("Subscribe", key, ctx, writer,
                     [](Notification& n, const std::string& c) { n.ParseFromString(c); });
  }

 private:
  std::shared_ptr<State> st_;
};

#undef QUARN_FAKE_UNARY

}  // namespace

FakeServer::FakeServer(int port, std::optional<ServerTLS> tls)
    : state_(std::make_shared<State>()),
      db_service_(std::make_unique<DBService>(state_)),
      notification_service_(std::make_unique<NotifyService>(state_)) {
  PingRes ping;
  ping.set_srvver("4.10.0");
  ping.set_srvdlver("4.1.0");
  SetReply("Ping", ping);

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (tls) {
    grpc::SslServerCredentialsOptions opts(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    opts.pem_root_certs = tls->clientCA;
    opts.pem_key_cert_pairs.push_back({tls->key, tls->cert});
    creds = grpc::SslServerCredentials(opts);
  }
  grpc::ServerBuilder builder;
  // port_ receives the bound port during BuildAndStart, which matters when `port` is 0. It is
  // meaningful only once the server has started.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &port_);
  builder.RegisterService(db_service_.get());
  builder.RegisterService(notification_service_.get());
  // Yields null when the server cannot start, for instance on an occupied port; started() reports
  // that. The builder keeps raw service pointers, so server_ is declared after the services and is
  // destroyed before them.
  server_ = builder.BuildAndStart();
}

FakeServer::~FakeServer() {
  // Must come before Shutdown: it releases handlers that sleep or hold a subscription open. Calls
  // still running after 200 ms are cancelled, and Wait returns once the handlers are done.
  state_->stopping = true;
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server_->Wait();
  }
}

void FakeServer::SetReply(const std::string& method, const google::protobuf::Message& reply) {
  std::shared_ptr<google::protobuf::Message> copy(reply.New());
  copy->CopyFrom(reply);
  std::scoped_lock lock(state_->mu);
  // Swaps the pointer rather than editing the stored message, since a handler may be serializing
  // the old one outside the lock.
  state_->replies[method] = std::move(copy);
}

void FakeServer::SetStatus(const std::string& method, grpc::Status status) {
  std::scoped_lock lock(state_->mu);
  // An OK status works as a reset, because Answer then goes on to the reply.
  state_->statuses[method] = std::move(status);
}

void FakeServer::FailNext(const std::string& method, grpc::Status status, int times) {
  std::scoped_lock lock(state_->mu);
  // Replaces what is left of an earlier call instead of adding to it: 3 followed by 1 leaves one
  // failure. A `times` of zero or less causes none.
  state_->failures[method] = {std::move(status), times};
}

int FakeServer::OpenSubscriptions() const { return state_->openSubscriptions.load(); }

void FakeServer::SetDelay(const std::string& method, std::chrono::milliseconds delay) {
  std::scoped_lock lock(state_->mu);
  state_->delays[method] = delay;
}

void FakeServer::SetStream(const std::string& method, const std::string& key, StreamScript script) {
  std::scoped_lock lock(state_->mu);
  state_->streams[method + "|" + key] = std::move(script);
}

void FakeServer::EchoSetMany(std::chrono::milliseconds readDelay) {
  std::scoped_lock lock(state_->mu);
  state_->echoSetMany = readDelay;
}

std::vector<Recorded> FakeServer::Requests() const {
  std::scoped_lock lock(state_->mu);
  // The list is copied, but its entries share the recorded messages, which are not changed after
  // recording.
  return state_->requests;
}

std::vector<Recorded> FakeServer::Requests(const std::string& method) const {
  std::vector<Recorded> out;
  // Moving out of `r` is fine because the loop runs over a temporary copy, not the stored list.
  for (Recorded& r : Requests()) {
    if (r.method == method) out.push_back(std::move(r));
  }
  return out;
}

std::string Envelope(const std::string& doc) {
  // `doc` is inserted as it is, without escaping, so it must itself be JSON: {"a":1} ends up as
  // "doc":{"a":1}.
  return R"({"meta":{"ts":"2024-01-02T03:04:05Z"},"doc":)" + doc + "}";
}

std::string ResultText(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ",";
    // The encoding removes quotes and control characters, so the strings need no JSON escaping. An
    // empty list gives "[]".
    out += "\"" + util::Base64Encode(texts[i]) + "\"";
  }
  return out + "]";
}

}  // namespace quarndb::testing
