/*
 * Reads and writes envelope text. Reading is one JSONValidate pass during which EnvelopeVisitor
 * notes where the wanted members lie; Read judges those spans only after the whole text has
 * passed, so a value's first byte is enough to tell its kind. Apart from the times, the parts are
 * offsets into the caller's text, not copies. Writing checks the times before it appends, so a
 * refusal leaves the output untouched.
 */
#include "quarndb/documentenvelope.h"

namespace quarndb {
namespace {

enum class Member { kOther, kMeta, kDoc, kTs, kExp, kExt };

// Which member of interest the checked name `quoted` (quotes included) is.
Member MemberOf(std::string_view quoted, bool escaped, int depth, std::string& scratch) {
  std::string_view name = quoted.substr(1, quoted.size() - 2);
  if (escaped) {
    scratch = util::JSONUnquote(quoted);
    name = scratch;
  }
  if (depth == 1) {
    if (name == "meta") return Member::kMeta;
    if (name == "doc") return Member::kDoc;
  } else {
    if (name == "ts") return Member::kTs;
    if (name == "exp") return Member::kExp;
    if (name == "ext") return Member::kExt;
  }
  return Member::kOther;
}

// Collects the spans of "meta", "doc" and the members of "meta" while the text is checked. The
// members of a value are reported before the member that holds it, so the metadata members seen
// since the last outer member belong to the outer member reported next.
class EnvelopeVisitor final : public util::JSONMemberVisitor {
 public:
  // `meta_only`: the text is the metadata object itself.
  explicit EnvelopeVisitor(bool meta_only) : meta_only_(meta_only) {}

  // Depth 2 reaches the members of "meta" in an envelope. Member takes whatever is not at depth 2
  // for an outer member, so deeper reports would be misread.
  int Depth() const override { return meta_only_ ? 1 : 2; }

  void Member(const util::JSONMember& m) override {
    const bool inner = meta_only_ || m.depth == 2;
    // The enum needs its qualified name because the method Member hides it here; a lookup before
    // :: ignores functions, so Member::kTs still works.
    const quarndb::Member which = MemberOf(m.name, m.escaped, inner ? 2 : 1, scratch_);
    if (inner) {
      std::optional<util::JSONSpan>* slot = which == Member::kTs    ? &pending_ts_
                                            : which == Member::kExp ? &pending_exp_
                                            : which == Member::kExt ? &pending_ext_
                                                                    : nullptr;
      // Members inside "doc" or an unknown member land here too, since their holder is reported
      // later. The first of a repeated name stays.
      if (slot != nullptr && !*slot) *slot = m.value;
      // No outer member follows in a bare metadata object, so a find is adopted at once.
      if (meta_only_) Adopt();
      return;
    }
    if (which == Member::kMeta && !meta) {
      meta = m.value;
      Adopt();
    } else if (which == Member::kDoc && !doc) {
      doc = m.value;
    }
    // Without this, {"doc":{"ts":1},"meta":{}} would let "meta" adopt the "ts" of "doc". The
    // members of a second "meta" are dropped here as well.
    pending_ts_.reset();
    pending_exp_.reset();
    pending_ext_.reset();
  }

  std::optional<util::JSONSpan> meta, doc, ts, exp, ext;

 private:
  void Adopt() {
    if (!ts) ts = pending_ts_;
    if (!exp) exp = pending_exp_;
    if (!ext) ext = pending_ext_;
  }

  bool meta_only_;
  std::string scratch_;
  std::optional<util::JSONSpan> pending_ts_, pending_exp_, pending_ext_;
};

// Works only on checked JSON, where a value that starts with none of the bytes listed must be a
// number.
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

// Reads the time held by the checked value `raw` of member `name`: null leaves `*out` unset.
util::Error ReadTime(std::string_view raw, std::string_view name, std::optional<util::Time>* out) {
  if (raw[0] == 'n') return {};
  if (raw[0] != '"') {
    return util::Error::New("cannot decode " + std::string(KindName(raw[0])) +
                            " into a point in time (\"" + std::string(name) + "\")");
  }
  std::string unescaped;
  std::string_view text = raw.substr(1, raw.size() - 2);
  if (text.find('\\') != std::string_view::npos) {
    unescaped = util::JSONUnquote(raw);
    text = unescaped;
  }
  util::Result<util::Time> t = util::Time::ParseRFC3339(text);
  if (!t.ok()) return t.error();
  *out = *t;
  return {};
}

std::string_view SpanOf(std::string_view text, const util::JSONSpan& span) {
  return text.substr(span.begin, span.end - span.begin);
}

util::Result<EnvelopeParts> Read(std::string_view text, const util::JSONCheck& check,
                                 bool meta_only) {
  EnvelopeVisitor visitor(meta_only);
  // Must come first: valid text holds a byte other than whitespace, so the search below cannot
  // give npos.
  if (util::Error err = util::JSONValidate(text, check, visitor)) return err;
  const char first = text[text.find_first_not_of(" \t\r\n")];
  EnvelopeParts parts;
  if (first == 'n' && meta_only) return parts;
  if (first != '{') {
    return util::Error::New("cannot decode " + std::string(KindName(first)) +
                            (meta_only ? " into document metadata" : " into a document envelope"));
  }
  // Set before "meta" is looked at, because a null "meta" returns early and the document must
  // still be kept.
  parts.doc = visitor.doc;
  if (!meta_only && visitor.meta) {
    const char meta = text[visitor.meta->begin];
    if (meta == 'n') return parts;
    if (meta != '{') {
      return util::Error::New("cannot decode " + std::string(KindName(meta)) +
                              " into document metadata");
    }
  }
  // ReadTime leaves this unset for null, so parts.ts keeps its zero time.
  std::optional<util::Time> ts;
  if (visitor.ts) {
    if (util::Error err = ReadTime(SpanOf(text, *visitor.ts), "ts", &ts)) return err;
  }
  if (ts) parts.ts = *ts;
  if (visitor.exp) {
    if (util::Error err = ReadTime(SpanOf(text, *visitor.exp), "exp", &parts.exp)) return err;
  }
  parts.ext = visitor.ext;
  return parts;
}

// Appends `text` as a JSON string: RFC 3339 text needs no escapes.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

}  // namespace

util::Result<EnvelopeParts> ReadEnvelope(std::string_view text, const util::JSONCheck& check) {
  return Read(text, check, false);
}

util::Result<EnvelopeParts> ReadEnvelopeMeta(std::string_view text, const util::JSONCheck& check) {
  return Read(text, check, true);
}

bool AppendEnvelope(std::string& out, const util::Time& ts, const std::optional<util::Time>& exp,
                    std::string_view ext, std::string_view doc) {
  if (!ts.YearInJSONRange() || (exp && !exp->YearInJSONRange())) return false;
  // Formatted first so that their lengths can enter the reservation, where each 2 covers a time's
  // quotes and the 1 the last brace. ext and doc must not view out, whose bytes may move.
  const std::string ts_text = ts.FormatRFC3339();
  const std::string exp_text = exp ? exp->FormatRFC3339() : std::string();
  constexpr std::string_view kOpen = R"({"meta":{"ts":)", kExp = R"(,"exp":)", kExt = R"(,"ext":)",
                             kDoc = R"(},"doc":)", kNull = "null";
  if (doc.empty()) doc = kNull;
  // Reserved exactly: a stored envelope keeps no spare room.
  out.reserve(out.size() + kOpen.size() + ts_text.size() + 2 +
              (exp ? kExp.size() + exp_text.size() + 2 : 0) +
              (ext.empty() ? 0 : kExt.size() + ext.size()) + kDoc.size() + doc.size() + 1);
  out += kOpen;
  AppendQuoted(out, ts_text);
  if (exp) {
    out += kExp;
    AppendQuoted(out, exp_text);
  }
  if (!ext.empty()) {
    out += kExt;
    out += ext;
  }
  out += kDoc;
  out += doc;
  out += '}';
  return true;
}

}  // namespace quarndb
