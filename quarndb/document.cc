#include <nlohmann/json.hpp>
#include <utility>

#include "quarndb/documentenvelope.h"
#include "util/internal/jsontokens.h"
#include <quarndb/document.h>
#include <quarndb/util/strings.h>

namespace quarndb {

// The one implementation of Document: the envelope's parts as received.
class DocumentImpl final : public Document {
 public:
  // The document's JSON is the `len` bytes at `pos` of `text`, which the document keeps: the
  // whole text of a document made locally, or the envelope it was read from. `checked`: the
  // JSON was found valid when it was read, so its fields are read without checking it again.
  DocumentImpl(std::string text, size_t pos, size_t len, DocMeta meta, bool checked)
      : text_(std::move(text)),
        doc_(std::string_view(text_).substr(pos, len)),
        meta_(std::move(meta)),
        checked_(checked) {}

  std::string Export() const override {
    util::Result<std::string> ext = std::string();
    if (!meta_.Extended.empty()) ext = util::JSONCompact(meta_.Extended);
    util::Result<std::string> doc = std::string();
    if (!doc_.empty()) doc = util::JSONCompact(doc_);
    std::string out;
    if (!ext.ok() || !doc.ok() ||
        !AppendEnvelope(out, meta_.TimeStamp, meta_.Expiration, *ext, *doc)) {
      return "";
    }
    return out;
  }

  std::string ExportPretty() const override {
    const std::string env = Export();
    if (env.empty()) return "";
    util::Result<std::string> pretty = util::JSONIndent(env);
    return pretty.ok() ? std::move(*pretty) : std::string();
  }

  std::string_view Extended() const override { return meta_.Extended; }

  util::PathResult Field(std::string_view field) const override {
    return checked_ ? util::internal::JSONGetKnownValid(doc_, field) : util::JSONGet(doc_, field);
  }

  std::string ID() const override { return Field("_id").String(); }

  std::string_view JSON() const override { return doc_; }

  std::string JSONPretty() const override {
    util::Result<std::string> pretty = util::JSONIndent(doc_);
    return pretty.ok() ? std::move(*pretty) : std::string();
  }

  std::string JSONString() const override { return std::string(doc_); }

  std::string JSONStringOrEllipsis(size_t maxLen) const override {
    return util::StrEllipsis(doc_, maxLen);
  }

  util::Value::MapType Map() const override {
    util::Value::MapType m;
    if (util::DecodeJSON(doc_, m)) return {};
    return m;
  }

  const DocMeta& Metadata() const override { return meta_; }

  util::Error SetExtendedJSON(std::string jsonb) override {
    if (!util::JSONValid(jsonb)) return util::Error::New("invalid JSON");
    meta_.Extended = std::move(jsonb);
    return {};
  }

 private:
  void reTimestamp() override { meta_.TimeStamp = util::Time::Now(); }
  void replaceJSON(std::string json) override {
    text_ = std::move(json);
    doc_ = text_;
    checked_ = false;
  }
  void replaceMetadata(DocMeta meta) override { meta_ = std::move(meta); }

  std::string text_;
  std::string_view doc_;  // within text_
  DocMeta meta_;
  bool checked_;
};

namespace {

// A name given twice would let the path reader and a decoder see different identifiers.
constexpr util::JSONCheck kEnvelopeCheck{.unique_members = true};

// The document read from `parts` of the envelope `text`. It keeps `*owned`, the string that
// `text` views, when given; else a copy of the document's JSON alone.
std::shared_ptr<Document> Make(const EnvelopeParts& parts, std::string_view text,
                               std::string* owned) {
  DocMeta meta;
  meta.TimeStamp = parts.ts;
  meta.Expiration = parts.exp;
  if (parts.ext)
    meta.Extended.assign(text.substr(parts.ext->begin, parts.ext->end - parts.ext->begin));
  size_t pos = 0, len = 0;
  if (parts.doc) {
    pos = parts.doc->begin;
    len = parts.doc->end - parts.doc->begin;
  }
  if (owned != nullptr) {
    return std::make_shared<DocumentImpl>(std::move(*owned), pos, len, std::move(meta), true);
  }
  return std::make_shared<DocumentImpl>(std::string(text.substr(pos, len)), 0, len, std::move(meta),
                                        true);
}

}  // namespace

util::Result<std::shared_ptr<Document>> AsDoc(std::string_view rawDatum) {
  util::Result<EnvelopeParts> parts = ReadEnvelope(rawDatum, kEnvelopeCheck);
  if (!parts.ok()) return parts.error();
  return Make(*parts, rawDatum, nullptr);
}

util::Result<std::shared_ptr<Document>> AsDocOwning(std::string&& rawDatum) {
  util::Result<EnvelopeParts> parts = ReadEnvelope(rawDatum, kEnvelopeCheck);
  if (!parts.ok()) return parts.error();
  return Make(*parts, rawDatum, &rawDatum);
}

std::shared_ptr<Document> NewDocument(std::string json, DocMeta meta) {
  const size_t len = json.size();
  return std::make_shared<DocumentImpl>(std::move(json), 0, len, std::move(meta), false);
}

}  // namespace quarndb
