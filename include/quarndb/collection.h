/// @file
/// A collection handle names one collection of one database. It is a small value: making one
/// sends nothing, it holds nothing that needs releasing, and any number may exist. Its operations
/// store documents (Set*), read them by identifier (Get*), query them (Find), delete them,
/// manage the collection's indexes, count its documents and drop it. Each operation that talks
/// to the server is one call under the handle's time-out (zero or less: no deadline).
///
/// Errors of the RPC framework come back unchanged as status errors (util::StatusCode gives the
/// code); the reads say where NOT_FOUND becomes ErrNotFound. Whatever the road, "not found"
/// reads the same: util::IsNotFound(err) is true for ErrNotFound from Get, GetJSON, GetAndDecode
/// and Find, and for the NOT_FOUND status of Delete and of an atomic rule set on a missing
/// document; err.canonical_code() gives the one status code of any error.
///
/// Thread-safety: handles never change after they are made; use them from any thread.
#ifndef QUARNDB_QUARNDB_COLLECTION_H_
#define QUARNDB_QUARNDB_COLLECTION_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <quarndb/atomicruleset.h>
#include <quarndb/builder.h>
#include <quarndb/cond/conditions.h>
#include <quarndb/cursor.h>
#include <quarndb/document.h>
#include <quarndb/finder.h>
#include <quarndb/getby/getby.h>
#include <quarndb/setoptions.h>
#include <quarndb/util/encdec.h>
#include <quarndb/util/error.h>
#include <quarndb/util/result.h>
#include <quarndb/util/value.h>

namespace quarndb {

/// Conditions of a read, in order; a null entry is an absent condition.
using Conditions = std::span<const std::shared_ptr<cond::Condition>>;
/// Conditions written in place at the call.
using ConditionList = std::initializer_list<std::shared_ptr<cond::Condition>>;

namespace internal {

template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};

/// The error of a write given no value: INVALID_ARGUMENT "obj cannot be nil".
util::Error ObjCannotBeNil();

/// The JSON text of one value to store. No value at all (nullptr, a null pointer, an empty
/// optional, an absent util::Value) is ObjCannotBeNil(); pointers and optionals are encoded as
/// what they hold, except a C string (const char*, char*), which is text: it is encoded as a
/// JSON string, never as the number of its first character. A value whose JSON form is null is
/// not absent: it gives the text null.
template <typename T>
util::Result<std::string> EncodeObj(const T& obj) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return ObjCannotBeNil();
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (obj == nullptr) return ObjCannotBeNil();
    return util::EncodeJSON(std::string_view(obj));
  } else if constexpr (std::is_same_v<T, util::Value>) {
    if (obj.kind() == util::Value::Kind::kNull) return ObjCannotBeNil();
    return util::EncodeJSON(obj);
  } else if constexpr (isOptional<T>::value) {
    if (!obj.has_value()) return ObjCannotBeNil();
    return EncodeObj(*obj);
  } else if constexpr (std::is_pointer_v<T> || requires {
                         obj.get();
                         *obj;
                         obj == nullptr;
                       }) {
    if (obj == nullptr) return ObjCannotBeNil();
    return EncodeObj(*obj);
  } else {
    return util::EncodeJSON(obj);
  }
}

}  // namespace internal

/// A handle on one collection of one database: writes, reads, queries, deletes, indexes and
/// counts (see the file comment).
class Collection {
 public:
  virtual ~Collection() = default;

  /// Number of documents of the collection; the server's answer, 0 when it gives none.
  /// Errors: the RPC framework's, unchanged.
  [[nodiscard]] virtual util::Result<int64_t> Count() = 0;

  /// Deletes the document `id`. Errors: the server's status unchanged (an unknown identifier
  /// stays a NOT_FOUND status error, not ErrNotFound).
  [[nodiscard]] virtual util::Error Delete(const std::string& id) = 0;

  /// Deletes the documents `ids`; the request is sent also when `ids` is empty. Errors: the RPC
  /// framework's, unchanged.
  [[nodiscard]] virtual util::Error DeleteMany(std::span<const std::string> ids) = 0;
  /// @overload
  [[nodiscard]] util::Error DeleteMany(std::initializer_list<std::string> ids = {}) {
    return DeleteMany(std::span<const std::string>(ids.begin(), ids.size()));
  }

  /// Drops the whole collection. Errors: the RPC framework's, unchanged.
  [[nodiscard]] virtual util::Error Drop() = 0;

  /// Forgets the collection's declared indexes. Errors: the RPC framework's, unchanged.
  [[nodiscard]] virtual util::Error DropIndex() = 0;

  /// Declares indexes on the fields `idxFields` (paths into the documents). Returns whether the
  /// server says the collection must be re-indexed (Reindex); the client does not act on it.
  /// Errors: the RPC framework's, unchanged.
  [[nodiscard]] virtual util::Result<bool> EnsureIndexOn(
      std::span<const std::string> idxFields) = 0;
  /// @overload
  [[nodiscard]] util::Result<bool> EnsureIndexOn(
      std::initializer_list<std::string> idxFields = {}) {
    return EnsureIndexOn(std::span<const std::string>(idxFields.begin(), idxFields.size()));
  }
  /// A new atomic rule set for the document `id`: no rules, no replacements, the client's
  /// identifier and the handle's time-out. Sends nothing and cannot fail. Chain on the result
  /// within one statement, or keep the owner (<quarndb/builder.h>).
  virtual BuilderPtr<AtomicRuleSet> Atomic(std::string id) = 0;

  /// A new finder on this collection: skip 0, limit 0, match all, no conditions, no sort, the
  /// handle's time-out. Sends nothing. Chain on the result within one statement, or keep the
  /// owner (<quarndb/builder.h>).
  virtual BuilderPtr<Finder> Find() = 0;

  /// The document `id` when it meets every condition of `conds`. Null entries of `conds` are
  /// dropped; an empty `conds` sends no conditions at all, a list of only null entries sends an
  /// empty one. Errors: ErrNotFound when the server answers NOT_FOUND (no such document, or it
  /// does not meet the conditions); a client error before anything is sent when a condition
  /// cannot be encoded; the error of AsDoc when the answer is not a document envelope; other
  /// RPC errors unchanged.
  [[nodiscard]] virtual util::Result<std::shared_ptr<Document>> Get(const std::string& id,
                                                                    Conditions conds) = 0;
  /// @overload
  [[nodiscard]] util::Result<std::shared_ptr<Document>> Get(const std::string& id,
                                                            ConditionList conds = {}) {
    return Get(id, Conditions(conds.begin(), conds.size()));
  }

  /// Get, then the document's JSON decoded into `obj` (Document::Decode). Errors: those of Get,
  /// then the decoder's (`obj` may then be partly filled).
  template <typename T>
  [[nodiscard]] util::Error GetAndDecode(const std::string& id, T& obj, Conditions conds) {
    util::Result<std::shared_ptr<Document>> doc = Get(id, conds);
    if (!doc.ok()) return doc.error();
    return (*doc)->Decode(obj);
  }
  /// @overload
  template <typename T>
  [[nodiscard]] util::Error GetAndDecode(const std::string& id, T& obj, ConditionList conds = {}) {
    return GetAndDecode(id, obj, Conditions(conds.begin(), conds.size()));
  }

  /// Get, then the document's own JSON (without its metadata). Errors: those of Get.
  [[nodiscard]] virtual util::Result<std::string> GetJSON(const std::string& id,
                                                          Conditions conds) = 0;
  /// @overload
  [[nodiscard]] util::Result<std::string> GetJSON(const std::string& id, ConditionList conds = {}) {
    return GetJSON(id, Conditions(conds.begin(), conds.size()));
  }

  /// GetManyEx(getBy, 0, 0, ids).
  [[nodiscard]] util::Result<std::shared_ptr<Cursor>> GetMany(getby::Condition getBy,
                                                              std::span<const std::string> ids) {
    return GetManyEx(getBy, 0, 0, ids);
  }
  /// @overload
  [[nodiscard]] util::Result<std::shared_ptr<Cursor>> GetMany(
      getby::Condition getBy, std::initializer_list<std::string> ids) {
    return GetManyEx(getBy, 0, 0, std::span<const std::string>(ids.begin(), ids.size()));
  }

  /// The documents the server selects by `ids` under `getBy`, skipping `skip` and returning at
  /// most `limit` (0: no limit), in one streamed call, as a cursor in the server's order. Two
  /// documents with one identifier keep the first. No documents is an empty cursor, not an
  /// error, when the server answers NOT_FOUND at once or sends an empty result.
  /// Errors: "quarndb: no IDs specified" (nothing sent) when `ids` is empty; ErrNotFound when
  /// the stream fails with NOT_FOUND after it opened; the deadline-exceeded error; the JSON
  /// reader's error when the answer is not a JSON array of base64 texts or null; other RPC
  /// errors unchanged. Elements that are not document envelopes are skipped.
  [[nodiscard]] virtual util::Result<std::shared_ptr<Cursor>> GetManyEx(
      getby::Condition getBy, int64_t skip, int64_t limit, std::span<const std::string> ids) = 0;
  /// @overload
  [[nodiscard]] util::Result<std::shared_ptr<Cursor>> GetManyEx(
      getby::Condition getBy, int64_t skip, int64_t limit, std::initializer_list<std::string> ids) {
    return GetManyEx(getBy, skip, limit, std::span<const std::string>(ids.begin(), ids.size()));
  }

  /// Whether the server has an index on `field`. Errors: the RPC framework's, unchanged.
  [[nodiscard]] virtual util::Result<bool> HasIndex(const std::string& field) = 0;

  /// The collection name, unchanged.
  virtual std::string Name() const = 0;

  /// Asks the server to rebuild the collection's indexes, spacing its work by `pace`.
  /// Errors: the RPC framework's, unchanged.
  [[nodiscard]] virtual util::Error Reindex(std::chrono::nanoseconds pace) = 0;

  /// Stores `obj` (any value with a JSON form; pointers and optionals as what they hold; a C
  /// string is text) and returns its identifier as the server reports it (empty when the
  /// server gives none). The server stores JSON objects only: a value whose JSON form is not an
  /// object (a number, a text, null) is refused with INVALID_ARGUMENT "obj must be a JSON
  /// object". To store JSON text you already have, use SetJSON.
  /// Errors, nothing sent: INVALID_ARGUMENT "obj cannot be nil" when there is no value at all
  /// (nullptr, a null pointer, an empty optional, an absent util::Value); the encoder's error;
  /// the error of WriteOptions::Err(). Then the RPC framework's, unchanged.
  template <typename T>
  [[nodiscard]] util::Result<std::string> Set(const SetOptions& opt, const T& obj) {
    util::Result<std::string> text = internal::EncodeObj(obj);
    if (!text.ok()) return text.error();
    return SetJSON(opt, *text);
  }

  /// Stores the JSON text `jsonb` as it is (not examined) and returns the identifier.
  /// Errors: the error of WriteOptions::Err(), nothing sent; the RPC framework's, unchanged.
  [[nodiscard]] virtual util::Result<std::string> SetJSON(const SetOptions& opt,
                                                          const std::string& jsonb) = 0;

  /// Stores every value of `objs` in one streamed call and returns the identifiers in the
  /// server's order. Every value is encoded first: a value that is absent or cannot be encoded
  /// is returned as in Set and nothing is sent. Then as SetManyJSON.
  template <typename Range>
  requires requires(const Range& r) { std::begin(r), std::end(r); }
  [[nodiscard]] util::Result<std::vector<std::string>> SetMany(const SetOptions& opt,
                                                               const Range& objs) {
    std::vector<std::string> texts;
    for (const auto& obj : objs) {
      util::Result<std::string> text = internal::EncodeObj(obj);
      if (!text.ok()) return text.error();
      texts.push_back(std::move(*text));
    }
    return SetManyJSON(opt, texts);
  }
  /// @overload
  template <typename T>
  [[nodiscard]] util::Result<std::vector<std::string>> SetMany(const SetOptions& opt,
                                                               std::initializer_list<T> objs) {
    return SetMany<std::initializer_list<T>>(opt, objs);
  }

  /// Stores the JSON texts `jsons` as they are, in one streamed call: messages of
  /// ObjStreamChunkSize() texts, each repeating the options as they read when it is built.
  /// Replies are read while the texts are sent. Returns the identifiers of every reply in order
  /// (an empty list when there are none). Errors: the error of WriteOptions::Err(), nothing
  /// sent; the deadline-exceeded error when the handle's or the options' time-out passes; the
  /// stream's error when it cannot be opened or breaks. On error no identifier is returned, also
  /// when some were received.
  [[nodiscard]] virtual util::Result<std::vector<std::string>> SetManyJSON(
      const SetOptions& opt, std::span<const std::string> jsons) = 0;
};

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_COLLECTION_H_
