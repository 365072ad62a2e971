/// @file
/// A cursor is an ordered, in-memory set of documents with a current position: the result of a
/// query. Callers step through it (Next), sort it on a field, filter it with conditions, cut out a
/// page and decode it into their own records. A cursor never talks to the server.
///
/// The position counts from 0 and starts at -1, before the first document; it is in range when
/// it is at least 0 and less than Count(). Cursors are shared as std::shared_ptr<Cursor>;
/// documents are shared between a cursor and the cursors cut or filtered from it.
///
/// Thread-safety: not thread-safe; one thread at a time. Next, Rewind, SortBy, AddDocs and
/// AddCursors change the cursor.
#ifndef QUARNDB_QUARNDB_CURSOR_H_
#define QUARNDB_QUARNDB_CURSOR_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quarndb/cond/conditions.h>
#include <quarndb/document.h>
#include <quarndb/errors.h>
#include <quarndb/util/encdec.h>
#include <quarndb/util/error.h>
#include <quarndb/util/result.h>
#include <quarndb/util/value.h>

namespace quarndb {

/// The direction of a sort. Any value other than 0 and 1 sorts descending, like SortDescending.
enum SortOrder : int {
  SortNone = 0,         ///< no ordering: the order stays as it is
  SortAscending = 1,    ///< ascending
  SortDescending = -1,  ///< descending
};

/// An ordered, in-memory set of documents with a current position (see the file comment).
class Cursor {
 public:
  virtual ~Cursor() = default;

  /// For each cursor in turn that is a cursor of this package, AddDocs of all its documents in
  /// its order. Null pointers and other implementations of Cursor are ignored.
  virtual void AddCursors(std::span<const std::shared_ptr<Cursor>> cursors) = 0;
  /// @overload
  void AddCursors(std::initializer_list<std::shared_ptr<Cursor>> cursors) {
    AddCursors(std::span<const std::shared_ptr<Cursor>>(cursors.begin(), cursors.size()));
  }

  /// Appends the documents in order, skipping each whose ID() is already in the cursor (also
  /// within the same call: the first one wins). Documents without "_id" share the empty
  /// identifier. Null pointers are skipped. The position does not change.
  virtual void AddDocs(std::span<const std::shared_ptr<Document>> docs) = 0;
  /// @overload
  void AddDocs(std::initializer_list<std::shared_ptr<Document>> docs) {
    AddDocs(std::span<const std::shared_ptr<Document>>(docs.begin(), docs.size()));
  }

  /// The document list itself (no copy); valid until the cursor changes or ends.
  virtual const std::vector<std::shared_ptr<Document>>& AllDocs() const = 0;
  /// JSON() of every document, in order (the stored bytes, no copies; valid while the documents
  /// live: keep the cursor or the documents while the views are used).
  virtual std::vector<std::string_view> AllDocsJSON() const = 0;
  /// Export() envelope of every document, in order. These are byte strings: written in the
  /// result stream format each is base64 text inside a JSON array (util/jsonstream.h).
  virtual std::vector<std::string> AllDocsJSONB64() const = 0;
  /// The compact JSON array of every document's JSON, in order; "null" for no documents.
  /// Errors: the encoder's, when a document's JSON is not valid.
  [[nodiscard]] virtual util::Result<std::string> AllDocsJSONArray() const = 0;
  /// AllDocsJSONArray() indented with two spaces per level; "null" for no documents; the empty
  /// text when it cannot be built.
  virtual std::string AllDocsJSONPretty() const = 0;
  /// ID() of every document, in order.
  virtual std::vector<std::string> AllIDs() const = 0;
  /// The number of documents.
  virtual int64_t Count() const = 0;

  /// A new cursor at position -1 over part of the documents (shared, not copied), keeping
  /// duplicates; this cursor is unchanged. `skip` and `limit` are numbers of documents:
  /// @verbatim
  ///   skip > Count()     an empty cursor;
  ///   limit == 0         the documents from position `skip` to the end;
  ///   limit > 0          at most `limit` documents from position `skip` on.
  /// @endverbatim
  /// So Cut(0, 3) holds the first three, Cut(4, 0) all but the first four, Cut(2, 3) the
  /// documents at positions 2, 3 and 4. Negative arguments count as 0.
  virtual std::shared_ptr<Cursor> Cut(int64_t skip, int64_t limit) const = 0;

  /// Decodes the current document's JSON into `obj` (see Document::Decode).
  /// Errors: "quarndb: cursor position out of bounds [<position>]" when the position is out of
  /// range (for example [-1] before the first Next()); otherwise the decoder's.
  template <typename T>
  [[nodiscard]] util::Error Decode(T& obj) const {
    std::shared_ptr<Document> d = Doc();
    if (d == nullptr) return OutOfBounds();
    return d->Decode(obj);
  }

  /// Decodes all documents at once, as one JSON array (AllDocsJSONArray), into `obj`, typically
  /// a list of the caller's records; with no documents the array is null, which leaves a list
  /// empty. Errors: the encoder's or the decoder's.
  template <typename T>
  [[nodiscard]] util::Error DecodeAll(T& obj) const {
    util::Result<std::string> text = AllDocsJSONArray();
    if (!text.ok()) return text.error();
    return util::DecodeJSON(*text, obj);
  }

  /// The current document; null when the position is out of range.
  virtual std::shared_ptr<Document> Doc() const = 0;
  /// ID() of the current document; empty when out of range.
  virtual std::string ID() const = 0;
  /// JSON() of the current document; empty when out of range. Valid while that document lives
  /// (keep the cursor, or Doc(), while it is used).
  virtual std::string_view JSON() const = 0;
  /// Map() of the current document; nullopt when out of range.
  virtual std::optional<util::Value::MapType> Map() const = 0;

  /// A new cursor with the documents that meet at least one of `conds` (cond::Condition::Match
  /// on each document's JSON, conditions tried in order, null conditions never matching), added
  /// with AddDocs in this cursor's order. Stops once `limit` documents have matched (a matching
  /// document counts even when AddDocs drops it as a duplicate); `limit` 0 or negative means no
  /// limit. With no conditions the result is empty. This cursor is unchanged. Never fails.
  [[nodiscard]] virtual util::Result<std::shared_ptr<Cursor>> MatchConditionsAndLimit(
      int64_t limit, std::span<const std::shared_ptr<cond::Condition>> conds) const = 0;
  /// @overload
  [[nodiscard]] util::Result<std::shared_ptr<Cursor>> MatchConditionsAndLimit(
      int64_t limit, std::initializer_list<std::shared_ptr<cond::Condition>> conds) const {
    return MatchConditionsAndLimit(
        limit, std::span<const std::shared_ptr<cond::Condition>>(conds.begin(), conds.size()));
  }

  /// Moves to the next document: adds 1 to the position and returns whether it names a
  /// document. Past the end it keeps counting up (and returning false) until Rewind or SortBy.
  virtual bool Next() = 0;
  /// Sets the position back to -1.
  virtual void Rewind() = 0;
  /// Sorts the documents in place on the value at path `field` (read once from each document's
  /// JSON; order of PathResultLess in documentsorter.h), ascending for SortAscending, unchanged
  /// for SortNone, descending for any other order; then rewinds. Documents that compare equal
  /// keep their relative order, so when nothing compares less (SortNone, the same value
  /// everywhere, no document has the field) the order stays.
  virtual void SortBy(std::string_view field, SortOrder order) = 0;
  /// JSONStringOrEllipsis(maxLen) of the current document; empty when out of range.
  virtual std::string StringOrEllipsis(size_t maxLen) const = 0;

 protected:
  /// The out-of-range error for the present position.
  virtual util::Error OutOfBounds() const = 0;
};

/// A new empty cursor at position -1.
std::shared_ptr<Cursor> NewCursor();

/// A new cursor at position -1 over `docs` itself (moved in, not copied; duplicates kept).
/// Every element must be a document (none null).
std::shared_ptr<Cursor> NewCursorFromDocsUnsafe(std::vector<std::shared_ptr<Document>> docs);

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_CURSOR_H_
