/// @file
/// The JSON text toolkit: reads, checks and reshapes JSON text as raw bytes, never building a
/// tree. Every function here runs in time linear in the size of its input, limits nesting to
/// kMaxJSONDepth levels (deeper input is an error, never a stack overflow) and is safe on any
/// bytes, valid JSON or not.
///
/// Path syntax: member names separated by dots ("address.city"); on an array a segment is the
/// decimal index of an element ("tags.0"). A backslash takes the next character literally, so a
/// member whose name holds a dot or a backslash is written `"a\.b"` or `"a\\b"`. The empty path
/// names the member "" of the top-level object.
///
/// Thread-safety: every function is free of state and may be called from any thread.
#ifndef QUARNDB_UTIL_JSON_H_
#define QUARNDB_UTIL_JSON_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <quarndb/util/error.h>
#include <quarndb/util/result.h>

namespace quarndb::util {

/// Objects and arrays nested deeper than this are rejected as invalid. Every JSON reader of the
/// library shares this one limit: the functions here, DecodeJSON (util/encdec.h) and, through
/// them, conditions, documents and envelopes.
inline constexpr int kMaxJSONDepth = 1000;

/// Stricter checks for JSONValidate and JSONCompact, for text whose meaning must not depend on
/// which reader looks at it.
struct JSONCheck {
  /// Nesting allowed, at most kMaxJSONDepth (a larger number means kMaxJSONDepth). A container
  /// holding nothing but scalars is one level.
  int max_depth = kMaxJSONDepth;
  /// Refuse an object that holds a member name twice (names compared after unescaping). The
  /// path reader finds the first of two equal names and a tree decoder keeps the last, so text
  /// that carries identifiers or conditions must not hold any.
  bool unique_members = false;
  /// Refuse a `\u` escape of half a surrogate pair unless it is a high half directly followed by
  /// a low half. The path reader reads a lone half as U+FFFD; a tree decoder refuses it.
  bool paired_surrogates = false;
  /// Refuse a number beyond the range of a double. The path reader reads it as infinity; a
  /// tree decoder refuses it.
  bool finite_numbers = false;
  /// All three of the above: exactly what DecodeJSON accepts.
  static constexpr JSONCheck Strict() {
    return {.unique_members = true, .paired_surrogates = true, .finite_numbers = true};
  }
};

/// The kind of a value found at a path. Objects and arrays are both kJSON.
enum class JSONKind { kNull, kFalse, kNumber, kString, kTrue, kJSON };

/// What the path reader found at one path.
struct PathResult {
  /// kNull both for a JSON null and for a missing value; raw tells them apart.
  JSONKind kind = JSONKind::kNull;
  /// The exact JSON text of the value, byte for byte as in the input; empty when missing.
  std::string raw;
  /// The unescaped text of a string; empty for every other kind.
  std::string str;
  /// The value of a number as a double; 0 for every other kind. A number too large for a
  /// double gives +/-infinity, one too small gives 0.
  double num = 0;

  /// False when nothing was found at the path.
  bool Exists() const { return !raw.empty(); }

  /// The text form of the value: empty for null or missing; "false" / "true"; for a number its
  /// raw text when that is an optional minus followed only by digits, else the value in plain
  /// decimal notation with the fewest digits that read back the same (4.50 -> "4.5", 1e2 ->
  /// "100"); for a string its unescaped text; for an object or array its raw text.
  std::string String() const;
};

/// The byte range [begin, end) of one value inside a JSON text.
struct JSONSpan {
  size_t begin = 0;  ///< offset of the value's first byte
  size_t end = 0;    ///< offset just past its last byte
};

/// Reads the value at `path` in `json` without looking at more of the text than it must.
/// Returns a missing result (kind kNull, empty raw) when the path names nothing: a member or
/// element that is not there, a segment that meets a scalar, an index that is not a plain
/// decimal number, or text that is malformed before the value is reached. The value found is
/// checked completely, and so is the character after it (a comma or the closing bracket of its
/// container): otherwise the result is missing.
PathResult JSONGet(std::string_view json, std::string_view path);

/// Calls `visit` with each element of the JSON array `array`, in order, until it returns true;
/// returns whether one did. Each element is read once, so the whole array costs time linear in
/// its size. Elements are given as JSONGet(array, "<index>") would give them; text that is not
/// an array visits nothing, and malformed text stops the walk where it goes wrong.
bool JSONAnyElement(std::string_view array, const std::function<bool(const PathResult&)>& visit);

/// The position of the value at `path` in `json`, or nullopt when JSONGet would find nothing.
/// Copies nothing; the span indexes `json`.
std::optional<JSONSpan> JSONLocate(std::string_view json, std::string_view path);

/// Returns a copy of `json` in which the value at `path` is `value` (a JSON text, stored as
/// given). A missing last member of an object is added at the end of that object; an index
/// equal to an array's length appends an element; missing intermediate members are created as
/// objects (there a numeric segment names a member). Everything outside the replaced value is
/// kept byte for byte. Errors: `json` or `value` not valid JSON; a segment meeting a scalar; an
/// array index that is not a decimal number or lies past the end; a new member name that is not
/// valid UTF-8; a result that would nest deeper than kMaxJSONDepth levels.
[[nodiscard]] Result<std::string> JSONSet(std::string_view json, std::string_view path,
                                          std::string_view value);

/// Checks that `json` is exactly one JSON value with only white space around it. Returns the
/// null Error when it is, else an error whose message says what is wrong and at which byte
/// offset ("invalid JSON: unexpected character 'x' at offset 3"). Strings must be valid UTF-8
/// without raw control characters. `check` may ask for less nesting or unique member names
/// ("invalid JSON: nesting too deep at offset 9", "invalid JSON: duplicate member name at
/// offset 7" with the offset of the second name, "... lone surrogate escape in string ...",
/// "... number out of range ...").
[[nodiscard]] Error JSONValidate(std::string_view json, const JSONCheck& check = {});

/// One member of an object, as JSONValidate reports it to a JSONMemberVisitor.
struct JSONMember {
  int depth = 0;          ///< the nesting of the object that holds it: 1 for the outermost value
  std::string_view name;  ///< the name as written: quotes and escapes included
  bool escaped = false;   ///< whether `name` holds a backslash escape
  JSONSpan value;         ///< where the member's value lies in the text
};

/// Receives the members of objects while JSONValidate checks a text, so that a reader of a few
/// fixed members needs no second pass.
class JSONMemberVisitor {
 public:
  virtual ~JSONMemberVisitor() = default;
  /// Members of objects nested at most this deep are reported (1: the outermost object's only;
  /// at most 8).
  virtual int Depth() const = 0;
  /// Called for each such member once its value has been checked, in the order the values end
  /// (so the members inside a value come before the member that holds it). The check of the
  /// rest of the text is still to come: use what was reported only when JSONValidate succeeds.
  virtual void Member(const JSONMember& member) = 0;
};

/// JSONValidate(json, check), telling `visitor` of the members it asks for on the way.
[[nodiscard]] Error JSONValidate(std::string_view json, const JSONCheck& check,
                                 JSONMemberVisitor& visitor);

/// JSONValidate(json) is the null Error.
bool JSONValid(std::string_view json);

/// `json` without white space between tokens. Errors: those of JSONValidate(json, check).
[[nodiscard]] Result<std::string> JSONCompact(std::string_view json, const JSONCheck& check = {});

/// `json` re-indented: every member and element on its own line, `indent` repeated once per
/// nesting level, one space after each colon, empty objects and arrays written {} and [].
/// Strings and numbers are kept byte for byte. Errors: those of JSONValidate.
[[nodiscard]] Result<std::string> JSONIndent(std::string_view json, std::string_view indent = "  ");

/// `s` as a quoted JSON string. Quotes, backslashes and control characters are escaped
/// (`\n`, `\t`, ... or `\u00XX`); each byte that is not part of valid UTF-8 becomes `\ufffd`.
std::string JSONQuote(std::string_view s);

/// The text of `quoted`, a JSON string that a check of this toolkit accepted (quotes included),
/// with its escapes undone; a lone surrogate escape becomes U+FFFD.
std::string JSONUnquote(std::string_view quoted);

/// Appends JSONQuote(s) to `out`.
void JSONQuoteTo(std::string& out, std::string_view s);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_JSON_H_
