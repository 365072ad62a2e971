#include <nlohmann/json.hpp>
#include <utility>

#include <quarndb/document.h>
#include <quarndb/util/strings.h>

namespace quarndb {

void to_json(nlohmann::ordered_json& j, const DocMeta& m) {
  // Built in a local first: when a member throws (a time outside years 0..9999), `j` may be an
  // object still under construction whose destructor never runs.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ts"] = m.TimeStamp;
  if (m.Expiration) out["exp"] = *m.Expiration;
  if (!m.Extended.empty()) out["ext"] = util::RawJSON{m.Extended};
  j = std::move(out);
}

void from_json(const nlohmann::ordered_json& j, DocMeta& m) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    throw nlohmann::ordered_json::type_error::create(
        302, std::string("cannot decode ") + j.type_name() + " into document metadata", &j);
  }
  if (auto it = j.find("ts"); it != j.end() && !it->is_null()) it->get_to(m.TimeStamp);
  if (auto it = j.find("exp"); it != j.end()) {
    if (it->is_null()) {
      m.Expiration.reset();
    } else {
      m.Expiration = it->get<util::Time>();
    }
  }
  if (auto it = j.find("ext"); it != j.end()) m.Extended = util::internal::DumpCompact(*it);
}

namespace {

const char* KindName(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Reads the time at `path` of the envelope: missing or null leaves `*out` unset.
util::Error ReadTime(std::string_view env, std::string_view path, std::optional<util::Time>* out) {
  const util::PathResult r = util::JSONGet(env, path);
  if (!r.Exists() || r.kind == util::JSONKind::kNull) return {};
  if (r.kind != util::JSONKind::kString) {
    return util::Error::New("cannot decode " + std::string(KindName(r.raw[0])) +
                            " into a point in time (\"" + std::string(path) + "\")");
  }
  util::Result<util::Time> t = util::Time::ParseRFC3339(r.str);
  if (!t.ok()) return t.error();
  *out = *t;
  return {};
}

// Appends the JSON string of `t`, or returns false when its year cannot be written.
bool AppendTime(std::string& out, const util::Time& t) {
  if (!t.YearInJSONRange()) return false;
  out += '"';
  out += t.FormatRFC3339();
  out += '"';
  return true;
}

}  // namespace

// The one implementation of Document: the envelope's parts as received.
class DocumentImpl final : public Document {
 public:
  DocumentImpl(std::string json, DocMeta meta) : doc_(std::move(json)), meta_(std::move(meta)) {}

  std::string Export() const override {
    std::string out = R"({"meta":{"ts":)";
    if (!AppendTime(out, meta_.TimeStamp)) return "";
    if (meta_.Expiration) {
      out += R"(,"exp":)";
      if (!AppendTime(out, *meta_.Expiration)) return "";
    }
    if (!meta_.Extended.empty()) {
      util::Result<std::string> ext = util::JSONCompact(meta_.Extended);
      if (!ext.ok()) return "";
      out += R"(,"ext":)";
      out += *ext;
    }
    out += R"(},"doc":)";
    if (doc_.empty()) {
      out += "null";
    } else {
      util::Result<std::string> doc = util::JSONCompact(doc_);
      if (!doc.ok()) return "";
      out += *doc;
    }
    out += '}';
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
    return util::JSONGet(doc_, field);
  }

  std::string ID() const override { return util::JSONGet(doc_, "_id").String(); }

  std::string_view JSON() const override { return doc_; }

  std::string JSONPretty() const override {
    util::Result<std::string> pretty = util::JSONIndent(doc_);
    return pretty.ok() ? std::move(*pretty) : std::string();
  }

  std::string JSONString() const override { return doc_; }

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
  void replaceJSON(std::string json) override { doc_ = std::move(json); }
  void replaceMetadata(DocMeta meta) override { meta_ = std::move(meta); }

  std::string doc_;
  DocMeta meta_;
};

util::Result<std::shared_ptr<Document>> AsDoc(std::string_view rawDatum) {
  // A name given twice would let the path reader and a decoder see different identifiers.
  if (util::Error err = util::JSONValidate(rawDatum, {.unique_members = true})) return err;
  const util::PathResult top = util::JSONGet(rawDatum, "meta");  // only to learn the kinds
  const size_t first = rawDatum.find_first_not_of(" \t\r\n");
  if (rawDatum[first] != '{') {
    return util::Error::New("cannot decode " + std::string(KindName(rawDatum[first])) +
                            " into a document envelope");
  }
  DocMeta meta;
  if (top.Exists() && top.kind != util::JSONKind::kNull) {
    if (top.raw[0] != '{') {
      return util::Error::New("cannot decode " + std::string(KindName(top.raw[0])) +
                              " into document metadata");
    }
    std::optional<util::Time> ts;
    if (util::Error err = ReadTime(top.raw, "ts", &ts)) return err;
    if (ts) meta.TimeStamp = *ts;
    if (util::Error err = ReadTime(top.raw, "exp", &meta.Expiration)) return err;
    if (std::optional<util::JSONSpan> ext = util::JSONLocate(top.raw, "ext")) {
      meta.Extended.assign(top.raw, ext->begin, ext->end - ext->begin);
    }
  }
  std::string doc;
  if (std::optional<util::JSONSpan> span = util::JSONLocate(rawDatum, "doc")) {
    doc.assign(rawDatum.substr(span->begin, span->end - span->begin));
  }
  return std::shared_ptr<Document>(std::make_shared<DocumentImpl>(std::move(doc), std::move(meta)));
}

std::shared_ptr<Document> NewDocument(std::string json, DocMeta meta) {
  return std::make_shared<DocumentImpl>(std::move(json), std::move(meta));
}

}  // namespace quarndb
