// The document envelope codec: the one reader and writer of envelope text,
//   {"meta":{"ts":"2023-12-18T14:06:05.5Z","exp":"...","ext":<any JSON>},"doc":<the document>}
// Documents (AsDoc, Export) and the reference server (stored documents, backups, the log) both
// read and write envelopes through it, so they agree on every member:
//   - the envelope is one JSON object; members other than "meta" and "doc" are ignored;
//   - "meta" may be missing or null (zero timestamp, no expiration, no extended metadata),
//     else it is an object whose members other than "ts", "exp" and "ext" are ignored;
//   - "ts" may be missing or null (the zero time), else RFC 3339 text with any number of
//     fraction digits; "exp" likewise (missing or null: no expiration);
//   - "ext" and "doc" are kept as the JSON values they are, byte for byte; either may be
//     missing.
// Where a member name is given twice (and the check allows it), the first one counts, as for
// the path reader. Writing puts "meta" first with "ts", "exp", "ext" in that order.
//
// Thread-safety: free of state; call from any thread.
#ifndef QUARNDB_QUARNDB_DOCUMENTENVELOPE_H_
#define QUARNDB_QUARNDB_DOCUMENTENVELOPE_H_

#include <optional>
#include <string>
#include <string_view>

#include <quarndb/util/json.h>
#include <quarndb/util/result.h>
#include <quarndb/util/time.h>

namespace quarndb {

// What one envelope (or one metadata object) holds; spans index the text that was read.
struct EnvelopeParts {
  util::Time ts;                      // zero when missing or null
  std::optional<util::Time> exp;      // absent when missing or null
  std::optional<util::JSONSpan> ext;  // the value of "ext" (null included), when present
  std::optional<util::JSONSpan> doc;  // the value of "doc" (null included), when present
};

// Reads the envelope `text` in one pass that also checks it against `check`. Errors, in this
// order: text that is not exactly one valid JSON value under `check` (JSONValidate's message);
// "cannot decode <kind> into a document envelope" when it is not an object; "cannot decode
// <kind> into document metadata" when "meta" is neither an object nor null; "cannot decode
// <kind> into a point in time (\"ts\")" (or "exp") when a time is neither text nor null; the
// time reader's error when the text is no RFC 3339 time.
[[nodiscard]] util::Result<EnvelopeParts> ReadEnvelope(std::string_view text,
                                                       const util::JSONCheck& check = {});

// Reads `text` as the value of "meta" by the same rules: an object, or null for none ("doc"
// stays absent). Errors as ReadEnvelope's, "document metadata" where it says envelope.
[[nodiscard]] util::Result<EnvelopeParts> ReadEnvelopeMeta(std::string_view text,
                                                           const util::JSONCheck& check = {});

// Appends the envelope of the given parts to `out`: "ts" always, "exp" when given, "ext" when
// not empty, then "doc" (null when empty). `ext` and `doc` are written as given; callers hand
// them over compact. Returns false, with `out` unchanged, when a time's year lies outside
// 0..9999 and so cannot be written.
[[nodiscard]] bool AppendEnvelope(std::string& out, const util::Time& ts,
                                  const std::optional<util::Time>& exp, std::string_view ext,
                                  std::string_view doc);

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_DOCUMENTENVELOPE_H_
