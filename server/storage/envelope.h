// Stored documents of the reference server. A stored document keeps the envelope text that is
// sent to clients ({"meta":{"ts":...,"exp":...,"ext":...},"doc":...}) together with its
// identifier and expiration, so reads, backups and the write-ahead log hand out the same bytes
// without encoding anything again.
//
// Thread-safety: a StoredDoc never changes after it is made and is shared by pointer; the free
// functions keep no state.
#ifndef QUARNDB_SERVER_STORAGE_ENVELOPE_H_
#define QUARNDB_SERVER_STORAGE_ENVELOPE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <quarndb/util/result.h>
#include <quarndb/util/time.h>

namespace quarndb::server {

struct StoredDoc {
  std::string id;                 // text form of the document's "_id"
  std::string envelope;           // compact envelope JSON
  size_t doc_pos = 0;             // where the document's own JSON starts in `envelope`
  size_t doc_len = 0;             // and its length
  std::optional<util::Time> exp;  // absent: never expires

  std::string_view doc() const { return std::string_view(envelope).substr(doc_pos, doc_len); }
  bool ExpiredAt(const util::Time& now) const { return exp && !exp->After(now); }
};
using DocPtr = std::shared_ptr<const StoredDoc>;

// How a document is written.
struct WriteMeta {
  util::Time ts;         // the server's timestamp of the write
  int64_t ttl_ns = 0;    // > 0: the document expires ts + ttl
  std::string_view ext;  // extended metadata JSON, empty for none
};

// Builds the stored form of the client's document JSON `obj`. The document must be a JSON
// object; when it has no "_id" a member "_id" holding a fresh NewDocId() is added in front.
// Its "_id" must be a non-empty string, a number or a boolean. `meta.ext`, when not empty,
// must be one valid JSON value. Neither may hold a member name twice in any object, nor nest
// so deep that the envelope would exceed util::kMaxJSONDepth. Errors are status errors with
// code INVALID_ARGUMENT naming the fault.
[[nodiscard]] util::Result<DocPtr> MakeDoc(std::string_view obj, const WriteMeta& meta);

// Reads an envelope as stored in backups and logs, by the rules of the document envelope codec
// (quarndb/documentenvelope.h: "meta" with optional "ts", "exp" and "ext"), with the server's
// own demands on top: the strict JSON check (no member name twice, no lone surrogate escape,
// no number beyond a double) and a "doc" that is an object with a usable "_id". The bytes are
// kept as given when they are compact, compacted otherwise. Errors name what is wrong
// (INVALID_ARGUMENT).
[[nodiscard]] util::Result<DocPtr> ParseEnvelope(std::string_view envelope);

// Replaces the document JSON of `old` by `doc` and, when given, its metadata by `meta_json`
// (a DocMeta object) and its extended metadata by `ext_json`. The identifier must stay the
// same. Used by atomic updates.
[[nodiscard]] util::Result<DocPtr> ReplaceDoc(const StoredDoc& old, std::string_view doc,
                                              std::optional<std::string_view> meta_json,
                                              std::optional<std::string_view> ext_json);

// A fresh document identifier: 20 characters of base 62 that sort in creation order within
// one server process.
std::string NewDocId();

// An INVALID_ARGUMENT status error with `msg`.
util::Error InvalidArgument(std::string msg);
// A NOT_FOUND status error with `msg`.
util::Error NotFound(std::string msg);

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_STORAGE_ENVELOPE_H_
