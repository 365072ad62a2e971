/*
 * Turns JSON from writers into StoredDoc objects: one compact envelope text with metadata and
 * document, plus the identifier, the expiry and the position of the document inside that text.
 * MakeDoc serves new writes, ReplaceDoc updates, and ParseEnvelope texts that are envelopes
 * already. All three compact and check their input before reading from it, and take a given
 * identifier through IdOf. The first two then assemble the text in Build, while ParseEnvelope
 * keeps the compacted input and records the offsets itself.
 */
#include "server/envelope.h"

#include <atomic>
#include <chrono>
#include <random>

#include <quarndb/util/json.h>

namespace quarndb::server {
namespace {

constexpr int kInvalidArgument = 3;
constexpr int kNotFound = 5;

// The identifier text of a document, or an error when its "_id" cannot serve as one.
util::Result<std::string> IdOf(std::string_view doc) {
  // Only a string can be empty, so only that case tests for it. Null, objects and arrays end in
  // the default case.
  util::PathResult r = util::JSONGet(doc, "_id");
  switch (r.kind) {
    case util::JSONKind::kString:
      if (r.str.empty()) return InvalidArgument("document _id must not be empty");
      return r.str;
    case util::JSONKind::kNumber:
    case util::JSONKind::kTrue:
    case util::JSONKind::kFalse:
      return r.String();
    default:
      return InvalidArgument("document _id must be a string, a number or a boolean");
  }
}

// Appends ext and doc as they are, so callers must pass checked, compact JSON; an empty ext leaves
// the member out. The document's position is taken just after its member name is written. With a
// 20-character time and neither exp nor ext, the prefix is 14 + 22 + 8 = 44 bytes, so the document
// {"_id":"a"} gets doc_pos 44 and doc_len 11, and the closing brace makes 56 bytes.
DocPtr Build(const util::Time& ts, const std::optional<util::Time>& exp, std::string_view ext,
             std::string_view doc, std::string id) {
  auto d = std::make_shared<StoredDoc>();
  d->id = std::move(id);
  d->exp = exp;
  std::string& e = d->envelope;
  e.reserve(doc.size() + ext.size() + 96);
  e += "{\"meta\":{\"ts\":";
  util::JSONQuoteTo(e, ts.FormatRFC3339());
  if (exp) {
    e += ",\"exp\":";
    util::JSONQuoteTo(e, exp->FormatRFC3339());
  }
  if (!ext.empty()) {
    e += ",\"ext\":";
    e += ext;
  }
  e += "},\"doc\":";
  d->doc_pos = e.size();
  d->doc_len = doc.size();
  e += doc;
  e += '}';
  return d;
}

// A successful result may still hold no time: that is how an optional member of kind null is
// reported. With `required` set, the same member is an error.
util::Result<std::optional<util::Time>> ReadTime(std::string_view json, std::string_view path,
                                                 bool required) {
  util::PathResult r = util::JSONGet(json, path);
  if (r.kind == util::JSONKind::kNull && !required) return std::optional<util::Time>();
  if (r.kind != util::JSONKind::kString) {
    return InvalidArgument("envelope member " + std::string(path) + " must be a time text");
  }
  util::Result<util::Time> t = util::Time::ParseRFC3339(r.str);
  if (!t.ok())
    return InvalidArgument("envelope member " + std::string(path) + ": " + t.error().message());
  return std::optional<util::Time>(*t);
}

// Documents and extended metadata are checked so that the envelope made from them stays within
// the nesting limit (a document sits one level down, extended metadata two) and reads the same
// in every reader (no member name twice, no lone surrogate escape, no number beyond a double): the
// identifier the server reads must be the one every client decodes.
constexpr util::JSONCheck kDocCheck{.max_depth = util::kMaxJSONDepth - 1,
                                    .unique_members = true,
                                    .paired_surrogates = true,
                                    .finite_numbers = true};
constexpr util::JSONCheck kExtCheck{.max_depth = util::kMaxJSONDepth - 2,
                                    .unique_members = true,
                                    .paired_surrogates = true,
                                    .finite_numbers = true};
constexpr util::JSONCheck kEnvelopeCheck = util::JSONCheck::Strict();

util::Result<std::string> CompactExt(std::string_view ext) {
  // Empty means no extended metadata. It must return before the JSON check, since an empty text is
  // not valid JSON.
  if (ext.empty()) return std::string();
  util::Result<std::string> c = util::JSONCompact(ext, kExtCheck);
  if (!c.ok())
    return InvalidArgument("extended metadata is not valid JSON: " + c.error().message());
  return std::move(*c);
}

}  // namespace

util::Error InvalidArgument(std::string msg) {
  return util::Error::Status(kInvalidArgument, std::move(msg));
}

util::Error NotFound(std::string msg) { return util::Error::Status(kNotFound, std::move(msg)); }

std::string NewDocId() {
  static constexpr char kDigits[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The static is initialized once even when threads race here. The shift leaves a start below
  // 2^48, while nine base-62 digits hold about 1.35e16 values, so the counter has ample room
  // before its digits wrap.
  static std::atomic<uint64_t> counter{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32 | rd()) >> 16;
  }()};
  // 11 digits of milliseconds since the epoch, then 9 of a per-process counter with a random
  // start: identifiers made later sort later, and two servers rarely collide.
  uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  // Relaxed order is enough: the increment is atomic, so no two threads get the same value, and no
  // other data depends on it.
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string id(20, '0');
  // Fills from the right, lowest digit first: 125 gives '1' at index 10, then '2' at index 9, and
  // zeros before them. Fixed width and digits in ascending ASCII order make byte order agree with
  // numeric order.
  for (int i = 10; i >= 0; --i, ms /= 62) id[i] = kDigits[ms % 62];
  for (int i = 19; i >= 11; --i, n /= 62) id[i] = kDigits[n % 62];
  return id;
}

util::Result<DocPtr> MakeDoc(std::string_view obj, const WriteMeta& meta) {
  util::Result<std::string> doc = util::JSONCompact(obj, kDocCheck);
  if (!doc.ok()) return InvalidArgument("obj is not valid JSON: " + doc.error().message());
  // Compacting removed any leading blanks, so the first character tells the kind of value.
  if (doc->empty() || doc->front() != '{') return InvalidArgument("obj must be a JSON object");
  util::Result<std::string> ext = CompactExt(meta.ext);
  if (!ext.ok()) return ext.error();
  std::optional<util::Time> exp;
  // A zero or negative ttl means the document does not expire.
  if (meta.ttl_ns > 0) exp = meta.ts.Add(meta.ttl_ns);

  std::string id;
  if (!util::JSONLocate(*doc, "_id")) {
    id = NewDocId();
    std::string member = "\"_id\":" + util::JSONQuote(id);
    // Inserts just after the opening brace: {"a":1} becomes {"_id":"X","a":1}. An empty object
    // takes no comma, as one before the closing brace would be invalid; compacting has already
    // reduced "{ }" to "{}".
    doc->insert(1, *doc == "{}" ? member : member + ",");
  } else {
    util::Result<std::string> r = IdOf(*doc);
    if (!r.ok()) return r.error();
    id = std::move(*r);
  }
  return Build(meta.ts, exp, *ext, *doc, std::move(id));
}

util::Result<DocPtr> ParseEnvelope(std::string_view envelope) {
  util::Result<std::string> env = util::JSONCompact(envelope, kEnvelopeCheck);
  if (!env.ok()) return InvalidArgument("envelope is not valid JSON: " + env.error().message());
  if (env->empty() || env->front() != '{') return InvalidArgument("envelope must be an object");
  // The write time is required and must parse, but it is not copied out: it stays in the envelope
  // text.
  util::Result<std::optional<util::Time>> ts = ReadTime(*env, "meta.ts", true);
  if (!ts.ok()) return ts.error();
  util::Result<std::optional<util::Time>> exp = ReadTime(*env, "meta.exp", false);
  if (!exp.ok()) return exp.error();
  // The span counts bytes of the compacted text, not of the caller's, so the compacted text is the
  // one that must be stored with it.
  std::optional<util::JSONSpan> span = util::JSONLocate(*env, "doc");
  if (!span || (*env)[span->begin] != '{') {
    return InvalidArgument("envelope member doc must be an object");
  }
  std::string_view doc = std::string_view(*env).substr(span->begin, span->end - span->begin);
  util::Result<std::string> id = IdOf(doc);
  if (!id.ok()) return id.error();
  auto d = std::make_shared<StoredDoc>();
  d->id = std::move(*id);
  d->exp = *exp;
  d->doc_pos = span->begin;
  d->doc_len = span->end - span->begin;
  // Moved last, because `doc` is a view into this string and IdOf had to read it first. The
  // offsets stay valid after the move.
  d->envelope = std::move(*env);
  return DocPtr(std::move(d));
}

// Builds the successor of `old` without changing it. By default the write time becomes now, and
// expiry and extended metadata carry over. A given meta_json replaces all three, and ext_json,
// applied after it, has the last word on the extended metadata; an empty ext_json clears it.
util::Result<DocPtr> ReplaceDoc(const StoredDoc& old, std::string_view doc,
                                std::optional<std::string_view> meta_json,
                                std::optional<std::string_view> ext_json) {
  util::Result<std::string> cdoc = util::JSONCompact(doc, kDocCheck);
  if (!cdoc.ok()) {
    return InvalidArgument("updated document is not valid JSON: " + cdoc.error().message());
  }
  util::Result<std::string> id = IdOf(*cdoc);
  if (!id.ok()) return id.error();
  // The store looks documents up by identifier, so an update that changed it is refused.
  if (*id != old.id) return InvalidArgument("an update must not change the document _id");

  util::Time ts = util::Time::NowUTC();
  std::optional<util::Time> exp = old.exp;
  std::string ext = util::JSONGet(old.envelope, "meta.ext").raw;
  if (meta_json) {
    util::Result<std::string> m = util::JSONCompact(*meta_json, kExtCheck);
    if (!m.ok() || m->front() != '{') return InvalidArgument("newMeta must be a JSON object");
    util::Result<std::optional<util::Time>> mts = ReadTime(*m, "ts", false);
    if (!mts.ok()) return mts.error();
    util::Result<std::optional<util::Time>> mexp = ReadTime(*m, "exp", false);
    if (!mexp.ok()) return mexp.error();
    // The new metadata is taken whole, not merged: without a ts the time is a default util::Time
    // rather than now, and without an exp the old expiry is dropped.
    ts = mts->value_or(util::Time());
    exp = *mexp;
    util::PathResult mext = util::JSONGet(*m, "ext");
    // An explicit null means none. Kept as text, it would make Build write an ext member holding
    // null.
    ext = mext.raw == "null" ? std::string() : mext.raw;
  }
  if (ext_json) {
    util::Result<std::string> e = CompactExt(*ext_json);
    if (!e.ok()) return e.error();
    ext = std::move(*e);
  }
  return Build(ts, exp, ext, *cdoc, std::move(*id));
}

}  // namespace quarndb::server
