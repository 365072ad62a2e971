// The atomic rule set of the client: builds one Atomic request from its rules and replacements.
// See quarndb/atomicruleset.h for the contract.
#ifndef QUARNDB_CLIENT_CLIENTATOMIC_H_
#define QUARNDB_CLIENT_CLIENTATOMIC_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quarndb.grpc.pb.h"
#include <quarndb/atomicruleset.h>

namespace quarndb::client {

class cliAtomicRuleSet final : public AtomicRuleSet {
 public:
  cliAtomicRuleSet(std::shared_ptr<::QuarnDBService::Stub> gcli, std::string cliId, std::string db,
                   std::string coll, std::chrono::nanoseconds timeout, std::string key);

  cliAtomicRuleSet& AddRules(std::span<const std::shared_ptr<AtomicRule>> rules) override;
  using AtomicRuleSet::AddRules;
  util::Error Run() const override;
  util::Result<std::string> RunAndReturn() const override;
  cliAtomicRuleSet& WithExtMetaJSON(std::string extMeta) override;
  cliAtomicRuleSet& WithMeta(const DocMeta& meta) override;
  cliAtomicRuleSet& WithRule(std::string field, atom::Modifier op, util::Value val) override;

 protected:
  cliAtomicRuleSet& WithEncodedExtMeta(util::Result<std::string> encoded) override;

 private:
  // The request both sends carry; errors of encoding, or of a failed WithExtMeta.
  util::Result<AtomicReq> Request() const;

  std::shared_ptr<::QuarnDBService::Stub> gcli_;
  std::string cliId_;
  std::string db_;
  std::string coll_;
  std::chrono::nanoseconds timeout_;
  std::string key_;
  std::vector<std::shared_ptr<AtomicRule>> rules_;
  bool replacesMeta_ = false;
  DocMeta newMeta_;
  bool replacesExtMeta_ = false;
  std::string newExtMeta_;
  util::Error extMetaErr_;  // the encoder's error of the last WithExtMeta, if it failed
};

}  // namespace quarndb::client

#endif  // QUARNDB_CLIENT_CLIENTATOMIC_H_
