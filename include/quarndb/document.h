/// @file
/// Documents: one JSON document of a collection together with the metadata the server keeps for
/// it (timestamp, optional expiration, extended metadata of the caller's choosing).
///
/// The server hands documents over as envelopes, JSON objects of the form
/// `{"meta":{"ts":"2023-12-18T14:06:05.5Z","exp":"...","ext":<any JSON>},"doc":<the document>}`.
/// AsDoc turns one envelope into a Document; Export() writes it back. Both go through the
/// envelope codec of quarndb/documentenvelope.h, which the reference server uses too. The
/// document's JSON is kept as the raw bytes received and never parsed as a whole unless the caller
/// asks (Decode, Map): ID() and Field() read single values straight from the text.
///
/// Documents are shared as std::shared_ptr<Document>. Thread-safety: const operations may run
/// concurrently; SetExtended and SetExtendedJSON need the document to themselves.
#ifndef QUARNDB_QUARNDB_DOCUMENT_H_
#define QUARNDB_QUARNDB_DOCUMENT_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <quarndb/util/encdec.h>
#include <quarndb/util/error.h>
#include <quarndb/util/json.h>
#include <quarndb/util/result.h>
#include <quarndb/util/time.h>
#include <quarndb/util/value.h>

namespace quarndb {

/// The metadata of one document. JSON form: {"ts":...,"exp":...,"ext":...} in that order, "exp"
/// left out when absent, "ext" left out when empty and otherwise embedded as a JSON value.
struct DocMeta {
  /// The document's timestamp; the zero time is written 0001-01-01T00:00:00Z.
  util::Time TimeStamp;
  /// When the document expires; absent: never.
  std::optional<util::Time> Expiration;
  /// Extended metadata: the text of one JSON value, or empty for none.
  std::string Extended;
};

///@{
/// EncodeJSON / DecodeJSON support. Encoding fails (throws, which EncodeJSON reports) for a time
/// whose year lies outside 0..9999 and for Extended that is not valid JSON. Decoding accepts
/// "ts" and "exp" as RFC 3339 text or null, and any JSON value as "ext".
/// Written for any nlohmann JSON type (util/jsontype.h).
template <util::JSONType J>
void to_json(J& j, const DocMeta& m) {
  // Built in a local first: when a member throws (a time outside years 0..9999), `j` may be an
  // object still under construction whose destructor never runs.
  J out = J::object();
  util::to_json(out["ts"], m.TimeStamp);
  if (m.Expiration) util::to_json(out["exp"], *m.Expiration);
  if (!m.Extended.empty()) util::to_json(out["ext"], util::RawJSON{m.Extended});
  j = std::move(out);
}
template <util::JSONType J>
void from_json(const J& j, DocMeta& m) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    throw J::type_error::create(
        302, std::string("cannot decode ") + j.type_name() + " into document metadata", &j);
  }
  if (auto it = j.find("ts"); it != j.end() && !it->is_null()) util::from_json(*it, m.TimeStamp);
  if (auto it = j.find("exp"); it != j.end()) {
    if (it->is_null()) {
      m.Expiration.reset();
    } else {
      util::Time t;
      util::from_json(*it, t);
      m.Expiration = t;
    }
  }
  if (auto it = j.find("ext"); it != j.end()) {
    m.Extended = it->dump(-1, ' ', false, J::error_handler_t::replace);
  }
}
///@}

class DocumentImpl;

/// One document. The only implementation is made by AsDoc and NewDocument.
///
/// Views: JSON() and Extended() return views into the document's own bytes, valid while the
/// document lives (and, for Extended, until the next SetExtended*). Keep the shared_ptr for as
/// long as the view is used; a view taken from a temporary dangles at the end of the statement:
/// @code{.cpp}
///   std::shared_ptr<Document> doc = *coll->Get("a");  // keep the document ...
///   std::string_view json = doc->JSON();               // ... while its view is in use
///   std::string copy((*coll->Get("a"))->JSON());       // or copy within the statement
/// @endcode
class Document {
 public:
  virtual ~Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  /// Decodes the document's JSON into `obj` (members matched to fields by their JSON names).
  /// Errors: the decoder's; `obj` may then be partly filled.
  template <typename T>
  [[nodiscard]] util::Error Decode(T& obj) const {
    return util::DecodeJSON(JSON(), obj);
  }

  /// The same for the extended metadata. Empty extended metadata is not valid JSON and gives
  /// the decoder's error.
  template <typename T>
  [[nodiscard]] util::Error DecodeExtended(T& to) const {
    return util::DecodeJSON(Extended(), to);
  }

  /// The envelope text, compact: {"meta":{"ts":..[,"exp":..][,"ext":..]},"doc":..}, with "ext"
  /// and "doc" compacted (a document never given JSON is written null). Empty when it cannot be
  /// written: a time whose year lies outside 0..9999, or "ext" or "doc" not valid JSON.
  virtual std::string Export() const = 0;

  /// Export() indented with two spaces; empty when Export() is.
  virtual std::string ExportPretty() const = 0;

  /// The extended metadata as stored (no copy; valid until the next SetExtended* or the end of
  /// the document). Empty for none.
  virtual std::string_view Extended() const = 0;

  /// The value at the dotted path `field` of the document's JSON ("address.city", "tags.0").
  /// Never an error: a missing value is a result whose Exists() is false.
  virtual util::PathResult Field(std::string_view field) const = 0;

  /// The identifier: the text form of the member "_id" (42 -> "42", 4.50 -> "4.5", true ->
  /// "true", a string its text, an object or array its raw JSON). Empty when "_id" is missing
  /// or null.
  virtual std::string ID() const = 0;

  /// The document's JSON as received (no copy; valid as long as the document, see the class
  /// comment).
  virtual std::string_view JSON() const = 0;

  /// The document's JSON indented with two spaces; empty when it is not valid JSON.
  virtual std::string JSONPretty() const = 0;

  /// A copy of the document's JSON.
  virtual std::string JSONString() const = 0;

  /// The document's JSON shortened for display by util::StrEllipsis with limit `maxLen`: whole
  /// when shorter than `maxLen` bytes, else cut at a break character and ended with "...".
  virtual std::string JSONStringOrEllipsis(size_t maxLen) const = 0;

  /// The document's JSON decoded into a new map (numbers as float64, objects as maps, arrays
  /// as lists). An empty map when it does not decode into one (an array, invalid JSON).
  virtual util::Value::MapType Map() const = 0;

  /// The metadata (no copy; valid until the next SetExtended* or the end of the document).
  virtual const DocMeta& Metadata() const = 0;

  /// Encodes `obj` with util::EncodeJSON and stores it as the extended metadata.
  /// Errors: the encoder's; the extended metadata is then unchanged.
  template <typename T>
  [[nodiscard]] util::Error SetExtended(const T& obj) {
    util::Result<std::string> text = util::EncodeJSON(obj);
    if (!text.ok()) return text.error();
    return SetExtendedJSON(std::move(*text));
  }

  /// Stores `jsonb` (moved in, not copied) as the extended metadata when it is exactly one valid
  /// JSON value, white space around it allowed. Error "invalid JSON" otherwise (the empty text
  /// included); the extended metadata is then unchanged.
  [[nodiscard]] virtual util::Error SetExtendedJSON(std::string jsonb) = 0;

 private:
  /// Only DocumentImpl derives from Document.
  friend class DocumentImpl;
  Document() = default;

  /// Package-internal updates, kept for the package's own use.
  /// Sets the timestamp to now.
  virtual void reTimestamp() = 0;
  /// Replaces the document's JSON.
  virtual void replaceJSON(std::string json) = 0;
  /// Replaces the whole metadata.
  virtual void replaceMetadata(DocMeta meta) = 0;
};

/// Decodes one envelope into a new document, by the rules of ReadEnvelope: "meta" and "doc" may
/// be missing (zero timestamp, empty document); "ts" and "exp" may be null or missing (zero
/// timestamp, no expiration); other members are ignored.
/// The document's JSON and "ext" are kept byte for byte as they appear in `rawDatum`.
/// Errors: text that is not exactly one valid JSON value (nesting deeper than
/// util::kMaxJSONDepth included); an object anywhere in it holding a member name twice; a value
/// that is not an object; a "meta" that is not an object; a "ts" or "exp" that is not RFC 3339
/// text.
[[nodiscard]] util::Result<std::shared_ptr<Document>> AsDoc(std::string_view rawDatum);

/// AsDoc(rawDatum) for an envelope the caller hands over: the document keeps `rawDatum` itself
/// and reads its JSON from there, so the document text is not copied. On error `rawDatum` is
/// left as it was.
[[nodiscard]] util::Result<std::shared_ptr<Document>> AsDocOwning(std::string&& rawDatum);

/// A new document holding `json` (kept as given) and `meta`. For building documents locally,
/// for example before exporting them as envelopes.
std::shared_ptr<Document> NewDocument(std::string json, DocMeta meta = {});

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_DOCUMENT_H_
