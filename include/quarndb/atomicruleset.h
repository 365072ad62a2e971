/// @file
/// An atomic rule set describes changes to one document that the server applies in one step:
/// field rules (quarndb/atomicrule.h) applied in order, and optionally a new metadata record and
/// new extended metadata. Collection::Atomic(id) makes one; the caller adds rules and
/// replacements through chained setters and sends the set with Run, or with RunAndReturn, which
/// also returns the changed document. Sending does not change the set, so it may be sent again.
/// The client only builds and sends the set; applying the rules is the server's work.
///
/// Thread-safety: not thread-safe; one rule set is built and sent by one thread at a time.
/// Different rule sets may be sent at once.
#ifndef QUARNDB_QUARNDB_ATOMICRULESET_H_
#define QUARNDB_QUARNDB_ATOMICRULESET_H_

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <quarndb/atom/modifier.h>
#include <quarndb/atomicrule.h>
#include <quarndb/document.h>
#include <quarndb/util/encdec.h>
#include <quarndb/util/error.h>
#include <quarndb/util/result.h>
#include <quarndb/util/value.h>

namespace quarndb {

class AtomicRuleSetChain;

/// Changes to one document, applied by the server in one step (see the file comment).
class AtomicRuleSet {
 public:
  /// The view of a rule set that calls chained on a temporary owner go through (builder.h).
  using Chain = AtomicRuleSetChain;

  virtual ~AtomicRuleSet() = default;

  /// Appends the rules in their order; nothing is examined. The set shares the rule objects.
  virtual AtomicRuleSet& AddRules(std::span<const std::shared_ptr<AtomicRule>> rules) = 0;
  /// @overload
  AtomicRuleSet& AddRules(std::initializer_list<std::shared_ptr<AtomicRule>> rules) {
    return AddRules(std::span<const std::shared_ptr<AtomicRule>>(rules));
  }

  /// Sends the set (call Atomic) under the handle's time-out. Returns the null error on success.
  /// Errors, nothing sent: the encoder's error when a rule value or the replacement metadata
  /// cannot be encoded, and the encoder's error remembered by a failed WithExtMeta. Errors of
  /// the call (transport, server status such as NOT_FOUND for a missing document or
  /// INVALID_ARGUMENT for a rule that fails, deadline) come back unchanged.
  [[nodiscard]] virtual util::Error Run() const = 0;
  /// The same through the call AtomicWithReturn; on success returns the envelope of the changed
  /// document exactly as the server sent it (empty when it sent none), not decoded.
  [[nodiscard]] virtual util::Result<std::string> RunAndReturn() const = 0;

  /// Replaces the document's extended metadata by the JSON encoding (util::EncodeJSON) of
  /// `extMeta`, any value with a JSON form. When it cannot be encoded the set keeps its previous
  /// replacement, if any, and remembers the encoder's error, which Run and RunAndReturn then
  /// return without sending anything, so the failed replacement is never mistaken for a
  /// success. A later WithExtMeta or WithExtMetaJSON that succeeds replaces the remembered
  /// error along with the value.
  template <typename T>
  AtomicRuleSet& WithExtMeta(const T& extMeta) {
    return WithEncodedExtMeta(util::EncodeJSON(extMeta));
  }
  /// Replaces the document's extended metadata by the bytes `extMeta`, unchanged and unexamined.
  virtual AtomicRuleSet& WithExtMetaJSON(std::string extMeta) = 0;
  /// Replaces the document's metadata by a copy of `meta`; a later call replaces an earlier one.
  virtual AtomicRuleSet& WithMeta(const DocMeta& meta) = 0;
  /// Appends NewAtomicRule(field, op, val); no automatic time detection (make the rule yourself
  /// and add it with AddRules for that).
  virtual AtomicRuleSet& WithRule(std::string field, atom::Modifier op, util::Value val) = 0;

 protected:
  /// WithExtMeta after encoding: the JSON text, or the encoder's error.
  virtual AtomicRuleSet& WithEncodedExtMeta(util::Result<std::string> encoded) = 0;
};

/// A rule set as calls chained on a temporary owner see it (see <quarndb/builder.h>): the same
/// setters, each returning the view as an rvalue so that no reference to it outlives the
/// statement, Run and RunAndReturn.
class AtomicRuleSetChain {
 public:
  /// The view of `s`, which the owner keeps alive for the statement.
  explicit AtomicRuleSetChain(AtomicRuleSet* s) : s_(s) {}

  ///@{
  /// As the AtomicRuleSet member of the same name (see AtomicRuleSet); a setter returns this view.
  AtomicRuleSetChain&& AddRules(std::span<const std::shared_ptr<AtomicRule>> rules) {
    s_->AddRules(rules);
    return std::move(*this);
  }
  AtomicRuleSetChain&& AddRules(std::initializer_list<std::shared_ptr<AtomicRule>> rules) {
    s_->AddRules(rules);
    return std::move(*this);
  }
  [[nodiscard]] util::Error Run() const { return s_->Run(); }
  [[nodiscard]] util::Result<std::string> RunAndReturn() const { return s_->RunAndReturn(); }
  template <typename T>
  AtomicRuleSetChain&& WithExtMeta(const T& extMeta) {
    s_->WithExtMeta(extMeta);
    return std::move(*this);
  }
  AtomicRuleSetChain&& WithExtMetaJSON(std::string extMeta) {
    s_->WithExtMetaJSON(std::move(extMeta));
    return std::move(*this);
  }
  AtomicRuleSetChain&& WithMeta(const DocMeta& meta) {
    s_->WithMeta(meta);
    return std::move(*this);
  }
  AtomicRuleSetChain&& WithRule(std::string field, atom::Modifier op, util::Value val) {
    s_->WithRule(std::move(field), op, std::move(val));
    return std::move(*this);
  }
  ///@}

 private:
  AtomicRuleSet* s_;
};

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_ATOMICRULESET_H_
