// Atomic updates: a rule set applied to one stored document in one write.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quarndb/atomicapply.h"
#include "server/rpc/exactint.h"
#include "server/rpc/service.h"
#include <quarndb/atomicrule.h>
#include <quarndb/util/json.h>

namespace quarndb::server {
namespace {

// The decoder reads every JSON number of a rule as a double, which holds integers exactly only
// up to 2^53. The client writes an integer operand in decimal, so the rule's raw text still has
// it: an integer literal becomes the 64-bit integer it names (ModAdd then adds in integer
// arithmetic, as the library's own Apply does for an integer operand), and a ModSet of a list
// or an object writes the operand's own text, so the integers inside it are kept too.
void KeepExactOperands(std::string_view rulesJSON,
                       std::span<const std::shared_ptr<atomicRule>> rules) {
  size_t i = 0;
  util::JSONAnyElement(rulesJSON, [&](const util::PathResult& elem) {
    if (i >= rules.size()) return true;
    atomicRule& rule = *rules[i++];
    const util::PathResult val = util::JSONGet(elem.raw, "val");
    if (std::optional<util::Value> exact = ExactInteger(val, rule.Op == atom::ModSet)) {
      rule.Val = std::move(*exact);
    } else if (val.kind == util::JSONKind::kJSON && rule.Op == atom::ModSet) {
      rule.Val = util::Value::RawJSON(val.raw);
    }
    return false;
  });
}

}  // namespace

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
    KeepExactOperands(req.rules(), rules);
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
