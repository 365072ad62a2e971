/// @file
/// Sorting of document lists: By is the "sorts before" relation between two documents and
/// documentSorter the adapter through which By::Sort reorders a list in place.
///
/// Thread-safety: a sort changes the list it is given; nothing else may use that list meanwhile.
#ifndef QUARNDB_QUARNDB_DOCUMENTSORTER_H_
#define QUARNDB_QUARNDB_DOCUMENTSORTER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <quarndb/document.h>
#include <quarndb/util/json.h>

namespace quarndb {

/// True when `a` sorts before `b`. Must be a strict weak ordering (irreflexive, transitive).
struct By {
  std::function<bool(const Document& a, const Document& b)> less;  ///< the relation

  /// Sorts `docs` in place by `less`. Documents that compare equal keep no guaranteed relative
  /// order, but when no pair compares less at all the list is left exactly as it was.
  /// `docs` must hold no null documents.
  void Sort(std::vector<std::shared_ptr<Document>>& docs) const;
};

/// The sort adapter: a list and the relation it is sorted by.
class documentSorter {
 public:
  /// Sorts `docs` (kept by reference) by `by` when asked.
  documentSorter(std::vector<std::shared_ptr<Document>>& docs, By by)
      : docs_(docs), by_(std::move(by)) {}

  /// The number of documents.
  size_t Len() const { return docs_.size(); }
  /// Whether the document at `i` sorts before the one at `j`.
  bool Less(size_t i, size_t j) const { return by_.less(*docs_[i], *docs_[j]); }
  /// Exchanges the documents at `i` and `j`.
  void Swap(size_t i, size_t j) { std::swap(docs_[i], docs_[j]); }

  /// Sorts the list (see By::Sort).
  void Sort();

 private:
  std::vector<std::shared_ptr<Document>>& docs_;
  By by_;
};

/// The order of two path results used by cursor sorting: kinds rank null < false < number <
/// string < true < JSON (objects and arrays); within a kind, strings compare byte by byte,
/// numbers by value, and null, false, true and JSON by their raw text (so a missing value sorts
/// before a JSON null).
bool PathResultLess(const util::PathResult& a, const util::PathResult& b);

/// Sorts `docs` in place on the value at `path` in the order of PathResultLess, ascending or
/// descending. Reads each document's value once, then sorts the values; documents whose values
/// compare equal keep their relative order (in both directions), so the result is the one a
/// stable sort by that comparison gives. `docs` must hold no null documents.
void SortByPath(std::vector<std::shared_ptr<Document>>& docs, std::string_view path,
                bool ascending);

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_DOCUMENTSORTER_H_
