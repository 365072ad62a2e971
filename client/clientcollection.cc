#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <thread>

#include "client/clientatomic.h"
#include "client/clientfinder.h"
#include "client/internal/clientimpl.h"
#include "client/internal/retry.h"
#include "client/internal/rpc.h"
#include "client/internal/stallwatch.h"
#include "util/jsonstream.h"
#include <quarndb/collection.h>
#include <quarndb/errors.h>
#include <quarndb/util/threadsafety.h>

namespace quarndb::client {

namespace {

using Clock = std::chrono::system_clock;

// The messages of a SetMany call, each encoded once into one buffer that gRPC sends as it is.
// The buffers are reused: when gRPC has sent a message and lets go of its slice, the buffer goes
// back to the pool for a later message. Sending from a few buffers that stay mapped costs the
// kernel far less than gathering each message from the caller's documents scattered over the
// heap (five times less CPU in the measured virtual machine), and the copy into them is cheap.
class SetManyEncoder {
 public:
  SetManyEncoder() : pool_(std::make_shared<Pool>()) {}

  // The message of `fields` (every field but the documents) and `docs`.
  grpc::ByteBuffer Message(const SetManyReq& fields, std::span<const std::string> docs) {
    auto lease = std::make_unique<Lease>(Lease{pool_, pool_->Take()});
    std::string& buf = lease->buf;
    size_t size = fields.ByteSizeLong();
    for (const std::string& d : docs) {
      size += 1 + google::protobuf::io::CodedOutputStream::VarintSize64(d.size()) + d.size();
    }
    buf.reserve(size);
    fields.AppendToString(&buf);
    for (const std::string& d : docs) {
      buf.push_back(kObjsKey);
      for (uint64_t n = d.size();; n >>= 7) {
        if (n < 0x80) {
          buf.push_back(static_cast<char>(n));
          break;
        }
        buf.push_back(static_cast<char>((n & 0x7f) | 0x80));
      }
      buf += d;
    }
    grpc::Slice slice(buf.data(), buf.size(), &Lease::Return, lease.release());
    return grpc::ByteBuffer(&slice, 1);
  }

 private:
  static constexpr char kObjsKey = (8 << 3) | 2;  // field 8 (objs), length-delimited
  static constexpr size_t kKeep = 8;              // free buffers kept for later messages

  // Buffers free for the next message. gRPC may let go of a slice on any of its threads, and
  // after the call has returned: a lease holds the pool alive.
  class Pool {
   public:
    std::string Take() {
      util::MutexLock lock(mu_);
      if (free_.empty()) return {};
      std::string buf = std::move(free_.back());
      free_.pop_back();
      buf.clear();
      return buf;
    }
    void Give(std::string buf) {
      util::MutexLock lock(mu_);
      if (free_.size() < kKeep) free_.push_back(std::move(buf));
    }

   private:
    util::Mutex mu_;
    std::vector<std::string> free_ QUARNDB_GUARDED_BY(mu_);
  };

  // One message's buffer while gRPC holds it.
  struct Lease {
    std::shared_ptr<Pool> pool;
    std::string buf;

    static void Return(void* p) {
      std::unique_ptr<Lease> lease(static_cast<Lease*>(p));
      lease->pool->Give(std::move(lease->buf));
    }
  };

  std::shared_ptr<Pool> pool_;
};

// An encoding failure that WriteOptions::WithExtMeta kept for the write to report.
util::Error OptionsError(const SetOptions& opt) {
  const auto* w = dynamic_cast<const WriteOptions*>(&opt);
  return w != nullptr ? w->Err() : util::Error();
}

// The deadline a ClientContext carries, when it has one.
std::optional<Clock::time_point> DeadlineOf(const grpc::ClientContext& ctx) {
  if (ctx.deadline() == Clock::time_point::max()) return std::nullopt;
  return ctx.deadline();
}

// The collection handle: the client, a copy of its stub, the names and the database handle's
// time-out.
class dbColl final : public Collection {
 public:
  dbColl(std::shared_ptr<internal::clientImpl> client, std::string db, std::string coll,
         std::chrono::nanoseconds timeout)
      : client_(std::move(client)),
        gcli_(client_->gcli()),
        db_(std::move(db)),
        coll_(std::move(coll)),
        timeout_(timeout) {}

  util::Result<int64_t> Count() override {
    CountReq req;
    CountRes res;
    if (util::Error err =
            Unary(&::QuarnDBService::Stub::Count, Named(req), &res, {}, Repeats::kYes)) {
      return err;
    }
    return res.count();
  }

  util::Error Delete(const std::string& id) override {
    DelReq req;
    Named(req).set_docid(id);
    DelRes res;
    // Repeated under the retry policy. A repeat that finds the document gone reports success:
    // the attempt before it, which broke with its connection, may have deleted it.
    return Unary(&::QuarnDBService::Stub::Del, req, &res, {}, Repeats::kGoneIsDone);
  }

  util::Error DeleteMany(std::span<const std::string> ids) override {
    DelManyReq req;
    Named(req).mutable_docids()->Add(ids.begin(), ids.end());
    DelRes res;
    return Unary(&::QuarnDBService::Stub::DelMany, req, &res, {}, Repeats::kYes);
  }
  using Collection::DeleteMany;

  util::Error Drop() override {
    DropCollReq req;
    DropRes res;
    return Unary(&::QuarnDBService::Stub::DropColl, Named(req), &res);
  }

  util::Error DropIndex() override {
    DropIdxReq req;
    DropRes res;
    return Unary(&::QuarnDBService::Stub::DropIdx, Named(req), &res);
  }

  util::Result<bool> EnsureIndexOn(std::span<const std::string> idxFields) override {
    // No names travel as null, not as an empty array.
    util::Result<std::string> fields =
        idxFields.empty()
            ? std::string("null")
            : util::EncodeJSON(std::vector<std::string>(idxFields.begin(), idxFields.end()));
    if (!fields.ok()) return fields.error();
    IdxFieldsReq req;
    Named(req).set_fields(std::move(*fields));
    IdxFieldsRes res;
    if (util::Error err = Unary(&::QuarnDBService::Stub::IdxFields, req, &res)) return err;
    return res.needsreindex();
  }
  using Collection::EnsureIndexOn;

  BuilderPtr<AtomicRuleSet> Atomic(std::string id) override {
    return std::unique_ptr<AtomicRuleSet>(std::make_unique<cliAtomicRuleSet>(
        gcli_, client_->ID(), db_, coll_, timeout_, std::move(id)));
  }

  BuilderPtr<Finder> Find() override {
    auto finder = std::make_unique<cliFinder>(gcli_, client_->ID(), db_, coll_, timeout_,
                                              client_->streamIdleTimeout());
    if (const RetryPolicy* p = client_->retryPolicy()) finder->SetRetryPolicy(*p);
    return std::unique_ptr<Finder>(std::move(finder));
  }

  util::Result<std::shared_ptr<Document>> Get(const std::string& id, Conditions conds) override {
    GetReq req;
    Named(req).set_docid(id);
    if (!conds.empty()) {
      // Absent conditions are dropped; a list of only absent ones still travels, as [].
      std::vector<std::shared_ptr<cond::Condition>> kept;
      for (const auto& c : conds) {
        if (c != nullptr) kept.push_back(c);
      }
      util::Result<std::string> text = cond::ConditionsToJSON(kept);
      if (!text.ok()) return text.error();
      req.set_conds(std::move(*text));
    }
    GetRes res;
    if (util::Error err = Unary(&::QuarnDBService::Stub::Get, req, &res, {}, Repeats::kYes)) {
      return util::StatusCode(err) == util::kNotFound ? ErrNotFound : err;
    }
    return AsDoc(res.obj());
  }
  using Collection::Get;

  util::Result<std::string> GetJSON(const std::string& id, Conditions conds) override {
    util::Result<std::shared_ptr<Document>> doc = Get(id, conds);
    if (!doc.ok()) return doc.error();
    return (*doc)->JSONString();
  }
  using Collection::GetJSON;

  util::Result<std::shared_ptr<Cursor>> GetManyEx(getby::Condition getBy, int64_t skip,
                                                  int64_t limit,
                                                  std::span<const std::string> ids) override {
    if (ids.empty()) return NewErr("no IDs specified");
    GetManyReq req;
    Named(req).set_getby(static_cast<int32_t>(getBy));
    req.set_skip(skip);
    req.set_limit(limit);
    req.mutable_docids()->Add(ids.begin(), ids.end());

    // The reply is gathered whole before it is returned, so the call is repeated (under the
    // retry policy, within the time-out of the first attempt) even after part of it arrived.
    std::shared_ptr<Cursor> cursor = NewCursor();
    util::Result<std::optional<std::string>> reply = internal::RepeatWithinTimeout(
        client_->retryPolicy(), timeout_,
        [&](std::chrono::nanoseconds t) { return GetManyOnce(req, t); });
    if (!reply.ok()) return reply.error();
    if (!reply->has_value()) return cursor;
    const std::string& buffer = **reply;

    util::Result<std::vector<std::string>> envelopes = util::ReadResultStream(buffer);
    if (!envelopes.ok()) return envelopes.error();
    for (const std::string& env : *envelopes) {
      // One at a time, so that of two documents with one identifier the first stays.
      util::Result<std::shared_ptr<Document>> doc = AsDoc(env);
      if (doc.ok()) cursor->AddDocs({*doc});  // an element that is no envelope is skipped
    }
    return cursor;
  }

  util::Result<bool> HasIndex(const std::string& field) override {
    HasIdxReq req;
    Named(req).set_field(field);
    HasIdxRes res;
    if (util::Error err = Unary(&::QuarnDBService::Stub::HasIdx, req, &res, {}, Repeats::kYes)) {
      return err;
    }
    return res.idxexists();
  }

  std::string Name() const override { return coll_; }

  util::Error Reindex(std::chrono::nanoseconds pace) override {
    ReidxReq req;
    Named(req).set_pacing(pace.count());
    ReidxRes res;
    return Unary(&::QuarnDBService::Stub::Reidx, req, &res);
  }

  util::Result<std::string> SetJSON(const SetOptions& opt, const std::string& jsonb) override {
    if (util::Error err = OptionsError(opt)) return err;
    SetReq req;
    req.set_cliid(client_->ID());
    req.set_db(db_);
    req.set_coll(coll_);
    req.set_mode(static_cast<int32_t>(opt.Mode()));
    req.set_ttl(opt.TTL().count());
    req.set_timeout(opt.Timeout().count());
    req.set_extmeta(opt.ExtMeta());
    req.set_obj(jsonb);
    req.set_pooled(opt.IsPooled());
    SetRes res;
    // A store that names its document may be sent again; one the server names may not.
    const bool repeatable = !opt.IsInsert() && internal::NamesItsID(jsonb);
    if (util::Error err = Unary(&::QuarnDBService::Stub::Set, req, &res, opt.Timeout(),
                                repeatable ? Repeats::kYes : Repeats::kNo)) {
      return err;
    }
    return res.id();
  }

  util::Result<std::vector<std::string>> SetManyJSON(const SetOptions& opt,
                                                     std::span<const std::string> jsons) override;

 private:
  // Fills cliId, db and coll of `req`, which every request carries alike.
  template <typename Req>
  Req& Named(Req& req) const {
    req.set_cliid(client_->ID());
    req.set_db(db_);
    req.set_coll(coll_);
    return req;
  }

  // Whether a unary call is sent again under the client's retry policy. kGoneIsDone: yes, and a
  // repeat answered NOT_FOUND counts as success (a delete whose earlier attempt got through).
  enum class Repeats { kNo, kYes, kGoneIsDone };

  // One unary call under the handle's time-out and, when greater than zero, `inner`; repeated
  // as `repeats` says, within the same deadline.
  template <typename Req, typename Res>
  util::Error Unary(grpc::Status (::QuarnDBService::Stub::*method)(grpc::ClientContext*, const Req&,
                                                                   Res*),
                    const Req& req, Res* res, std::chrono::nanoseconds inner = {},
                    Repeats repeats = Repeats::kNo) const {
    std::optional<Clock::time_point> deadline;
    {
      grpc::ClientContext probe;
      internal::ApplyTimeouts(probe, timeout_, inner);
      deadline = DeadlineOf(probe);
    }
    internal::RetryPacer pacer(repeats != Repeats::kNo ? client_->retryPolicy() : nullptr,
                               deadline);
    bool again = false;
    return internal::Repeat(pacer, [&] {
      grpc::ClientContext ctx;
      if (deadline) ctx.set_deadline(*deadline);
      grpc::Status status = ((*gcli_).*method)(&ctx, req, res);
      if (again && repeats == Repeats::kGoneIsDone &&
          status.error_code() == grpc::StatusCode::NOT_FOUND) {
        status = grpc::Status::OK;
      }
      again = true;
      return internal::FromStatus(status);
    });
  }

  util::Result<std::optional<std::string>> GetManyOnce(const GetManyReq& req,
                                                       std::chrono::nanoseconds timeout);

  // One SetMany call whose start (or whole call, without a stall bound) is bounded by `start`.
  util::Result<std::vector<std::string>> SetManyOnce(const SetOptions& opt,
                                                     std::span<const std::string> jsons,
                                                     std::chrono::nanoseconds start);

  const std::shared_ptr<internal::clientImpl> client_;
  const std::shared_ptr<::QuarnDBService::Stub> gcli_;
  const std::string db_;
  const std::string coll_;
  const std::chrono::nanoseconds timeout_;
};

// One GetMany call under `timeout` (the stall bound as the client's): the joined reply text,
// or none when the server refused the call as it opened with NOT_FOUND (no documents).
util::Result<std::optional<std::string>> dbColl::GetManyOnce(const GetManyReq& req,
                                                             std::chrono::nanoseconds timeout) {
  grpc::ClientContext ctx;
  internal::ApplyStreamTimeout(ctx, timeout, client_->streamIdleTimeout());
  internal::StallWatch watch(ctx, client_->streamIdleTimeout(), timeout);
  const std::optional<Clock::time_point> deadline = DeadlineOf(ctx);

  std::unique_ptr<grpc::ClientReader<GetManyRes>> reader = gcli_->GetMany(&ctx, req);
  std::string buffer;
  bool replied = false;
  GetManyRes res;
  for (;;) {
    // Between receives, without waiting: the deadline ends the call even when a reply is
    // already queued.
    if (deadline && Clock::now() >= *deadline) {
      ctx.TryCancel();
      (void)reader->Finish();
      return internal::DeadlineExceeded();
    }
    watch.Arm();
    const bool got = reader->Read(&res);
    watch.Disarm(internal::StallWatch::kRead, got);
    if (!got) break;
    replied = true;
    buffer += res.objs();
  }
  grpc::Status status = reader->Finish();
  if (!status.ok() && watch.Fired()) return watch.Error();
  if (!status.ok()) {
    if (status.error_code() != grpc::StatusCode::NOT_FOUND) return internal::FromStatus(status);
    // NOT_FOUND before any reply refuses the call as it opens: no documents. After a reply
    // the stream itself failed.
    if (!replied) return std::optional<std::string>();
    return ErrNotFound;
  }
  return std::optional<std::string>(std::move(buffer));
}

// Replies are read on a second thread while this one sends. A server may answer each message as
// it arrives; if nobody read those answers until every message was sent, its replies would fill
// the flow-control window, it would stop reading, and both sides would wait for ever once the
// unsent messages and unread replies outgrow the windows. gRPC allows one Write and one Read in
// flight at once on a stream, which is exactly one sender and one reader.
util::Result<std::vector<std::string>> dbColl::SetManyJSON(const SetOptions& opt,
                                                           std::span<const std::string> jsons) {
  if (util::Error err = OptionsError(opt)) return err;
  // The earlier of the two time-outs, as a whole-call deadline or, with a stall bound, as the
  // bound of the start.
  std::chrono::nanoseconds start = timeout_;
  if (start.count() <= 0 || (opt.Timeout().count() > 0 && opt.Timeout() < start)) {
    start = opt.Timeout();
  }
  // The batch may be sent again when sending it twice leaves what sending it once does: every
  // document names itself. Repeats stay within the time-out of the first attempt.
  const bool repeatable =
      !opt.IsInsert() && std::all_of(jsons.begin(), jsons.end(), internal::NamesItsID);
  std::optional<Clock::time_point> deadline;
  if (start.count() > 0) deadline = Clock::now() + start;
  internal::RetryPacer pacer(repeatable ? client_->retryPolicy() : nullptr, deadline);
  bool first = true;
  return internal::Repeat(pacer, [&]() -> util::Result<std::vector<std::string>> {
    if (first || !deadline) {
      first = false;
      return SetManyOnce(opt, jsons, start);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return internal::DeadlineExceeded();
    return SetManyOnce(opt, jsons, left);
  });
}

util::Result<std::vector<std::string>> dbColl::SetManyOnce(const SetOptions& opt,
                                                           std::span<const std::string> jsons,
                                                           std::chrono::nanoseconds start) {
  grpc::ClientContext ctx;
  const std::chrono::nanoseconds idle = client_->streamIdleTimeout();
  internal::ApplyStreamTimeout(ctx, start, idle);
  internal::StallWatch watch(ctx, idle, start);
  const std::optional<Clock::time_point> deadline = DeadlineOf(ctx);
  // The generated stub would copy every document into a message and again into the bytes it
  // sends; this stream takes the messages as SetManyEncoder encoded them.
  static const grpc::internal::RpcMethod kSetMany("/QuarnDBService/SetMany",
                                                  grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, SetManyRes>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, SetManyRes>::Create(
          client_->channel().get(), kSetMany, &ctx));

  std::vector<std::string> ids;  // written by the reader only, read after it is joined
  bool deadlinePassed = false;   // likewise
  std::jthread reader([&] {
    SetManyRes res;
    for (;;) {
      if (deadline && Clock::now() >= *deadline) {
        deadlinePassed = true;
        ctx.TryCancel();  // also ends a Write blocked on flow control
        return;
      }
      watch.Arm(internal::StallWatch::kRead);
      const bool got = stream->Read(&res);
      watch.Disarm(internal::StallWatch::kRead, got);
      if (!got) return;
      for (std::string& id : *res.mutable_ids()) ids.push_back(std::move(id));
    }
  });

  SetManyEncoder encoder;
  const size_t lim = static_cast<size_t>(std::max<int64_t>(client_->ObjStreamChunkSize(), 1));
  for (size_t next = 0; next < jsons.size();) {
    const size_t n = std::min(lim, jsons.size() - next);
    SetManyReq fields;  // the options are read again for every message
    fields.set_cliid(client_->ID());
    fields.set_db(db_);
    fields.set_coll(coll_);
    fields.set_mode(static_cast<int32_t>(opt.Mode()));
    fields.set_ttl(opt.TTL().count());
    fields.set_timeout(opt.Timeout().count());
    fields.set_extmeta(opt.ExtMeta());
    grpc::ByteBuffer req = encoder.Message(fields, jsons.subspan(next, n));
    next += n;
    // A failed send means the stream is broken; the reader and Finish say why, so there is
    // nothing to gain from sending the rest.
    watch.Arm(internal::StallWatch::kWrite);
    const bool sent = stream->Write(req);
    watch.Disarm(internal::StallWatch::kWrite, sent);
    if (!sent) break;
  }
  (void)stream->WritesDone();
  reader.join();

  grpc::Status status = stream->Finish();
  if (deadlinePassed) return internal::DeadlineExceeded();
  if (!status.ok() && watch.Fired()) return watch.Error();
  if (!status.ok()) return internal::FromStatus(status);
  return ids;
}

}  // namespace

namespace internal {

std::shared_ptr<Collection> NewCollection(std::shared_ptr<clientImpl> client, std::string db,
                                          std::string coll, std::chrono::nanoseconds timeout) {
  return std::make_shared<dbColl>(std::move(client), std::move(db), std::move(coll), timeout);
}

}  // namespace internal
}  // namespace quarndb::client
