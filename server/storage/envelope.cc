#include "server/storage/envelope.h"

#include <atomic>
#include <chrono>
#include <random>

#include "quarndb/documentenvelope.h"
#include <quarndb/util/json.h>
#include <quarndb/util/uid.h>

namespace quarndb::server {
namespace {

// The identifier text of a document, or an error when its "_id" cannot serve as one.
util::Result<std::string> IdOf(std::string_view doc) {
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

util::Result<DocPtr> Build(const util::Time& ts, const std::optional<util::Time>& exp,
                           std::string_view ext, std::string_view doc, std::string id) {
  auto d = std::make_shared<StoredDoc>();
  d->id = std::move(id);
  d->exp = exp;
  if (!AppendEnvelope(d->envelope, ts, exp, ext, doc)) {
    return InvalidArgument("the document's times cannot be written as RFC 3339 text");
  }
  // The document is the envelope's last member, just before its closing brace.
  d->doc_len = doc.size();
  d->doc_pos = d->envelope.size() - 1 - doc.size();
  return DocPtr(std::move(d));
}

// An envelope member that the codec rejected.
util::Error BadEnvelope(const util::Error& err) {
  return InvalidArgument("invalid envelope: " + err.message());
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
  if (ext.empty()) return std::string();
  util::Result<std::string> c = util::JSONCompact(ext, kExtCheck);
  if (!c.ok())
    return InvalidArgument("extended metadata is not valid JSON: " + c.error().message());
  return std::move(*c);
}

}  // namespace

util::Error InvalidArgument(std::string msg) {
  return util::Error::Status(util::kInvalidArgument, std::move(msg));
}

util::Error NotFound(std::string msg) {
  return util::Error::Status(util::kNotFound, std::move(msg));
}

std::string NewDocId() {
  static std::atomic<uint64_t> counter{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32 | rd()) >> 16;
  }()};
  // 11 digits of milliseconds since the epoch, then 9 of a per-process counter with a random
  // start: identifiers made later sort later, and two servers rarely collide.
  uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string id(20, '0');
  for (int i = 10; i >= 0; --i, ms /= 62) id[i] = util::kBase62Digits[ms % 62];
  for (int i = 19; i >= 11; --i, n /= 62) id[i] = util::kBase62Digits[n % 62];
  return id;
}

util::Result<DocPtr> MakeDoc(std::string_view obj, const WriteMeta& meta) {
  util::Result<std::string> doc = util::JSONCompact(obj, kDocCheck);
  if (!doc.ok()) return InvalidArgument("obj is not valid JSON: " + doc.error().message());
  if (doc->empty() || doc->front() != '{') return InvalidArgument("obj must be a JSON object");
  util::Result<std::string> ext = CompactExt(meta.ext);
  if (!ext.ok()) return ext.error();
  std::optional<util::Time> exp;
  if (meta.ttl_ns > 0) exp = meta.ts.Add(meta.ttl_ns);

  std::string id;
  if (!util::JSONLocate(*doc, "_id")) {
    id = NewDocId();
    std::string member = "\"_id\":" + util::JSONQuote(id);
    doc->insert(1, *doc == "{}" ? member : member + ",");
  } else {
    util::Result<std::string> r = IdOf(*doc);
    if (!r.ok()) return r.error();
    id = std::move(*r);
  }
  return Build(meta.ts, exp, *ext, *doc, std::move(id));
}

util::Result<DocPtr> ParseEnvelope(std::string_view envelope) {
  // Envelopes are stored compact. Text without any white space is compact already and is read
  // once; other text is compacted first.
  std::string compact;
  std::string_view env = envelope;
  if (env.find_first_of(" \t\r\n") != std::string_view::npos) {
    util::Result<std::string> c = util::JSONCompact(envelope, kEnvelopeCheck);
    if (!c.ok()) return InvalidArgument("envelope is not valid JSON: " + c.error().message());
    compact = std::move(*c);
    env = compact;
  }
  util::Result<EnvelopeParts> parts = ReadEnvelope(env, kEnvelopeCheck);
  if (!parts.ok()) return BadEnvelope(parts.error());
  if (!parts->doc || env[parts->doc->begin] != '{') {
    return InvalidArgument("envelope member doc must be an object");
  }
  std::string_view doc = env.substr(parts->doc->begin, parts->doc->end - parts->doc->begin);
  util::Result<std::string> id = IdOf(doc);
  if (!id.ok()) return id.error();
  auto d = std::make_shared<StoredDoc>();
  d->id = std::move(*id);
  d->exp = parts->exp;
  d->doc_pos = parts->doc->begin;
  d->doc_len = doc.size();
  d->envelope = compact.empty() ? std::string(envelope) : std::move(compact);
  return DocPtr(std::move(d));
}

util::Result<DocPtr> ReplaceDoc(const StoredDoc& old, std::string_view doc,
                                std::optional<std::string_view> meta_json,
                                std::optional<std::string_view> ext_json) {
  util::Result<std::string> cdoc = util::JSONCompact(doc, kDocCheck);
  if (!cdoc.ok()) {
    return InvalidArgument("updated document is not valid JSON: " + cdoc.error().message());
  }
  util::Result<std::string> id = IdOf(*cdoc);
  if (!id.ok()) return id.error();
  if (*id != old.id) return InvalidArgument("an update must not change the document _id");

  util::Time ts = util::Time::NowUTC();
  std::optional<util::Time> exp = old.exp;
  std::string ext = util::JSONGet(old.envelope, "meta.ext").raw;
  if (meta_json) {
    const size_t first = meta_json->find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || (*meta_json)[first] != '{' ||
        util::JSONValidate(*meta_json, kExtCheck)) {
      return InvalidArgument("newMeta must be a JSON object");
    }
    util::Result<EnvelopeParts> m = ReadEnvelopeMeta(*meta_json, kExtCheck);
    if (!m.ok()) return BadEnvelope(m.error());
    ts = m->ts;
    exp = m->exp;
    ext.clear();
    if (m->ext) {
      const std::string_view raw = meta_json->substr(m->ext->begin, m->ext->end - m->ext->begin);
      if (raw != "null") {
        util::Result<std::string> e = CompactExt(raw);
        if (!e.ok()) return e.error();
        ext = std::move(*e);
      }
    }
  }
  if (ext_json) {
    util::Result<std::string> e = CompactExt(*ext_json);
    if (!e.ok()) return e.error();
    ext = std::move(*e);
  }
  return Build(ts, exp, ext, *cdoc, std::move(*id));
}

}  // namespace quarndb::server
