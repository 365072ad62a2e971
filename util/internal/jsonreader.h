// The readers under the path functions: the descent of the byte-by-byte reader and the reader
// that jumps from token to token, shared by the path reader (jsonpath.cc) and the writer
// (jsonplace.cc). Internal to util; callers use util/json.h and util/jsonplace.h.
#ifndef QUARNDB_UTIL_INTERNAL_JSONREADER_H_
#define QUARNDB_UTIL_INTERNAL_JSONREADER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "util/internal/jsonscan.h"
#include "util/internal/jsontokens.h"
#include "util/jsonplace.h"
#include "util/pathwalk.h"
#include <quarndb/util/json.h>

namespace quarndb::util::internal {

// Whether the checked string `quoted` (quotes included) holds the text `name`.
bool KeyEquals(std::string_view quoted, bool escaped, std::string_view name, std::string& scratch);

// Where a descent stopped, for the writer.
struct Step {
  enum Outcome { kFound, kMissingMember, kMissingElement, kScalar, kBadIndex, kMalformed };
  Outcome outcome = kMalformed;
  size_t begin = 0;      // kFound: start of the value
  size_t insert_at = 0;  // kMissing*: where a new member or element goes
  bool empty = false;    // kMissing*: the container has no members or elements yet
  size_t length = 0;     // kMissingElement: the array's length
};

// Looks in the value starting at s[i] for the member or element named `seg`.
Step Descend(std::string_view s, size_t i, std::string_view seg, std::string& scratch);

// Whether the value found at `begin` in a container opened with `parent` (0 at the top) is
// whole: it checks, and its container goes on properly after it ({"a":01} holds no number 0).
std::optional<JSONSpan> FoundValue(std::string_view json, size_t begin, char parent);

// Fills `r` as JSONGet does for the checked value `raw`.
void FillResult(std::string_view raw, PathResult& r);

// The path reader jumping from token to token (see JSONTokens). Positions at or past the end
// of the text mean "nothing found", whether the text ended or a check failed; every value it
// passes is checked as ScanJSONValue would check it, so the answers equal LocateBytes's.
// Locate<true> reads a text already known to be valid: it passes the values before the one it
// looks for by their brackets alone (see Pass).
class TokenReader {
 public:
  // `known_valid`: only Locate<true> and Place<true> will read (see JSONTokens).
  TokenReader(std::string_view json, internal::BlockKernel kernel, bool known_valid = false)
      : json_(json), tokens_(json, kernel, known_valid) {}

  template <bool kKnownValid = false>
  [[gnu::always_inline]] std::optional<JSONSpan> Locate(std::string_view path) {
    Cursor c = tokens_.Start(SkipJSONSpace(json_, 0));
    size_t t = tokens_.Next(c);
    char parent = 0;
    PathWalker walker(path);
    std::string scratch;
    while (!walker.done()) {
      const std::string_view seg = walker.Next();
      const char open = At(t);
      if (open == '{') {
        const bool seg_escapes = seg.find('\\') != std::string_view::npos;
        t = tokens_.Next(c);
        for (bool first = true;; first = false) {
          if (!first) {
            if (At(t) != ',') return std::nullopt;  // '}': no such member
            t = tokens_.Next(c);
          }
          const size_t key = t;
          size_t colon = 0;
          t = MemberValue(c, t, &colon);
          if (t == kScanFailed) return std::nullopt;
          if (KeyIs(key, colon, seg, seg_escapes, scratch)) break;
          t = kKnownValid ? Pass(c, t) : Skip(c, t);
        }
        parent = '{';
      } else if (open == '[') {
        const long long want = ParsePathIndex(seg);
        if (want < 0) return std::nullopt;
        t = tokens_.Next(c);
        for (long long index = 0; index < want; ++index) {
          t = kKnownValid ? Pass(c, t) : Skip(c, t);
          if (At(t) != ',') return std::nullopt;  // ']': no such element
          t = tokens_.Next(c);
        }
        parent = '[';
      } else {
        return std::nullopt;
      }
    }
    if (t >= json_.size()) return std::nullopt;
    if constexpr (kKnownValid) {
      // A valid value ends where the white space before the next token starts. WholeValue
      // also refuses what is no value there (the ']' of an empty array, for element 0).
      const size_t end = EndBefore(Pass(c, t));
      if (!WholeValue(t, end)) return std::nullopt;
      return JSONSpan{t, end};
    }
    return FoundValue(json_, t, parent);
  }

  // Whether the text is one valid value with nothing but white space around it.
  [[gnu::always_inline]] bool Valid() {
    Cursor c = tokens_.Start(SkipJSONSpace(json_, 0));
    return Skip(c, tokens_.Next(c)) == json_.size();
  }

  // Valid(), checking besides, as the scanner does for JSONValidate: with `names`, that no
  // object holds a name twice; with `visitor`, telling it of the members of the objects nested
  // at most `visit_depth` deep (at most kMaxVisitDepth). In jsonpath.cc.
  bool ValidMembers(MemberNames* names, JSONMemberVisitor* visitor, size_t visit_depth);

  // Skip out of line, for Place: the cursor passed and returned by value keeps it in registers
  // inside, and one copy of Skip serves every call.
  struct Skipped {
    size_t t;
    internal::JSONTokens::Cursor c;
  };
  [[gnu::noinline]] Skipped SkipValue(internal::JSONTokens::Cursor c, size_t t, size_t limit,
                                      std::string_view around = {}) {
    t = Skip(c, t, limit, around);
    return Skipped{t, c};
  }
  [[gnu::always_inline]] size_t SkipIn(internal::JSONTokens::Cursor& c, size_t t, size_t limit) {
    const Skipped s = SkipValue(c, t, limit);
    c = s.c;
    return s.t;
  }

  // JSONFindPlace: the path followed down as Locate does, then the rest of every container
  // around the place checked on the way out, all in one walk. In jsonplace.cc, apart from the
  // path reader, whose code it would otherwise crowd. Place<true> is for a text known to be
  // valid: it passes values by their brackets and stops at the place.
  template <bool kKnownValid = false>
  std::optional<JSONPlace> Place(std::string_view path);

 private:
  using Cursor = internal::JSONTokens::Cursor;

  // The byte at `t`, or NUL at or past the end of the text (where a check failed or the text
  // ran out), which every check refuses as it would a NUL in the text.
  [[gnu::always_inline]] char At(size_t t) const { return t < json_.size() ? json_[t] : '\0'; }

  // Whether `text` starts with the bytes of `name`. Names are mostly short: a loop in line
  // for them, memcmp for the others.
  [[gnu::always_inline]] static bool SameBytes(const char* text, std::string_view name) {
    if (name.size() > 16) return std::memcmp(text, name.data(), name.size()) == 0;
    for (size_t k = 0; k < name.size(); ++k) {
      if (text[k] != name[k]) return false;
    }
    return true;
  }

  // Whether the member name whose opening quote is at `key`, followed by the ':' at `colon`,
  // is `name` (`name_escapes`: it holds a backslash). Escapes only make a name's text longer
  // than its value, so a name of the same length as `name` is `name` when their bytes are the
  // same and hold no backslash, and a shorter one never is; only a longer one holding a
  // backslash is unescaped to compare.
  [[gnu::always_inline]] bool KeyIs(size_t key, size_t colon, std::string_view name,
                                    bool name_escapes, std::string& scratch) const {
    if (!tokens_.SawBackslash()) {
      // No escape in the name: its bytes are `name` when the quote after them closes it.
      const size_t close = key + 1 + name.size();
      return close < colon && json_[close] == '"' &&
             (name.empty() ||
              (json_[close - 1] == name.back() && SameBytes(json_.data() + key + 1, name)));
    }
    const size_t end = EndBefore(colon);  // just past the closing quote
    const size_t raw = end - key - 2;
    const char* const text = json_.data() + key + 1;
    if (raw == name.size()) {
      // Names of the same length often differ only at the end ("m17", "m18"): look there first.
      if (!name.empty() && (text[raw - 1] != name.back() || !SameBytes(text, name))) return false;
      if (!name_escapes) return true;
    } else if (raw < name.size() || std::memchr(text, '\\', raw) == nullptr) {
      return false;
    }
    // The reader of a text known to be valid takes no token inside strings, so nothing has
    // checked this name's escapes yet; the unescaper needs them checked.
    ScanFail fail;
    if (internal::ScanJSONString(json_.substr(0, end), key, &fail) != end) return false;
    return KeyEquals(json_.substr(key, end - key), true, name, scratch);
  }

  // A byte that continues a run of scalar bytes: anything but white space, structural
  // characters and quotes.
  [[gnu::always_inline]] static bool ContinuesScalar(char c) {
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case '{':
      case '}':
      case '[':
      case ']':
      case ':':
      case ',':
      case '"':
        return false;
      default:
        return true;
    }
  }

  // A string checked byte by byte, and a cursor just past it.
  struct Scanned {
    size_t end = kScanFailed;
    Cursor cursor;
  };

  // Kept out of line so that the readers' cursors never have their address taken.
  [[gnu::noinline]] Scanned ScanString(size_t open) {
    Scanned r;
    ScanFail fail;
    bool escaped = false;
    r.end = internal::ScanJSONString(json_, open, &fail, &escaped);
    if (escaped) tokens_.NoteBackslash();  // its end may lie past the blocks classified
    if (r.end != kScanFailed) r.cursor = tokens_.Start(r.end);
    return r;
  }

  // Whether the escape whose backslash stands just before `t` is one the grammar allows:
  // \" \\ \/ \b \f \n \r \t, or \u and four hex digits.
  [[gnu::always_inline]] bool GoodEscape(size_t t) const {
    switch (json_[t]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u':
        return json_.size() - t > 4 && IsHex(json_[t + 1]) && IsHex(json_[t + 2]) &&
               IsHex(json_[t + 3]) && IsHex(json_[t + 4]);
      default:
        return false;
    }
  }

  [[gnu::always_inline]] static bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // A token that a string's first token may be when the string needs a closer look: a
  // control character, a byte beyond ASCII, the backslash of an escape the block check refused
  // (or could not finish), or the end of the text (NUL).
  [[gnu::always_inline]] static bool NeedsLook(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u >= 0x80 || c == '\\';
  }

  // Takes the string whose opening quote, at `open`, was the last token. Returns the token
  // after it, or kScanFailed. Valid escapes start no token, so a string needs a byte-by-byte
  // check only when one of its bytes is special (see JSONTokens), or when no token follows it.
  [[gnu::always_inline]] size_t String(Cursor& c, size_t open) {
    size_t t = tokens_.Next(c);
    if (NeedsLook(At(t))) {
      const Scanned r = ScanString(open);
      if (r.end == kScanFailed) return kScanFailed;
      c = r.cursor;
      t = tokens_.Next(c);
    }
    return t;
  }

  // Just past the last byte before `t` that is not white space.
  [[gnu::always_inline]] size_t EndBefore(size_t t) const {
    while (t > 0 && internal::IsJSONSpace(json_[t - 1])) --t;
    return t;
  }

  // Takes a member name at token `t` and the ':' after it; returns the token of the value, or
  // kScanFailed. `*colon` is set to where the ':' stands.
  [[gnu::always_inline]] size_t MemberValue(Cursor& c, size_t t, size_t* colon) {
    if (At(t) != '"') return kScanFailed;
    t = String(c, t);
    if (At(t) != ':') return kScanFailed;
    *colon = t;
    return tokens_.Next(c);
  }
  [[gnu::always_inline]] size_t MemberValue(Cursor& c, size_t t) {
    size_t colon = 0;
    return MemberValue(c, t, &colon);
  }

  // Checks the number or literal at `t`; returns where it ends, or kScanFailed. It must end
  // where the run of scalar bytes that the token starts does.
  [[gnu::always_inline]] size_t Scalar(size_t t) const {
    ScanFail fail;
    const size_t e = internal::ScanJSONScalar(json_, t, &fail);
    if (e == kScanFailed || (e < json_.size() && ContinuesScalar(json_[e]))) return kScanFailed;
    return e;
  }

  // Checks the value whose first token is `t`; returns the first token after it. Always in
  // line, so that the cursor stays in registers.
  // `limit`: the nesting the value may have (kMaxJSONDepth less the containers around it).
  // With `around` ('{' or '[' for each container open around t, outermost first), a value of
  // the innermost ended before t: the containers are checked to their ends, and the token
  // after the outermost is returned (`limit` then counts them too).
  [[gnu::always_inline]] inline size_t Skip(Cursor& c, size_t t,
                                            size_t limit = static_cast<size_t>(kMaxJSONDepth),
                                            std::string_view around = {}) {
    // The containers open inside the value: whether each is an object, the innermost in
    // `object`, the 64 around it as bits of `stack` and those further out in `spilled`.
    bool object = false;
    uint64_t stack = 0;
    uint64_t spilled[kMaxJSONDepth / 64 + 1];
    size_t depth = 0;
    const auto push = [&](char open) __attribute__((always_inline)) {
      if (depth % 64 == 0 && depth > 0) {
        spilled[depth / 64 - 1] = stack;
        stack = 0;
      }
      stack = (stack << 1) | static_cast<uint64_t>(object);
      ++depth;
      object = open == '{';
    };
    for (const char open : around) push(open);
    for (bool ended = !around.empty();; ended = false) {
      if (ended) goto value_ended;
      {
        // A value starts at t.
        const char open = At(t);
        if (open == '{' || open == '[') {
          if (depth == limit) return kScanFailed;
          push(open);
          t = tokens_.Next(c);
          if (At(t) != open + 2) {  // '{' + 2 is '}', '[' + 2 is ']'
            if (object) t = MemberValue(c, t);
            continue;  // the container's first value
          }
          // An empty container: closed below.
        } else if (open == '"') {
          t = String(c, t);
          if (depth == 0) return t;
        } else {
          if (t >= json_.size() || Scalar(t) == kScanFailed) return kScanFailed;
          t = tokens_.Next(c);
          if (depth == 0) return t;
        }
      }
    value_ended:
      // A value ended before t: close containers until one goes on with a next value.
      for (;;) {
        const char next = At(t);
        if (next == ',') {
          t = tokens_.Next(c);
          if (object) t = MemberValue(c, t);
          break;
        }
        if (next != (object ? '}' : ']')) return kScanFailed;
        --depth;
        object = stack & 1;
        stack >>= 1;
        if (depth % 64 == 0 && depth > 0) stack = spilled[depth / 64 - 1];
        t = tokens_.Next(c);
        if (depth == 0) return t;
      }
    }
  }

  // Whether the text from `begin` to `end` is one valid value (never when `begin` is not
  // before `end`). The readers of a value found (FillResult) rely on it, so a reader of texts
  // known to be valid still checks the value it gives, which costs only its length.
  bool WholeValue(size_t begin, size_t end) const {
    ScanFail fail;
    return internal::ScanJSONValue(json_.substr(0, end), begin, &fail) == end;
  }

  // The first token after the value whose first token is `t`, in a text known to be valid: a
  // container ends at the bracket that brings the count of open ones back to none, a string at
  // the first token that is not one of its special bytes (see JSONTokens), a number or literal
  // at the next token. Nothing is checked; on text that is not valid the answer is some later
  // token or the end, and nothing past the text is read.
  [[gnu::always_inline]] size_t Pass(Cursor& c, size_t t) {
    const char open = At(t);
    if (open == '{' || open == '[') {
      t = tokens_.Close(c);
      return t < json_.size() ? tokens_.Next(c) : t;
    }
    if (open == '"') {
      do {
        t = tokens_.Next(c);
      } while (t < json_.size() && NeedsLook(json_[t]));
      return t;
    }
    return tokens_.Next(c);
  }

  std::string_view json_;
  internal::JSONTokens tokens_;
};

}  // namespace quarndb::util::internal

#endif  // QUARNDB_UTIL_INTERNAL_JSONREADER_H_
