/*
 * Collects rules and optional metadata replacements through chained setters, then sends them as
 * one atomic request for the document whose key the constructor took. The setters change local
 * state only; Run and RunAndReturn both have Request encode that state, and differ in the RPC they
 * call and in what they hand back. Neither send consumes the set, so a second send carries the
 * same rules again, plus those added since.
 */
#include "client/clientatomic.h"

#include "client/internal/rpc.h"

namespace quarndb::client {

cliAtomicRuleSet::cliAtomicRuleSet(std::shared_ptr<::QuarnDBService::Stub> gcli, std::string cliId,
                                   std::string db, std::string coll,
                                   std::chrono::nanoseconds timeout, std::string key)
    : gcli_(std::move(gcli)),
      cliId_(std::move(cliId)),
      db_(std::move(db)),
      coll_(std::move(coll)),
      timeout_(timeout),
      key_(std::move(key)) {}

cliAtomicRuleSet& cliAtomicRuleSet::AddRules(std::span<const std::shared_ptr<AtomicRule>> rules) {
  rules_.insert(rules_.end(), rules.begin(), rules.end());
  return *this;
}

cliAtomicRuleSet& cliAtomicRuleSet::WithRule(std::string field, atom::Modifier op,
                                             util::Value val) {
  rules_.push_back(NewAtomicRule(std::move(field), op, std::move(val)));
  return *this;
}

// The flag rather than the content of newMeta_ decides whether a replacement is sent, so a default
// DocMeta still counts as one.
cliAtomicRuleSet& cliAtomicRuleSet::WithMeta(const DocMeta& meta) {
  replacesMeta_ = true;
  newMeta_ = meta;
  return *this;
}

cliAtomicRuleSet& cliAtomicRuleSet::WithEncodedExtMeta(util::Result<std::string> encoded) {
  if (!encoded.ok()) {
    // The caller asked for a replacement that cannot be made: keep the set as it was and make
    // the next send fail rather than succeed without it.
    extMetaErr_ = encoded.error();
    return *this;
  }
  return WithExtMetaJSON(std::move(*encoded));
}

cliAtomicRuleSet& cliAtomicRuleSet::WithExtMetaJSON(std::string extMeta) {
  replacesExtMeta_ = true;
  newExtMeta_ = std::move(extMeta);
  // Drops the error of an earlier failed encoding, which would otherwise keep failing every send.
  extMetaErr_ = {};
  return *this;
}

util::Result<AtomicReq> cliAtomicRuleSet::Request() const {
  // Tested before anything is encoded, so both sends return this error without calling the server.
  if (extMetaErr_) return extMetaErr_;
  util::Result<std::string> rules = AtomicRulesToJSON(rules_);
  if (!rules.ok()) return rules.error();
  AtomicReq req;
  if (replacesMeta_) {
    util::Result<std::string> meta = util::EncodeJSON(newMeta_);
    if (!meta.ok()) return meta.error();
    req.set_replacemeta(true);
    req.set_newmeta(std::move(*meta));
  }
  req.set_cliid(cliId_);
  req.set_db(db_);
  req.set_coll(coll_);
  req.set_docid(key_);
  req.set_rules(std::move(*rules));
  if (replacesExtMeta_) {
    // The flag travels beside the text, so an empty text is still sent as a replacement.
    req.set_replaceext(true);
    req.set_newext(newExtMeta_);
  }
  return req;
}

util::Error cliAtomicRuleSet::Run() const {
  util::Result<AtomicReq> req = Request();
  if (!req.ok()) return req.error();
  grpc::ClientContext ctx;
  internal::ApplyTimeout(ctx, timeout_);
  AtomicRes res;
  return internal::FromStatus(gcli_->Atomic(&ctx, *req, &res));
}

util::Result<std::string> cliAtomicRuleSet::RunAndReturn() const {
  util::Result<AtomicReq> req = Request();
  if (!req.ok()) return req.error();
  grpc::ClientContext ctx;
  internal::ApplyTimeout(ctx, timeout_);
  AtomicResWithReturn res;
  if (grpc::Status status = gcli_->AtomicWithReturn(&ctx, *req, &res); !status.ok()) {
    return internal::FromStatus(status);
  }
  // The reply is local to this call, so its text can be moved out instead of copied.
  return std::move(*res.mutable_obj());
}

}  // namespace quarndb::client
