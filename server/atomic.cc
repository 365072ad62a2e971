// Atomic updates: a rule set applied to one stored document in one write.
#include <optional>
#include <string_view>

#include "server/service.h"
#include <quarndb/atomicrule.h>

namespace quarndb::server {

util::Result<DocPtr> DBService::ApplyAtomic(const AtomicReq& req) {
  // Rules are decoded as sent: a text that looks like a time stays a text, so ModSet writes
  // exactly what the client gave. An empty rules field is no rules.
  std::vector<std::shared_ptr<atomicRule>> rules;
  if (!req.rules().empty()) {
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

  // The store holds the write lock from reading the document to storing the result, so
  // concurrent updates of one document never lose one; a failing rule stores nothing.
  return c_.store->Update(req.db(), req.coll(), req.docid(),
                          [&](const StoredDoc& old) -> util::Result<DocPtr> {
                            std::string doc(old.doc());
                            for (const std::shared_ptr<atomicRule>& rule : rules) {
                              util::Result<std::string> next = rule->Apply(doc);
                              if (!next.ok()) return InvalidArgument(next.error().message());
                              doc = std::move(*next);
                            }
                            return ReplaceDoc(old, doc, meta, ext);
                          });
}

}  // namespace quarndb::server
