/*
 * Builds a query from chained settings, sends it as a server-streaming call and turns the answer
 * into a cursor. Run encodes the conditions, has Receive join the streamed pieces into one text,
 * splits that text into envelopes and makes a document of each. Receive starts with a new context
 * and an empty buffer, so the retry helper can call it again with the same request. Settings stay
 * in the object between runs, and added conditions accumulate.
 */
#include "client/clientfinder.h"

#include "client/internal/retry.h"
#include "client/internal/rpc.h"
#include "client/internal/stallwatch.h"
#include "util/jsonstream.h"
#include <quarndb/client/errors.h>
#include <quarndb/errors.h>

namespace quarndb::client {

cliFinder::cliFinder(std::shared_ptr<::QuarnDBService::Stub> gcli, std::string cliId,
                     std::string db, std::string coll, std::chrono::nanoseconds timeout,
                     std::chrono::nanoseconds streamIdleTimeout)
    : gcli_(std::move(gcli)),
      cliId_(std::move(cliId)),
      db_(std::move(db)),
      coll_(std::move(coll)),
      timeout_(timeout),
      idle_(streamIdleTimeout) {}

cliFinder& cliFinder::AddConditions(std::span<const std::shared_ptr<cond::Condition>> conds) {
  conds_.insert(conds_.end(), conds.begin(), conds.end());
  return *this;
}

cliFinder& cliFinder::AddCondition(std::shared_ptr<cond::Condition> c) {
  conds_.push_back(std::move(c));
  return *this;
}

// Run sends the value without a range check, and zero when this was not called.
cliFinder& cliFinder::Limit(int64_t l) {
  l_ = l;
  return *this;
}

cliFinder& cliFinder::MatchAll() {
  all_ = true;
  return *this;
}

cliFinder& cliFinder::MatchAny() {
  all_ = false;
  return *this;
}

cliFinder& cliFinder::Scan() {
  scan_ = true;
  return *this;
}

cliFinder& cliFinder::Skip(int64_t o) {
  o_ = o;
  return *this;
}

cliFinder& cliFinder::SortBy(std::string sortyBy, SortOrder ord) {
  sortyBy_ = std::move(sortyBy);
  sortDir_ = ord;
  return *this;
}

// Replaces the time-out given to the constructor; Run reads it when it starts.
cliFinder& cliFinder::Timeout(std::chrono::nanoseconds d) {
  timeout_ = d;
  return *this;
}

cliFinder& cliFinder::WithConditionValues(std::string field, std::string_view op,
                                          std::span<const util::Value> vals) {
  conds_.push_back(cond::CondFromValues(std::move(field), cond::Operator(op), vals));
  return *this;
}

namespace {

// The conditions as the request carries them: null without conditions, else a JSON array.
util::Result<std::string> EncodeConditions(
    const std::vector<std::shared_ptr<cond::Condition>>& conds) {
  if (conds.empty()) return std::string("null");
  for (size_t i = 0; i < conds.size(); ++i) {
    // Null entries pass this check and are left to ConditionsToJSON; only a non-null condition of
    // another type is refused. The index in the error counts from zero, so a foreign condition
    // added second is reported as 1.
    if (conds[i] && dynamic_cast<const cond::ConditionObj*>(conds[i].get()) == nullptr) {
      return WrapErr({}, "condition %s of the finder is not a ConditionObj and cannot be sent",
                     {std::to_string(i)});
    }
  }
  return cond::ConditionsToJSON(conds);
}

// NOT_FOUND means "no document" to a reader; every other error passes unchanged.
util::Error ReadError(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) return ErrNotFound;
  return internal::FromStatus(status);
}

}  // namespace

util::Result<std::shared_ptr<Cursor>> cliFinder::Run() const {
  util::Result<std::string> conds = EncodeConditions(conds_);
  if (!conds.ok()) return conds.error();

  FindReq req;
  req.set_cliid(cliId_);
  req.set_db(db_);
  req.set_coll(coll_);
  req.set_o(o_);
  req.set_l(l_);
  req.set_all(all_);
  req.set_conds(std::move(*conds));

  // Repeats stay within the time-out of the first attempt.
  util::Result<std::string> buffer =
      internal::RepeatWithinTimeout(retry_ ? &*retry_ : nullptr, timeout_,
                                    [&](std::chrono::nanoseconds t) { return Receive(req, t); });
  if (!buffer.ok()) return buffer.error();

  // Splitting waits until the pieces are joined, so an envelope that spans two messages is still
  // read whole.
  util::Result<std::vector<std::string>> envelopes = util::ReadResultStream(*buffer);
  if (!envelopes.ok()) return envelopes.error();
  std::vector<std::shared_ptr<Document>> docs;
  docs.reserve(envelopes->size());
  for (std::string& env : *envelopes) {
    // Each document keeps its decoded envelope: the document text is not copied again.
    util::Result<std::shared_ptr<Document>> doc = AsDocOwning(std::move(env));
    if (doc.ok()) docs.push_back(std::move(*doc));  // an element that is no envelope is skipped
  }
  std::shared_ptr<Cursor> cursor = NewCursorFromDocsUnsafe(std::move(docs));
  // A successful reply that yields no documents gives the same error as a NOT_FOUND status, so a
  // returned cursor holds at least one document.
  if (cursor->Count() == 0) return ErrNotFound;
  // The sort settings are not put in the request: ordering is applied here to the documents
  // received, and has no influence on which ones the server picks.
  cursor->SortBy(sortyBy_, sortDir_);
  return cursor;
}

cliFinder& cliFinder::SetRetryPolicy(std::optional<RetryPolicy> policy) {
  // An empty policy replaces an earlier one too; Run then hands the retry helper a null pointer.
  retry_ = policy;
  return *this;
}

util::Result<std::string> cliFinder::Receive(const FindReq& req,
                                             std::chrono::nanoseconds timeout) const {
  // A ClientContext serves a single call, so each attempt needs its own.
  grpc::ClientContext ctx;
  internal::ApplyStreamTimeout(ctx, timeout, idle_);
  // Declared after ctx, so it is destroyed before the context it was given.
  internal::StallWatch watch(ctx, idle_, timeout);
  // Without a stall bound the time-out covers the whole reply.
  const bool hasDeadline = timeout.count() > 0 && !watch.enabled();
  const auto deadline = ctx.deadline();

  std::unique_ptr<grpc::ClientReader<FindRes>> reader = gcli_->Find(&ctx, req);
  std::string buffer;
  FindRes res;
  for (;;) {
    // Between receives, without waiting: the call's own deadline ends the query even when a
    // reply is already queued.
    if (hasDeadline && std::chrono::system_clock::now() >= deadline) {
      // Cancelling first lets Finish return without the rest of the reply being read; its status
      // is dropped in favour of the deadline error.
      ctx.TryCancel();
      (void)reader->Finish();
      return internal::DeadlineExceeded();
    }
    watch.Arm();
    const bool got = reader->Read(&res);
    watch.Disarm(internal::StallWatch::kRead, got);
    // False means that no further message will come, whether the stream ended normally or broke;
    // the status from Finish tells which.
    if (!got) break;
    buffer += res.objs();
  }
  grpc::Status status = reader->Finish();
  // An OK status wins over a watch that fired, since the reply is then complete. Otherwise the
  // watch's own error is returned in place of the call's status.
  if (!status.ok() && watch.Fired()) return watch.Error();
  // Pieces already gathered are discarded with the failed call, so a partial reply does not reach
  // Run.
  if (!status.ok()) return ReadError(status);
  return buffer;
}

}  // namespace quarndb::client
