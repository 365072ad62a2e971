// Atomic updates: a rule set applied to one stored document in one write.
#include <chrono>
#include <optional>
#include <string_view>

#include "quarndb/atomicapply.h"
#include "server/rpc/service.h"
#include <quarndb/atomicrule.h>
#include <quarndb/util/json.h>

namespace quarndb::server {

util::Result<DocPtr> DBService::ApplyAtomic(grpc::ServerContext* ctx, const AtomicReq& req) {
  // Rules are decoded as sent: a text that looks like a time stays a text, so ModSet writes
  // exactly what the client gave. An empty rules field is no rules. The rules are counted
  // before they are decoded, so a request of too many costs no more than reading its text.
  std::vector<std::shared_ptr<atomicRule>> rules;
  if (!req.rules().empty()) {
    const int64_t max = c_.options->max_atomic_rules;
    int64_t count = 0;
    if (util::JSONAnyElement(req.rules(), [&](const util::PathResult&) { return ++count > max; })) {
      return util::Error::Status(util::kResourceExhausted, "an atomic request holds more than " +
                                                               std::to_string(max) +
                                                               " rules (the server's limit)");
    }
    util::Result<std::vector<std::shared_ptr<atomicRule>>> decoded =
        AtomicRulesFromJSON(req.rules());
    if (!decoded.ok()) {
      return InvalidArgument("rules are not a JSON array of atomic rules: " +
                             decoded.error().message());
    }
    rules = std::move(*decoded);
  }
  std::optional<std::string_view> meta;
  std::optional<std::string_view> ext;
  if (req.replacemeta()) meta = req.newmeta();
  if (req.replaceext()) ext = req.newext();

  // Between rules: a call that has ended (deadline passed, cancelled, client gone) stops the
  // work and stores nothing.
  const auto ended = [ctx]() -> util::Error {
    if (std::chrono::system_clock::now() >= ctx->deadline()) {
      return util::Error::Status(util::kDeadlineExceeded,
                                 "deadline exceeded while applying the rules");
    }
    if (ctx->IsCancelled()) {
      return util::Error::Status(util::kCancelled, "the call was cancelled");
    }
    return {};
  };
  // The store may call this outside its exclusive section and more than once (when the
  // document changed meanwhile), so it only reads the document it is given and the rules. A
  // failing rule stores nothing.
  return c_.store->Update(
      req.db(), req.coll(), req.docid(), [&](const StoredDoc& old) -> util::Result<DocPtr> {
        util::Result<std::string> doc = ApplyAtomicRulesToValid(old.doc(), rules, ended);
        if (!doc.ok()) {
          if (doc.error().kind() == util::ErrorKind::kStatus) return doc.error();
          return InvalidArgument(doc.error().message());
        }
        return ReplaceDoc(old, *doc, meta, ext);
      });
}

}  // namespace quarndb::server
