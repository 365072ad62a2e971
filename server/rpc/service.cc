/*
 * Answers the gRPC calls for documents, backups, shields and subscriptions. A handler checks the
 * names it was given before it touches the store, and the streaming ones also take a slot from the
 * shared StreamLimiter, which they hold until they return. The work itself goes to the store, the
 * shields or the broker reached through c_, and their errors become gRPC statuses in ToStatus.
 * Each handler ends by passing its status through CallLog::Done, which logs the outcome and
 * returns it unchanged.
 */
#include "server/rpc/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "server/archive/backup.h"
#include "server/rpc/query.h"
#include "server/storage/names.h"
#include "util/base64.h"
#include "util/grpccode.h"
#include <quarndb/util/json.h>
#include <quarndb/util/wildcard.h>

namespace quarndb::server {
namespace {

using Clock = std::chrono::steady_clock;

// Selectors of GetMany: how docIds are read.
constexpr int kGetByIds = 0;       // exact identifiers, answered in the order asked
constexpr int kGetByPrefix = 1;    // identifier prefixes
constexpr int kGetByWildcard = 2;  // identifier patterns (* and ?)

// Logs one line for the request when it ends: method, names, outcome, duration.
class CallLog {
 public:
  // The clock starts here, so a handler creates its log before any other work; otherwise the
  // logged duration would leave that work out.
  CallLog(Logger* log, std::string_view method, std::string_view db = {},
          std::string_view coll = {})
      : log_(log), method_(method), db_(db), coll_(coll), start_(Clock::now()) {}

  // Hands the status back so that a handler can end with `return log.Done(...)`; a path that
  // returns without it leaves no log line. NOT_FOUND is an ordinary answer and logs at info level
  // like success, while other failures log as warnings. A Ping line reads like "Ping status=0
  // 0.1ms".
  grpc::Status Done(grpc::Status st) {
    LogLevel level = st.ok() || st.error_code() == grpc::StatusCode::NOT_FOUND ? LogLevel::kInfo
                                                                               : LogLevel::kWarn;
    if (!log_->Enabled(level)) return st;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    std::string line = method_;
    if (!db_.empty()) line += " db=" + QuoteName(db_);
    if (!coll_.empty()) line += " coll=" + QuoteName(coll_);
    // The count starts at -1, so a call that moved nothing still shows n=0, while one that never
    // set a count shows no n at all.
    if (n_ >= 0) line += " n=" + std::to_string(n_);
    line += " status=" + std::to_string(static_cast<int>(st.error_code()));
    char buf[32];
    std::snprintf(buf, sizeof buf, " %.1fms", ms);
    line += buf;
    log_->Log(level, line);
    return st;
  }
  // A null error turns into OK, so the result of a store call can be passed in directly whether it
  // failed or not.
  grpc::Status Done(const util::Error& err) { return Done(ToStatus(err)); }
  // For client streams, whose names are known only once the first message has been read.
  void SetNames(std::string_view db, std::string_view coll) {
    db_ = std::string(db);
    coll_ = std::string(coll);
  }
  // Number of documents or bytes the call moved, shown in the log line.
  void SetCount(int64_t n) { n_ = n; }

 private:
  Logger* log_;
  std::string method_;
  std::string db_, coll_;
  int64_t n_ = -1;
  Clock::time_point start_;
};

grpc::Status Status(grpc::StatusCode code, std::string msg) {
  return grpc::Status(code, std::move(msg));
}

// The time is taken when this runs. SetMany calls it once per message, so the documents of one
// message share a timestamp and those of a later message get a new one.
WriteMeta MetaOf(int64_t ttl, std::string_view ext) {
  return WriteMeta{util::Time::NowUTC(), ttl, ext};
}

// Writes a result text (a JSON array of base64 envelopes, or null) in chunks of kChunkSize.
template <typename Res, typename Writer>
class ResultWriter {
 public:
  explicit ResultWriter(Writer* w) : w_(w) {}

  // The first document opens the array and later ones bring their own comma, so the text is valid
  // once Finish closes it. Base64 has no character that JSON must escape. Nothing is written until
  // a full chunk has gathered; false means the client can no longer be reached and the caller must
  // stop.
  bool Add(const StoredDoc& d) {
    buf_ += count_++ == 0 ? "[\"" : ",\"";
    buf_ += util::Base64Encode(d.envelope);
    buf_ += '"';
    return buf_.size() < kChunkSize || Flush(kChunkSize);
  }
  // Must run once, after the last Add. Without documents no bracket was opened, so the whole text
  // is "null". The minimum of 1 sends the remainder even when it is shorter than a chunk.
  bool Finish() {
    buf_ += count_ == 0 ? "null" : "]";
    return Flush(1);
  }
  int64_t count() const { return count_; }

 private:
  // Sends pieces of at most kChunkSize while at least `min` bytes are left. With two and a half
  // chunks buffered, a minimum of kChunkSize sends two and keeps the half for later documents; a
  // minimum of 1 sends three, the last one short. The sent part is erased once at the end, so the
  // rest is not shifted after every piece.
  bool Flush(size_t min) {
    size_t off = 0;
    while (buf_.size() - off >= min && off < buf_.size()) {
      Res res;
      res.set_objs(buf_.substr(off, kChunkSize));
      off += res.objs().size();
      if (!w_->Write(res)) return false;
    }
    buf_.erase(0, off);
    return true;
  }

  Writer* w_;
  std::string buf_;
  int64_t count_ = 0;
};

// Whether `id` is selected by one of `keys` under selector `by`.
bool Selected(int by, const std::string& id,
              const google::protobuf::RepeatedPtrField<std::string>& keys) {
  // Without keys nothing is selected, whereas an empty prefix selects every document, since every
  // string starts with it.
  for (const std::string& k : keys) {
    if (by == kGetByPrefix ? id.starts_with(k) : util::MatchWildcard(k, id)) return true;
  }
  return false;
}

// Null when the database name `db`, and the collection name `coll` when given, are valid.
util::Error CheckNames(std::string_view db, std::optional<std::string_view> coll = std::nullopt) {
  // The database is checked first, so when both names are bad the error speaks of the database.
  if (util::Error err = CheckName("database", db)) return err;
  return coll ? CheckName("collection", *coll) : util::Error();
}

// Tells a loop over documents when its call has ended (the client cancelled or went away, or
// the deadline passed), so the server stops working for nobody. Looks at the call at most once
// per kEvery, so checking after every document costs one clock read.
class CallWatch {
 public:
  explicit CallWatch(grpc::ServerContext* ctx) : ctx_(ctx) {}

  // Whether the call has ended; `*st` then says how.
  bool Ended(grpc::Status* st) {
    // next_ starts at the clock's epoch, which lets the first check through to the call; later
    // ones within kEvery of the last look return false without asking gRPC.
    const Clock::time_point now = Clock::now();
    if (now < next_) return false;
    next_ = now + kEvery;
    // The deadline comes before the cancellation because gRPC also reports a call past its
    // deadline as cancelled; the other way round, such a call would end in CANCELLED instead of
    // DEADLINE_EXCEEDED. A call without a deadline has one infinitely far ahead and passes this
    // test.
    if (std::chrono::system_clock::now() >= ctx_->deadline()) {
      *st = Status(grpc::StatusCode::DEADLINE_EXCEEDED, "deadline exceeded");
      return true;
    }
    if (ctx_->IsCancelled()) {
      *st = Status(grpc::StatusCode::CANCELLED, "the call was cancelled");
      return true;
    }
    return false;
  }

 private:
  static constexpr std::chrono::milliseconds kEvery{5};
  grpc::ServerContext* ctx_;
  Clock::time_point next_{};
};

}  // namespace

// Only errors that carry a status code keep their meaning for the client; one of another kind
// arrives as INTERNAL with its message, so an error the client should be able to act on needs a
// status.
grpc::Status ToStatus(const util::Error& err) {
  if (!err) return grpc::Status::OK;
  if (err.kind() == util::ErrorKind::kStatus) {
    return grpc::Status(util::ToGrpcCode(util::StatusCode(err)), err.message());
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, err.message());
}

grpc::Status DBService::Ping(grpc::ServerContext*, const PingReq*, PingRes* res) {
  CallLog log(c_.log, "Ping");
  res->set_srvver(std::string(kServerVersion));
  res->set_srvdlver(std::string(kDataLayoutVersion));
  return log.Done(grpc::Status::OK);
}

grpc::Status DBService::DropDB(grpc::ServerContext*, const DropDBReq* req, DropRes*) {
  CallLog log(c_.log, "DropDB", req->db());
  if (util::Error err = CheckNames(req->db())) return log.Done(err);
  return log.Done(c_.store->DropDB(req->db()));
}

grpc::Status DBService::DropColl(grpc::ServerContext*, const DropCollReq* req, DropRes*) {
  CallLog log(c_.log, "DropColl", req->db(), req->coll());
  if (util::Error err = CheckNames(req->db(), req->coll())) return log.Done(err);
  return log.Done(c_.store->DropColl(req->db(), req->coll()));
}

grpc::Status DBService::DropIdx(grpc::ServerContext*, const DropIdxReq* req, DropRes*) {
  CallLog log(c_.log, "DropIdx", req->db(), req->coll());
  if (util::Error err = CheckNames(req->db(), req->coll())) return log.Done(err);
  return log.Done(c_.store->DropIndexes(req->db(), req->coll()));
}

grpc::Status DBService::Set(grpc::ServerContext*, const SetReq* req, SetRes* res) {
  CallLog log(c_.log, "Set", req->db(), req->coll());
  if (util::Error err = CheckNames(req->db(), req->coll())) return log.Done(err);
  // The document is built before the store is touched, so a bad one fails here and stores nothing.
  util::Result<DocPtr> doc = MakeDoc(req->obj(), MetaOf(req->ttl(), req->extmeta()));
  if (!doc.ok()) return log.Done(doc.error());
  util::Result<std::vector<std::string>> ids = c_.store->Put(req->db(), req->coll(), {*doc});
  if (!ids.ok()) return log.Done(ids.error());
  // Put got a single document, so the first identifier is the one it was stored under.
  res->set_id(ids->front());
  return log.Done(grpc::Status::OK);
}

grpc::Status DBService::SetMany(grpc::ServerContext* ctx,
                                grpc::ServerReaderWriter<SetManyRes, SetManyReq>* stream) {
  // Each message is stored as one write when it arrives and answered at once with its
  // identifiers, so the server holds one message at a time however long the stream. A bad
  // document stores nothing of its message and ends the call; earlier messages stay stored.
  CallLog log(c_.log, "SetMany");
  // Taken before the first read, so a client at its limit is refused without its messages being
  // read. The slot lives until the handler returns and so covers the whole stream.
  util::Result<StreamLimiter::Slot> slot = c_.streams->Enter(ClientId(*ctx));
  if (!slot.ok()) return log.Done(slot.error());
  SetManyReq req;
  std::string db, coll;
  bool first = true;
  int64_t stored = 0;
  std::vector<DocPtr> docs;
  while (stream->Read(&req)) {
    // The first message settles the database and collection, and the names are checked just this
    // once. Later messages must repeat both exactly; leaving them empty counts as a different
    // name.
    if (first) {
      db = req.db();
      coll = req.coll();
      log.SetNames(db, coll);
      if (util::Error err = CheckNames(db, coll)) return log.Done(err);
      first = false;
    } else if (req.db() != db || req.coll() != coll) {
      // The failure paths that set the count log what earlier messages stored, since those
      // documents stay.
      log.SetCount(stored);
      return log.Done(Status(grpc::StatusCode::INVALID_ARGUMENT,
                             "every message of a SetMany call must name the same db and coll"));
    }
    // Checked before any document of the message is built, so an oversized message costs no
    // parsing. With a limit of 5, a message of 6 is refused whole rather than cut to 5.
    if (req.objs_size() > c_.options->max_docs_per_message) {
      return log.Done(Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                             "a SetMany message holds " + std::to_string(req.objs_size()) +
                                 " documents; the server takes at most " +
                                 std::to_string(c_.options->max_docs_per_message)));
    }
    WriteMeta meta = MetaOf(req.ttl(), req.extmeta());
    docs.clear();
    docs.reserve(static_cast<size_t>(req.objs_size()));
    // All documents of the message are built before Put sees the first, which is what keeps a bad
    // one from leaving half a message stored.
    for (const std::string& obj : req.objs()) {
      util::Result<DocPtr> doc = MakeDoc(obj, meta);
      if (!doc.ok()) {
        log.SetCount(stored);
        // The number counts from zero over the whole call, not within the message: after 10 stored
        // documents and 3 good ones in this message, the next bad one is reported as document 13.
        return log.Done(Status(grpc::StatusCode::INVALID_ARGUMENT,
                               "document " + std::to_string(stored + std::ssize(docs)) + ": " +
                                   doc.error().message()));
      }
      docs.push_back(std::move(*doc));
    }
    // A message without documents writes nothing and gets no answer, so a client cannot count on
    // one response per message sent.
    if (docs.empty()) continue;
    util::Result<std::vector<std::string>> ids = c_.store->Put(db, coll, docs);
    if (!ids.ok()) {
      log.SetCount(stored);
      return log.Done(ids.error());
    }
    stored += std::ssize(docs);
    // Write can block on a slow client, so the handler lets go of its document references before
    // it.
    docs.clear();
    req.Clear();
    SetManyRes res;
    res.mutable_ids()->Reserve(static_cast<int>(ids->size()));
    for (std::string& id : *ids) res.add_ids(std::move(id));
    // The documents are stored by now; a failed answer does not undo them, and the logged count
    // includes them.
    if (!stream->Write(res)) {
      log.SetCount(stored);
      return log.Done(Status(grpc::StatusCode::CANCELLED, "client went away"));
    }
  }
  log.SetCount(stored);
  return log.Done(grpc::Status::OK);
}

grpc::Status DBService::Get(grpc::ServerContext*, const GetReq* req, GetRes* res) {
  CallLog log(c_.log, "Get", req->db(), req->coll());
  if (util::Error err = CheckNames(req->db(), req->coll())) return log.Done(err);
  // Parsed before the lookup, so malformed conditions are reported even when the document does not
  // exist. Passing true means the document must meet every condition; with no conditions it
  // matches.
  util::Result<Query> q = Query::Parse(req->conds(), true);
  if (!q.ok()) return log.Done(q.error());
  util::Result<DocPtr> doc = c_.store->Get(req->db(), req->coll(), req->docid());
  if (!doc.ok()) return log.Done(doc.error());
  if (!q->Matches((*doc)->doc())) {
    return log.Done(Status(grpc::StatusCode::NOT_FOUND, "document does not meet the conditions"));
  }
  // A single document travels as its raw envelope; the base64 and the JSON array around it belong
  // to the streamed results of ResultWriter.
  res->set_obj((*doc)->envelope);
  return log.Done(grpc::Status::OK);
}

grpc::Status DBService::GetMany(grpc::ServerContext* ctx, const GetManyReq* req,
                                grpc::ServerWriter<GetManyRes>* writer) {
  CallLog log(c_.log, "GetMany", req->db(), req->coll());
  if (util::Error err = CheckNames(req->db(), req->coll())) return log.Done(err);
  util::Result<StreamLimiter::Slot> slot = c_.streams->Enter(ClientId(*ctx));
  if (!slot.ok()) return log.Done(slot.error());
  // The selector is a plain integer on the wire, so any value can arrive. Refusing unknown ones
  // here matters because Selected treats whatever is not a prefix as a wildcard.
  int by = req->getby();
  if (by != kGetByIds && by != kGetByPrefix && by != kGetByWildcard) {
    return log.Done(
        Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown getBy selector " + std::to_string(by)));
  }
  CallWatch watch(ctx);
  grpc::Status ended;
  std::vector<DocPtr> selected;
  if (by == kGetByIds) {
    // The count itself is not used. The loop below passes over identifiers whose Get fails, so an
    // error that concerns the whole collection would look like an empty result without this call.
    if (util::Error err = c_.store->Count(req->db(), req->coll()).error()) return log.Done(err);
    std::set<std::string> seen;
    for (const std::string& id : req->docids()) {
      if (watch.Ended(&ended)) return log.Done(ended);
      // A repeated identifier is answered once, at its first place: b, a, b gives b, a.
      // Identifiers that cannot be read are left out without an error.
      if (!seen.insert(id).second) continue;
      util::Result<DocPtr> d = c_.store->Get(req->db(), req->coll(), id);
      if (d.ok()) selected.push_back(std::move(*d));
    }
  } else {
    // Prefixes and patterns are tested against every document of the collection, so the cost
    // follows the size of the collection and not the number of matches.
    util::Result<std::vector<DocPtr>> all = c_.store->Scan(req->db(), req->coll());
    if (!all.ok()) return log.Done(all.error());
    for (DocPtr& d : *all) {
      if (watch.Ended(&ended)) return log.Done(ended);
      if (Selected(by, d->id, req->docids())) selected.push_back(std::move(d));
    }
  }
  // A negative skip counts as 0, and a limit of 0 or less means no limit. Both apply to the
  // documents found, not to the identifiers asked for.
  int64_t skip = std::max<int64_t>(req->skip(), 0);
  int64_t limit = req->limit() > 0 ? req->limit() : INT64_MAX;
  ResultWriter<GetManyRes, grpc::ServerWriter<GetManyRes>> out(writer);
  // The skip is capped at the number of documents: skipping 10 of 4 starts at 4, the loop does not
  // run and the answer is "null". With a skip of 1 and a limit of 2, those at positions 1 and 2
  // are sent.
  for (size_t i =
           static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(selected.size())));
       i < selected.size() && out.count() < limit; ++i) {
    // Leaving here skips Finish, so the array stays unclosed; the status tells the client that the
    // chunks it already has are not a whole result.
    if (watch.Ended(&ended)) return log.Done(ended);
    if (!out.Add(*selected[i]))
      return log.Done(Status(grpc::StatusCode::CANCELLED, "client went away"));
  }
  log.SetCount(out.count());
  // Here an empty result is a success with the text "null", unlike in Find, which answers
  // NOT_FOUND.
  if (!out.Finish()) return log.Done(Status(grpc::StatusCode::CANCELLED, "client went away"));
  return log.Done(grpc::Status::OK);
}

grpc::Status DBService::Del(grpc::ServerContext*, const DelReq* req, DelRes*) {
  CallLog log(c_.log, "Del", req->db(), req->coll());
  if (util::Error err = CheckNames(req->db(), req->coll())) return log.Done(err);
  return log.Done(c_.store->Delete(req->db(), req->coll(), req->docid()));
}

grpc::Status DBService::DelMany(grpc::ServerContext*, const DelManyReq* req, DelRes*) {
  CallLog log(c_.log, "DelMany", req->db(), req->coll());
  if (util::Error err = CheckNames(req->db(), req->coll())) return log.Done(err);
  // This is the number of identifiers in the request, repeated ones included, and not how many
  // documents were deleted.
  log.SetCount(req->docids_size());
  return log.Done(
      c_.store->DeleteMany(req->db(), req->coll(), {req->docids().begin(), req->docids().end()}));
}

grpc::Status DBService::Find(grpc::ServerContext* ctx, const FindReq* req,
                             grpc::ServerWriter<FindRes>* writer) {
  CallLog log(c_.log, "Find", req->db(), req->coll());
  if (util::Error err = CheckNames(req->db(), req->coll())) return log.Done(err);
  util::Result<StreamLimiter::Slot> slot = c_.streams->Enter(ClientId(*ctx));
  if (!slot.ok()) return log.Done(slot.error());
  // With `all` unset, a document qualifies as soon as it meets one of the conditions.
  util::Result<Query> q = Query::Parse(req->conds(), req->all());
  if (!q.ok()) return log.Done(q.error());
  util::Result<std::vector<DocPtr>> docs = c_.store->Scan(req->db(), req->coll());
  if (!docs.ok()) return log.Done(docs.error());
  // As in GetMany, a negative skip counts as 0, and a limit of 0 or less means no limit.
  int64_t skip = std::max<int64_t>(req->o(), 0);
  int64_t limit = req->l() > 0 ? req->l() : INT64_MAX;
  ResultWriter<FindRes, grpc::ServerWriter<FindRes>> out(writer);
  CallWatch watch(ctx);
  grpc::Status ended;
  for (const DocPtr& d : *docs) {
    // Tested before the match, so the loop stops at the limit instead of evaluating the conditions
    // on documents that would not be sent.
    if (out.count() >= limit) break;
    if (watch.Ended(&ended)) return log.Done(ended);
    if (!q->Matches(d->doc())) continue;
    // The skip uses up matching documents only. With a skip of 2, a limit of 3 and six matches,
    // the third, fourth and fifth are sent.
    if (skip > 0) {
      --skip;
      continue;
    }
    if (!out.Add(*d)) return log.Done(Status(grpc::StatusCode::CANCELLED, "client went away"));
  }
  log.SetCount(out.count());
  // Nothing has been written when the count is zero, so the call can still end in a bare
  // NOT_FOUND. This also happens when there were matches but the skip passed over all of them.
  if (out.count() == 0) {
    return log.Done(Status(grpc::StatusCode::NOT_FOUND, "no document matches"));
  }
  if (!out.Finish()) return log.Done(Status(grpc::StatusCode::CANCELLED, "client went away"));
  return log.Done(grpc::Status::OK);
}

grpc::Status DBService::IdxFields(grpc::ServerContext*, const IdxFieldsReq* req,
                                  IdxFieldsRes* res) {
  CallLog log(c_.log, "IdxFields", req->db(), req->coll());
  if (util::Error err = CheckNames(req->db(), req->coll())) return log.Done(err);
  // Read through the toolkit's checks like every JSON the server takes, and never as a tree: a
  // list of names nests one level, so anything deeper is refused before it costs memory.
  const std::string_view text =
      req->fields().empty() ? std::string_view("null") : std::string_view(req->fields());
  std::vector<std::string> fields;
  util::JSONCheck check = util::JSONCheck::Strict();
  check.max_depth = 1;
  bool ok = !util::JSONValidate(text, check);
  // The first character after white space tells the kind of value, because validation has already
  // run: valid JSON that starts with 'n' can only be null. For invalid text `ok` is already false,
  // whatever the character is.
  const size_t first = text.find_first_not_of(" \t\r\n");
  const char top = first == std::string_view::npos ? '\0' : text[first];
  if (ok && top == '[') {
    // A callback that returns true stops the walk and makes JSONAnyElement return true, here
    // meaning that an element is not a string. For ["a", 1] the walk stops at 1 with "a" already
    // collected, but `ok` is false and the call is refused before the list is used.
    ok = !util::JSONAnyElement(text, [&](const util::PathResult& f) {
      if (f.kind != util::JSONKind::kString) return true;
      fields.push_back(f.str);
      return false;
    });
  } else {
    ok = ok && top == 'n';  // otherwise only null, which declares nothing
  }
  if (!ok) {
    return log.Done(Status(grpc::StatusCode::INVALID_ARGUMENT,
                           "fields must be a JSON array of field names, or null"));
  }
  // Runs for null too, with an empty list, so the store still gets to report an error about the
  // collection.
  util::Result<bool> needs = c_.store->AddIndexes(req->db(), req->coll(), fields);
  if (!needs.ok()) return log.Done(needs.error());
  res->set_needsreindex(*needs);
  return log.Done(grpc::Status::OK);
}

grpc::Status DBService::HasIdx(grpc::ServerContext*, const HasIdxReq* req, HasIdxRes* res) {
  CallLog log(c_.log, "HasIdx", req->db(), req->coll());
  if (util::Error err = CheckNames(req->db(), req->coll())) return log.Done(err);
  util::Result<bool> has = c_.store->HasIndex(req->db(), req->coll(), req->field());
  if (!has.ok()) return log.Done(has.error());
  res->set_idxexists(*has);
  return log.Done(grpc::Status::OK);
}

grpc::Status DBService::Reidx(grpc::ServerContext*, const ReidxReq* req, ReidxRes*) {
  // Queries scan the collection, so a declared index needs no building.
  CallLog log(c_.log, "Reidx", req->db(), req->coll());
  if (util::Error err = CheckNames(req->db(), req->coll())) return log.Done(err);
  // What is left to do is to let the store report an error about the collection, so that a call
  // naming a bad one does not appear to succeed.
  return log.Done(c_.store->CheckColl(req->db(), req->coll()));
}

grpc::Status DBService::Atomic(grpc::ServerContext* ctx, const AtomicReq* req, AtomicRes*) {
  CallLog log(c_.log, "Atomic", req->db(), req->coll());
  if (util::Error err = CheckNames(req->db(), req->coll())) return log.Done(err);
  // Shares ApplyAtomic with AtomicWithReturn; the resulting document is dropped here and just the
  // error counts.
  return log.Done(ApplyAtomic(ctx, *req).error());
}

grpc::Status DBService::AtomicWithReturn(grpc::ServerContext* ctx, const AtomicReq* req,
                                         AtomicResWithReturn* res) {
  CallLog log(c_.log, "AtomicWithReturn", req->db(), req->coll());
  if (util::Error err = CheckNames(req->db(), req->coll())) return log.Done(err);
  util::Result<DocPtr> d = ApplyAtomic(ctx, *req);
  if (!d.ok()) return log.Done(d.error());
  res->set_obj((*d)->envelope);
  return log.Done(grpc::Status::OK);
}

grpc::Status DBService::ListDBs(grpc::ServerContext*, const ListDBsReq*, ListDBsRes* res) {
  CallLog log(c_.log, "ListDBs");
  for (std::string& db : c_.store->ListDBs()) res->add_dbs(std::move(db));
  return log.Done(grpc::Status::OK);
}

grpc::Status DBService::BackupDB(grpc::ServerContext* ctx, const BackupReq* req,
                                 grpc::ServerWriter<BackupRes>* writer) {
  CallLog log(c_.log, "BackupDB", req->db());
  if (util::Error err = CheckNames(req->db())) return log.Done(err);
  for (const std::string& c : req->colls()) {
    if (util::Error err = CheckName("collection", c)) return log.Done(err);
  }
  util::Result<StreamLimiter::Slot> slot = c_.streams->Enter(ClientId(*ctx));
  if (!slot.ok()) return log.Done(slot.error());
  util::Result<std::vector<std::string>> names = c_.store->CollNames(req->db());
  if (!names.ok()) return log.Done(names.error());
  std::vector<std::string> wanted;  // empty: every collection
  // Every collection asked for must exist, or the call fails before anything is sent. Repeated
  // names are dropped so that a collection is not put in the archive twice: a, b, a becomes a, b.
  // Without names the list stays empty, which makes ScanColls take them all.
  if (req->colls_size() > 0) {
    std::set<std::string> have(names->begin(), names->end());
    std::set<std::string> asked;
    for (const std::string& c : req->colls()) {
      if (!have.count(c)) {
        return log.Done(Status(grpc::StatusCode::NOT_FOUND,
                               "collection " + c + " not found in database " + req->db()));
      }
      if (asked.insert(c).second) wanted.push_back(c);
    }
  }
  // The documents of every collection at one moment; the archive is then made from them while
  // it is sent. Writes that land meanwhile replace documents in the store, not in this
  // snapshot, so the backup shows the database as it was when the call began (documents that
  // expire in between included). The snapshot holds references, not copies; documents replaced
  // or deleted meanwhile stay in memory until the call ends.
  util::Result<std::vector<CollDocs>> colls = c_.store->ScanColls(req->db(), wanted);
  if (!colls.ok()) return log.Done(colls.error());
  int64_t total = 0;
  bool gone = false;
  int threads = c_.options->backup_threads;
  // A setting of 0 or less picks the number from the machine, between 1 and 4.
  // hardware_concurrency may return 0 when it does not know, which the clamp turns into 1; a
  // machine with 16 hardware threads gets 4.
  if (threads <= 0)
    threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  util::Error err = WriteArchive(
      *colls, {.level = c_.options->backup_level, .chunk_size = kChunkSize, .threads = threads},
      [&](std::string_view piece) -> util::Error {
        BackupRes res;
        res.set_bakfile(piece.data(), piece.size());
        if (!writer->Write(res)) {
          // The flag tells a lost client from a failure in making the archive. The error returned
          // to WriteArchive carries no status code of its own, so without the flag the call would
          // not end in CANCELLED.
          gone = true;
          return util::Error::New("client went away");
        }
        total += static_cast<int64_t>(piece.size());
        return {};
      });
  log.SetCount(total);
  if (gone) return log.Done(Status(grpc::StatusCode::CANCELLED, "client went away"));
  return log.Done(err);
}

grpc::Status DBService::RestoreDB(grpc::ServerContext* ctx, grpc::ServerReader<RestoreReq>* reader,
                                  RestoreRes*) {
  CallLog log(c_.log, "RestoreDB");
  util::Result<StreamLimiter::Slot> slot = c_.streams->Enter(ClientId(*ctx));
  if (!slot.ok()) return log.Done(slot.error());
  // The upload goes to a file first and is read once it is complete, so the handler does not hold
  // the whole archive in memory while it arrives.
  util::Result<TempFile> tmp = TempFile::Create(c_.options->tmp_dir);
  if (!tmp.ok()) return log.Done(tmp.error());
  RestoreReq req;
  std::string db;
  std::vector<std::string> colls;
  bool first = true;
  int64_t total = 0;
  while (reader->Read(&req)) {
    // The database and the list of collections are taken from the first message. Later messages
    // must repeat the database name, but their collection lists are not looked at.
    if (first) {
      db = req.db();
      colls.assign(req.colls().begin(), req.colls().end());
      log.SetNames(db, "");
      if (util::Error err = CheckNames(db)) return log.Done(err);
      for (const std::string& c : colls) {
        if (util::Error err = CheckName("collection", c)) return log.Done(err);
      }
      first = false;
    } else if (req.db() != db) {
      return log.Done(Status(grpc::StatusCode::INVALID_ARGUMENT,
                             "every message of a RestoreDB call must name the same db"));
    }
    // Added up before the piece is appended, so the file does not grow past the limit. An upload
    // of exactly the limit is accepted.
    total += static_cast<int64_t>(req.bakfile().size());
    if (total > c_.options->max_restore_bytes) {
      return log.Done(Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                             "restore upload is larger than the server's limit of " +
                                 std::to_string(c_.options->max_restore_bytes) + " bytes"));
    }
    if (util::Error err = tmp->Append(req.bakfile())) return log.Done(err);
  }
  log.SetCount(total);
  // When the client sends no message the loop body does not run and the name is still empty;
  // without this test the restore would go on with an empty file and no database.
  if (db.empty()) {
    return log.Done(Status(grpc::StatusCode::INVALID_ARGUMENT,
                           "restore names no database (db is empty or nothing was sent)"));
  }
  // These two limits govern reading the archive and are separate from the one on the size of the
  // upload above.
  util::Result<std::vector<CollDocs>> archive =
      ReadArchive(tmp->path(), colls,
                  {.max_bytes = static_cast<uint64_t>(c_.options->max_archive_bytes),
                   .max_line = static_cast<size_t>(c_.options->max_line_bytes)});
  if (!archive.ok()) return log.Done(archive.error());
  // Reached only after the archive was read without error, so a damaged or oversized upload fails
  // before the store is asked to change anything.
  return log.Done(c_.store->ReplaceColls(db, *archive));
}

grpc::Status DBService::Shield(grpc::ServerContext* ctx, const ShieldReq* req, ShieldRes* res) {
  CallLog log(c_.log, "Shield", req->db());
  if (util::Error err = CheckNames(req->db())) return log.Done(err);
  // A lock name is a collection name or a collection name, "_" and a document identifier,
  // so it is checked as a lock name, not as a collection name.
  for (const auto* names : {&req->exclusive(), &req->shared()}) {
    for (const std::string& n : *names) {
      if (util::Error err = CheckLockName(n)) return log.Done(err);
    }
  }
  // A wait for locks held by another shield ends in ABORTED, at the server's own limit or
  // before the caller's deadline: by half the time left, at most a second, so that the answer
  // reaches the caller in time and it can tell a held lock from a slow network
  // (DEADLINE_EXCEEDED).
  const Clock::time_point now = Clock::now();
  Clock::time_point deadline = now + std::chrono::milliseconds(c_.options->shield_wait_ms);
  // The caller's deadline is on the system clock and the wait runs on the steady one, so the two
  // cannot be compared directly; the time left is what carries over.
  const auto remaining = std::chrono::duration_cast<Clock::duration>(
      ctx->deadline() - std::chrono::system_clock::now());
  // With a server limit of 10 s and 4 s left to the caller, the margin is 1 s and the wait lasts
  // at most 3 s; with 1 s left, both are half a second. When the caller's deadline has already
  // passed, the time left is negative and the computed deadline lies in the past. A caller without
  // a deadline leaves the server's limit in force.
  if (remaining < deadline - now) {
    const Clock::duration margin =
        std::min<Clock::duration>(remaining / 2, std::chrono::seconds(1));
    deadline = now + remaining - margin;
  }
  // The callback lets the wait find out that the caller has gone, which the deadline alone would
  // not show.
  util::Result<std::string> id = c_.shields->Acquire(
      req->cliid(), req->db(), {req->exclusive().begin(), req->exclusive().end()},
      {req->shared().begin(), req->shared().end()}, deadline, /*deadline_is_limit=*/true,
      [ctx] { return ctx->IsCancelled(); });
  if (!id.ok()) return log.Done(id.error());
  // A call that ended while its locks were being granted would leave them held by nobody.
  if (ctx->IsCancelled()) {
    (void)c_.shields->Release(req->cliid(), *id);
    return log.Done(util::Error::Status(util::kCancelled, "shield request ended"));
  }
  // The caller needs this identifier, together with the same cliid, to give the locks back through
  // Unshield.
  res->set_shieldid(*id);
  return log.Done(grpc::Status::OK);
}

grpc::Status DBService::Unshield(grpc::ServerContext*, const UnshieldReq* req, UnshieldRes*) {
  CallLog log(c_.log, "Unshield");
  return log.Done(c_.shields->Release(req->cliid(), req->shieldid()));
}

grpc::Status DBService::Count(grpc::ServerContext* ctx, const CountReq* req, CountRes* res) {
  CallLog log(c_.log, "Count", req->db(), req->coll());
  if (util::Error err = CheckNames(req->db(), req->coll())) return log.Done(err);
  // The store keeps the count, so there is no loop to stop; a call that has already ended is
  // not answered.
  grpc::Status ended;
  // A fresh watch has not looked at the call yet, so this single check is not held back by the
  // interval.
  if (CallWatch(ctx).Ended(&ended)) return log.Done(ended);
  util::Result<int64_t> n = c_.store->Count(req->db(), req->coll());
  if (!n.ok()) return log.Done(n.error());
  res->set_count(*n);
  return log.Done(grpc::Status::OK);
}

// Occupies its handler for as long as the stream is open: it attaches to the broker, forwards what
// Next returns, and detaches with whatever could not be written.
grpc::Status PubSubService::Subscribe(grpc::ServerContext* ctx, const SubscribeReq* req,
                                      grpc::ServerWriter<::Notification>* writer) {
  CallLog log(c_.log, "Subscribe", req->db(), req->coll());
  // An empty name subscribes to every database or collection.
  if (!req->db().empty()) {
    if (util::Error err = CheckName("database", req->db())) return log.Done(err);
  }
  if (!req->coll().empty()) {
    if (util::Error err = CheckName("collection", req->coll())) return log.Done(err);
  }
  util::Result<StreamLimiter::Slot> slot = c_.streams->Enter(ClientId(*ctx));
  if (!slot.ok()) return log.Done(slot.error());
  // A subid that already exists gets its subscription back together with the waiting
  // notifications, and a stream still open on it ends as replaced. The slot above bounds open
  // streams, while the broker applies its own limits to subscriptions, including those without a
  // stream.
  util::Result<Broker::Attachment> attached =
      c_.broker->Attach(req->subid(), req->db(), req->coll(), req->event(), ClientId(*ctx));
  if (!attached.ok()) return log.Done(attached.error());
  // From here on the loop must be left with break, not return, so that Detach runs. An attached
  // subscription does not expire, so one left attached would stay and keep collecting
  // notifications.
  const Broker::Attachment& att = *attached;
  grpc::Status st = grpc::Status::OK;
  int64_t sent = 0;
  std::vector<ChangeEvent> unsent;
  for (;;) {
    Broker::End end = Broker::End::kOpen;
    // The wait of 200 ms bounds how long an idle stream takes to look at the call again and notice
    // that it was cancelled. The gen value identifies this attachment, so a stream that was
    // replaced takes none of the newer one's notifications.
    std::vector<ChangeEvent> events = att.sub->Next(att.gen, std::chrono::milliseconds(200), end);
    for (size_t i = 0; i < events.size(); ++i) {
      const ChangeEvent& e = events[i];
      ::Notification n;
      n.set_subid(req->subid());
      n.set_db(e.db);
      n.set_coll(e.coll);
      n.set_docid(e.id);
      n.set_op(e.op);
      // If writing fails at index 2 of five events, two have been sent and the other three are
      // moved to `unsent`, starting with the failed one, in their old order.
      if (!writer->Write(n)) {
        // Kept for the next stream of this subscription.
        unsent.assign(std::make_move_iterator(events.begin() + static_cast<ptrdiff_t>(i)),
                      std::make_move_iterator(events.end()));
        break;
      }
      ++sent;
    }
    // A lost subscriber is handled before `end`, so such a call reports CANCELLED even if the
    // subscription ended in the same round.
    if (!unsent.empty() || ctx->IsCancelled()) {
      st = Status(grpc::StatusCode::CANCELLED, "subscriber went away");
      break;
    }
    // Looked at after the events were written, so notifications that came along with the end still
    // go out. An unsubscribed stream matches none of these cases and keeps OK, since that end was
    // asked for.
    if (end == Broker::End::kReplaced) {
      st = Status(grpc::StatusCode::ABORTED, "replaced by a newer stream with this subId");
    } else if (end == Broker::End::kShutdown) {
      st = Status(grpc::StatusCode::UNAVAILABLE, "server is stopping");
    } else if (end == Broker::End::kOverflow) {
      st = Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                  "subscription ended: its undelivered notifications passed the server's limit");
    }
    if (end != Broker::End::kOpen) break;
  }
  // While this stream is the current one, the unsent notifications return to the front of the
  // queue for the next stream, and the grace period starts. If a newer stream has taken over, the
  // broker drops them with a warning, as they could no longer be delivered in order.
  c_.broker->Detach(att, std::move(unsent));
  log.SetCount(sent);
  return log.Done(st);
}

grpc::Status PubSubService::Unsubscribe(grpc::ServerContext*, const UnsubscribeReq* req,
                                        UnsubscribeRes*) {
  CallLog log(c_.log, "Unsubscribe");
  // Removes the subscription and its backlog at once. A stream still open on it learns of this
  // from its next call to Next and ends with OK. A second call with the same subid finds nothing
  // and gets NOT_FOUND.
  if (!c_.broker->Unsubscribe(req->subid())) {
    return log.Done(Status(grpc::StatusCode::NOT_FOUND, "no open subscription with this subId"));
  }
  return log.Done(grpc::Status::OK);
}

}  // namespace quarndb::server
