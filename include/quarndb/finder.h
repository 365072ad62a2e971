/// @file
/// A finder is the query builder of a collection: chained setters for skip, limit, time-out,
/// sort and conditions, then Run, which sends one query and returns the documents found as a
/// cursor, sorted on the client side. Run does not change the finder, so it may run again.
///
/// Thread-safety: not thread-safe; one finder is built and run by one thread at a time.
/// Different finders may run at once.
#ifndef QUARNDB_QUARNDB_FINDER_H_
#define QUARNDB_QUARNDB_FINDER_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <quarndb/cond/conditions.h>
#include <quarndb/cursor.h>
#include <quarndb/util/result.h>
#include <quarndb/util/value.h>

namespace quarndb {

class FinderChain;

/// The query builder of a collection (see the file comment).
class Finder {
 public:
  /// The view of a finder that calls chained on a temporary owner go through (builder.h).
  using Chain = FinderChain;

  virtual ~Finder() = default;

  /// Appends the conditions in order; they are not examined here. Null entries are absent
  /// conditions and travel as JSON null.
  virtual Finder& AddConditions(std::span<const std::shared_ptr<cond::Condition>> conds) = 0;
  /// @overload
  Finder& AddConditions(std::initializer_list<std::shared_ptr<cond::Condition>> conds) {
    return AddConditions(std::span<const std::shared_ptr<cond::Condition>>(conds));
  }
  /// Largest number of documents the server returns (stored unchanged).
  virtual Finder& Limit(int64_t l) = 0;
  /// A document must meet every condition (the default).
  virtual Finder& MatchAll() = 0;
  /// One condition suffices.
  virtual Finder& MatchAny() = 0;

  /// Sends the query and returns the documents found, sorted as SortBy asked. Errors: ErrNotFound
  /// when nothing was found (NOT_FOUND from the server, or no document in the answer); the
  /// deadline-exceeded error when the time-out passes; other RPC errors unchanged; the JSON
  /// reader's error when the answer is not a JSON array of base64 envelopes; a client error,
  /// before anything is sent, when a condition is not a ConditionObj or cannot be encoded.
  [[nodiscard]] virtual util::Result<std::shared_ptr<Cursor>> Run() const = 0;

  /// Records the scan flag; it is not sent.
  virtual Finder& Scan() = 0;
  /// Number of matching documents the server skips (stored unchanged).
  virtual Finder& Skip(int64_t o) = 0;
  /// Sorts Run's result by `field` (a path into the documents) in direction `ord`, on the client.
  virtual Finder& SortBy(std::string sortyBy, SortOrder ord) = 0;
  /// Time-out of Run; zero or negative means no deadline.
  virtual Finder& Timeout(std::chrono::nanoseconds d) = 0;

  ///@{
  /// Appends Cond(field, op, vals...): no value leaves Val and Val2 absent, one sets Val, two or
  /// more set Val and Val2 (the rest are ignored).
  virtual Finder& WithConditionValues(std::string field, std::string_view op,
                                      std::span<const util::Value> vals) = 0;
  template <typename... Vals>
  Finder& WithCondition(std::string field, std::string_view op, Vals&&... vals) {
    const util::Value values[] = {util::Value(), util::Value(std::forward<Vals>(vals))...};
    return WithConditionValues(std::move(field), op,
                               std::span<const util::Value>(values).subspan(1));
  }
  ///@}
};

/// A finder as calls chained on a temporary owner see it (see <quarndb/builder.h>): the same
/// setters, each returning the view as an rvalue so that no reference to it outlives the
/// statement, and Run.
class FinderChain {
 public:
  /// The view of `f`, which the owner keeps alive for the statement.
  explicit FinderChain(Finder* f) : f_(f) {}

  ///@{
  /// As the Finder member of the same name (see Finder); a setter returns this view.
  FinderChain&& AddConditions(std::span<const std::shared_ptr<cond::Condition>> conds) {
    f_->AddConditions(conds);
    return std::move(*this);
  }
  FinderChain&& AddConditions(std::initializer_list<std::shared_ptr<cond::Condition>> conds) {
    f_->AddConditions(conds);
    return std::move(*this);
  }
  FinderChain&& Limit(int64_t l) {
    f_->Limit(l);
    return std::move(*this);
  }
  FinderChain&& MatchAll() {
    f_->MatchAll();
    return std::move(*this);
  }
  FinderChain&& MatchAny() {
    f_->MatchAny();
    return std::move(*this);
  }
  [[nodiscard]] util::Result<std::shared_ptr<Cursor>> Run() const { return f_->Run(); }
  FinderChain&& Scan() {
    f_->Scan();
    return std::move(*this);
  }
  FinderChain&& Skip(int64_t o) {
    f_->Skip(o);
    return std::move(*this);
  }
  FinderChain&& SortBy(std::string sortyBy, SortOrder ord) {
    f_->SortBy(std::move(sortyBy), ord);
    return std::move(*this);
  }
  FinderChain&& Timeout(std::chrono::nanoseconds d) {
    f_->Timeout(d);
    return std::move(*this);
  }
  FinderChain&& WithConditionValues(std::string field, std::string_view op,
                                    std::span<const util::Value> vals) {
    f_->WithConditionValues(std::move(field), op, vals);
    return std::move(*this);
  }
  template <typename... Vals>
  FinderChain&& WithCondition(std::string field, std::string_view op, Vals&&... vals) {
    f_->WithCondition(std::move(field), op, std::forward<Vals>(vals)...);
    return std::move(*this);
  }
  ///@}

 private:
  Finder* f_;
};

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_FINDER_H_
