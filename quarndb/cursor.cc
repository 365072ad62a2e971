/*
 * Keeps an ordered list of shared documents and a position in it that starts before the first one.
 * Next moves the position, and the accessors for the current document return empty results while
 * it is out of range. AddDocs and AddCursors keep the first document of each identifier, with the
 * help of a set filled on demand. Cut and MatchConditionsAndLimit return new cursors that share
 * the documents but own their lists.
 */
#include <algorithm>
#include <unordered_set>
#include <utility>

#include <quarndb/cursor.h>
#include <quarndb/documentsorter.h>
#include <quarndb/util/json.h>

namespace quarndb {
namespace {

class CursorImpl final : public Cursor {
 public:
  CursorImpl() = default;
  // The identifiers are gathered when a first AddDocs needs them: most cursors made from a
  // list (every reply of a query) never have documents added.
  explicit CursorImpl(std::vector<std::shared_ptr<Document>> docs)
      : docs_(std::move(docs)), lookup_ready_(docs_.empty()) {}

  void AddCursors(std::span<const std::shared_ptr<Cursor>> cursors) override {
    for (const auto& c : cursors) {
      // A null pointer and any other kind of Cursor both give null here and are skipped.
      const auto* other = dynamic_cast<const CursorImpl*>(c.get());
      if (other == nullptr) continue;
      if (other == this) {
        // Every document is already here by identifier; nothing can be added.
        continue;
      }
      AddDocs(other->docs_);
    }
  }

  void AddDocs(std::span<const std::shared_ptr<Document>> docs) override {
    if (!lookup_ready_) {
      // This must run before the first insertion below, or documents from the constructor's list
      // could be added a second time. Duplicates already in that list stay there.
      lookup_.reserve(docs_.size() + docs.size());
      for (const auto& d : docs_) lookup_.insert(d->ID());
      lookup_ready_ = true;
    }
    for (const auto& d : docs) {
      if (d == nullptr) continue;
      // The insertion reports false for a known identifier, so the earlier document wins and the
      // list keeps its order of arrival.
      if (lookup_.insert(d->ID()).second) docs_.push_back(d);
    }
  }

  // The reference is to the live list, so later additions and sorts show through it.
  const std::vector<std::shared_ptr<Document>>& AllDocs() const override { return docs_; }

  std::vector<std::string_view> AllDocsJSON() const override {
    std::vector<std::string_view> out;
    out.reserve(docs_.size());
    for (const auto& d : docs_) out.push_back(d->JSON());
    return out;
  }

  std::vector<std::string> AllDocsJSONB64() const override {
    std::vector<std::string> out;
    out.reserve(docs_.size());
    for (const auto& d : docs_) out.push_back(d->Export());
    return out;
  }

  util::Result<std::string> AllDocsJSONArray() const override {
    // An empty list is written as null, not as [].
    if (docs_.empty()) return std::string("null");
    std::vector<util::RawJSON> raw;
    raw.reserve(docs_.size());
    for (const auto& d : docs_) raw.push_back(util::RawJSON{std::string(d->JSON())});
    return util::EncodeJSON(raw);
  }

  std::string AllDocsJSONPretty() const override {
    util::Result<std::string> text = AllDocsJSONArray();
    // A failure to encode or to indent ends up as an empty text, so callers who need the error
    // have to use AllDocsJSONArray.
    if (!text.ok()) return {};
    util::Result<std::string> pretty = util::JSONIndent(*text, "  ");
    return pretty.ok() ? *pretty : std::string();
  }

  std::vector<std::string> AllIDs() const override {
    std::vector<std::string> out;
    out.reserve(docs_.size());
    for (const auto& d : docs_) out.push_back(d->ID());
    return out;
  }

  int64_t Count() const override { return static_cast<int64_t>(docs_.size()); }

  std::shared_ptr<Cursor> Cut(int64_t skip, int64_t limit) const override {
    skip = std::max<int64_t>(skip, 0);
    limit = std::max<int64_t>(limit, 0);
    // This comes before the iterator arithmetic, which must not pass the end. A skip equal to the
    // count goes on and yields an empty list.
    if (skip > Count()) return NewCursor();
    const int64_t left = Count() - skip;
    // A limit of 0 means all that is left. With ten documents, skip 8 and limit 5, left is 2 and
    // so n is 2.
    const int64_t n = limit == 0 ? left : std::min(limit, left);
    return std::make_shared<CursorImpl>(
        std::vector<std::shared_ptr<Document>>(docs_.begin() + skip, docs_.begin() + skip + n));
  }

  std::shared_ptr<Document> Doc() const override {
    return InRange() ? docs_[static_cast<size_t>(current_)] : nullptr;
  }

  std::string ID() const override { return InRange() ? Current().ID() : std::string(); }

  std::string_view JSON() const override {
    return InRange() ? Current().JSON() : std::string_view();
  }

  std::optional<util::Value::MapType> Map() const override {
    if (!InRange()) return std::nullopt;
    return Current().Map();
  }

  util::Result<std::shared_ptr<Cursor>> MatchConditionsAndLimit(
      int64_t limit, std::span<const std::shared_ptr<cond::Condition>> conds) const override {
    auto result = std::make_shared<CursorImpl>();
    int64_t count = 0;
    for (const auto& d : docs_) {
      const std::string_view json = d->JSON();
      // One matching condition is enough. An empty list of conditions therefore selects nothing.
      const bool matched = std::any_of(conds.begin(), conds.end(), [&](const auto& c) {
        return c != nullptr && c->Match(json);
      });
      if (!matched) continue;
      result->AddDocs(std::span<const std::shared_ptr<Document>>(&d, 1));
      ++count;
      // The count starts at 1 here, so a negative limit is never met and acts like 0.
      if (limit != 0 && count == limit) break;
    }
    return std::shared_ptr<Cursor>(std::move(result));
  }

  bool Next() override {
    // The position moves even past the end, so repeated calls keep raising it until Rewind or
    // SortBy resets it.
    ++current_;
    return current_ < Count();
  }

  void Rewind() override { current_ = -1; }

  void SortBy(std::string_view field, SortOrder order) override {
    // Any order other than SortNone and SortAscending sorts descending. The position is reset even
    // when nothing is sorted.
    if (order != SortNone) SortByPath(docs_, field, order == SortAscending);
    current_ = -1;
  }

  std::string StringOrEllipsis(size_t maxLen) const override {
    return InRange() ? Current().JSONStringOrEllipsis(maxLen) : std::string();
  }

 protected:
  util::Error OutOfBounds() const override {
    return NewErr("cursor position out of bounds [%lld]", static_cast<long long>(current_));
  }

 private:
  bool InRange() const { return current_ >= 0 && current_ < Count(); }
  // Callers must check InRange first.
  const Document& Current() const { return *docs_[static_cast<size_t>(current_)]; }

  int64_t current_ = -1;
  std::vector<std::shared_ptr<Document>> docs_;
  std::unordered_set<std::string> lookup_;  // ID() of every document that went in, once ready
  // False only from construction with a non-empty list until the first AddDocs. Until then lookup_
  // is empty and says nothing about docs_.
  bool lookup_ready_ = true;
};

}  // namespace

std::shared_ptr<Cursor> NewCursor() { return std::make_shared<CursorImpl>(); }

// The list is taken as it is: duplicates stay, and no entry may be null, since the methods
// dereference entries without a check.
std::shared_ptr<Cursor> NewCursorFromDocsUnsafe(std::vector<std::shared_ptr<Document>> docs) {
  return std::make_shared<CursorImpl>(std::move(docs));
}

}  // namespace quarndb
