// The path reader and writer: JSONGet, JSONLocate and JSONAnyElement find one value inside raw
// JSON text without parsing the rest; JSONSet writes one value and keeps every other byte.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/internal/jsonscan.h"
#include "util/internal/jsontokens.h"
#include "util/jsonplace.h"
#include "util/pathwalk.h"
#include "util/utf8.h"
#include <quarndb/util/json.h>
#include <quarndb/util/strings.h>

namespace quarndb::util {

namespace {

using internal::kScanFailed;
using internal::ScanFail;
using internal::ScanJSONString;
using internal::ScanJSONValue;
using internal::SkipJSONSpace;

// Whether the checked string `quoted` (quotes included) holds the text `name`.
bool KeyEquals(std::string_view quoted, bool escaped, std::string_view name, std::string& scratch) {
  if (!escaped) {
    // Names of the same length often differ only at the end ("m17", "m18"): look there first.
    const std::string_view inner = quoted.substr(1, quoted.size() - 2);
    return inner.size() == name.size() && (name.empty() || inner.back() == name.back()) &&
           inner == name;
  }
  scratch.clear();
  internal::UnescapeJSONString(quoted, scratch);
  return scratch == name;
}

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
Step Descend(std::string_view s, size_t i, std::string_view seg, std::string& scratch) {
  Step step;
  const size_t n = s.size();
  ScanFail fail;
  if (i >= n) return step;
  if (s[i] == '{') {
    size_t last_end = i + 1;
    i = SkipJSONSpace(s, i + 1);
    bool first = true;
    for (;;) {
      if (i >= n) return step;
      if (s[i] == '}') {
        step.outcome = Step::kMissingMember;
        step.insert_at = last_end;
        step.empty = first;
        return step;
      }
      if (!first) {
        if (s[i] != ',') return step;
        i = SkipJSONSpace(s, i + 1);
        if (i >= n) return step;
      }
      if (s[i] != '"') return step;
      bool escaped = false;
      const size_t key_end = ScanJSONString(s, i, &fail, &escaped);
      if (key_end == kScanFailed) return step;
      const std::string_view key = s.substr(i, key_end - i);
      i = SkipJSONSpace(s, key_end);
      if (i >= n || s[i] != ':') return step;
      i = SkipJSONSpace(s, i + 1);
      if (KeyEquals(key, escaped, seg, scratch)) {
        step.outcome = Step::kFound;
        step.begin = i;
        return step;
      }
      i = ScanJSONValue(s, i, &fail);
      if (i == kScanFailed) return step;
      last_end = i;
      i = SkipJSONSpace(s, i);
      first = false;
    }
  }
  if (s[i] == '[') {
    const long long want = ParsePathIndex(seg);
    if (want < 0) {
      step.outcome = Step::kBadIndex;
      return step;
    }
    size_t last_end = i + 1;
    i = SkipJSONSpace(s, i + 1);
    long long index = 0;
    for (;;) {
      if (i >= n) return step;
      if (s[i] == ']') {
        step.outcome = Step::kMissingElement;
        step.insert_at = last_end;
        step.empty = index == 0;
        step.length = static_cast<size_t>(index);
        return step;
      }
      if (index > 0) {
        if (s[i] != ',') return step;
        i = SkipJSONSpace(s, i + 1);
        if (i >= n) return step;
      }
      if (index == want) {
        step.outcome = Step::kFound;
        step.begin = i;
        return step;
      }
      i = ScanJSONValue(s, i, &fail);
      if (i == kScanFailed) return step;
      last_end = i;
      i = SkipJSONSpace(s, i);
      ++index;
    }
  }
  step.outcome = Step::kScalar;
  return step;
}

double ParseNumber(std::string_view raw) {
  double v = 0;
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (res.ec == std::errc()) return v;
  // Out of range: let strtod pick infinity or zero with the right sign.
  const std::string copy(raw);
  return std::strtod(copy.c_str(), nullptr);
}

// The deepest nesting of objects and arrays in `json`, a text already checked: 0 for a
// scalar, 1 for [1], 2 for {"a":[]}.
size_t NestingDepth(std::string_view json) {
  size_t depth = 0;
  size_t max = 0;
  for (size_t i = 0; i < json.size(); ++i) {
    switch (json[i]) {
      case '"': {
        ScanFail fail;
        i = ScanJSONString(json, i, &fail) - 1;
        break;
      }
      case '{':
      case '[':
        max = std::max(max, ++depth);
        break;
      case '}':
      case ']':
        --depth;
        break;
      default:
        break;
    }
  }
  return max;
}

Error BadSegment(std::string_view path) {
  return Error::New("JSONSet: path " + JSONQuote(path) + " names a member that is not valid UTF-8");
}

// Whether the value found at `begin` in a container opened with `parent` (0 at the top) is
// whole: it checks, and its container goes on properly after it ({"a":01} holds no number 0).
std::optional<JSONSpan> FoundValue(std::string_view json, size_t begin, char parent) {
  ScanFail fail;
  const size_t end = ScanJSONValue(json, begin, &fail);
  if (end == kScanFailed) return std::nullopt;
  const size_t next = SkipJSONSpace(json, end);
  if (parent != 0 &&
      (next >= json.size() || (json[next] != ',' && json[next] != (parent == '{' ? '}' : ']')))) {
    return std::nullopt;
  }
  return JSONSpan{begin, end};
}

// The path reader stepping over the text byte by byte.
std::optional<JSONSpan> LocateBytes(std::string_view json, std::string_view path) {
  size_t i = SkipJSONSpace(json, 0);
  PathWalker walker(path);
  std::string scratch;
  char parent = 0;
  while (!walker.done()) {
    if (i < json.size()) parent = json[i];
    const Step step = Descend(json, i, walker.Next(), scratch);
    if (step.outcome != Step::kFound) return std::nullopt;
    i = step.begin;
  }
  return FoundValue(json, i, parent);
}

// JSONFindPlace stepping over the text byte by byte: the whole text checked, then the path
// followed down.
std::optional<JSONPlace> PlaceBytes(std::string_view json, std::string_view path) {
  if (internal::ValidateByBytes(json)) return std::nullopt;
  JSONPlace place;
  size_t i = SkipJSONSpace(json, 0);
  PathWalker walker(path);
  std::string scratch;
  while (!walker.done()) {
    const Step step = Descend(json, i, walker.Next(), scratch);
    switch (step.outcome) {
      case Step::kFound:
        i = step.begin;
        ++place.depth;
        continue;
      case Step::kMissingMember:
      case Step::kMissingElement:
        place.outcome = step.outcome == Step::kMissingMember ? JSONPlace::kMissingMember
                                                             : JSONPlace::kMissingElement;
        place.insert_at = step.insert_at;
        place.empty = step.empty;
        place.length = step.length;
        return place;
      case Step::kBadIndex:
        place.outcome = JSONPlace::kBadIndex;
        return place;
      case Step::kScalar:
        place.outcome = JSONPlace::kScalar;
        return place;
      case Step::kMalformed:
        return std::nullopt;  // not reached: the text was checked
    }
  }
  ScanFail fail;
  place.outcome = JSONPlace::kFound;
  place.begin = i;
  place.end = ScanJSONValue(json, i, &fail);
  if (place.end == kScanFailed) return std::nullopt;  // not reached
  return place;
}

// The path reader jumping from token to token (see JSONTokens). Positions at or past the end
// of the text mean "nothing found", whether the text ended or a check failed; every value it
// passes is checked as ScanJSONValue would check it, so the answers equal LocateBytes's.
class TokenReader {
 public:
  TokenReader(std::string_view json, internal::BlockKernel kernel)
      : json_(json), tokens_(json, kernel) {}

  std::optional<JSONSpan> Locate(std::string_view path) {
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
          if (At(t) != '"') return std::nullopt;
          const size_t key = t;
          t = String(c, t);
          if (At(t) != ':') return std::nullopt;
          const size_t colon = t;
          t = tokens_.Next(c);
          if (KeyIs(key, colon, seg, seg_escapes, scratch)) break;
          t = Skip(c, t);
        }
        parent = '{';
      } else if (open == '[') {
        const long long want = ParsePathIndex(seg);
        if (want < 0) return std::nullopt;
        t = tokens_.Next(c);
        for (long long index = 0; index < want; ++index) {
          t = Skip(c, t);
          if (At(t) != ',') return std::nullopt;  // ']': no such element
          t = tokens_.Next(c);
        }
        parent = '[';
      } else {
        return std::nullopt;
      }
    }
    if (t >= json_.size()) return std::nullopt;
    return FoundValue(json_, t, parent);
  }

  // Whether the text is one valid value with nothing but white space around it.
  bool Valid() {
    Cursor c = tokens_.Start(SkipJSONSpace(json_, 0));
    return Skip(c, tokens_.Next(c)) == json_.size();
  }

  // JSONFindPlace: the path followed down as Locate does, then the rest of every container
  // around the place checked on the way out, all in one walk.
  std::optional<JSONPlace> Place(std::string_view path) {
    Cursor c = tokens_.Start(SkipJSONSpace(json_, 0));
    size_t t = tokens_.Next(c);
    JSONPlace place;
    std::string open;  // the containers the path went into, outermost first
    const auto limit = [&] { return static_cast<size_t>(kMaxJSONDepth) - open.size(); };
    PathWalker walker(path);
    std::string scratch;
    // At the end of the descent, t is the token just after the place's value, or the closing
    // bracket of the innermost container for a missing member or element.
    for (bool descending = true; descending;) {
      const std::string_view seg = walker.Next();
      const char o = At(t);
      if ((o == '{' || o == '[') && open.size() == static_cast<size_t>(kMaxJSONDepth)) {
        return std::nullopt;
      }
      if (o == '{') {
        const bool seg_escapes = seg.find('\\') != std::string_view::npos;
        open += o;
        t = tokens_.Next(c);
        if (At(t) == '}') {
          place.outcome = JSONPlace::kMissingMember;
          place.empty = true;
          break;
        }
        for (;;) {
          if (At(t) != '"') return std::nullopt;
          const size_t key = t;
          t = String(c, t);
          if (At(t) != ':') return std::nullopt;
          const size_t colon = t;
          t = tokens_.Next(c);
          if (KeyIs(key, colon, seg, seg_escapes, scratch)) break;
          t = Skip(c, t, limit());
          if (At(t) == '}') {
            place.outcome = JSONPlace::kMissingMember;
            descending = false;
            break;
          }
          if (At(t) != ',') return std::nullopt;
          t = tokens_.Next(c);
        }
      } else if (o == '[') {
        const long long want = ParsePathIndex(seg);
        if (want < 0) {
          place.outcome = JSONPlace::kBadIndex;
          t = Skip(c, t, limit());
          break;
        }
        open += o;
        t = tokens_.Next(c);
        if (At(t) == ']') {
          place.outcome = JSONPlace::kMissingElement;
          place.empty = true;
          break;
        }
        for (long long index = 0; index < want; ++index) {
          t = Skip(c, t, limit());
          if (At(t) == ']') {
            place.outcome = JSONPlace::kMissingElement;
            place.length = static_cast<size_t>(index) + 1;
            descending = false;
            break;
          }
          if (At(t) != ',') return std::nullopt;
          t = tokens_.Next(c);
        }
      } else {
        if (t >= json_.size()) return std::nullopt;
        place.outcome = JSONPlace::kScalar;
        t = Skip(c, t, limit());
        break;
      }
      if (!descending) break;
      // The member or element of `seg` starts at t.
      place.depth = open.size();
      if (walker.done()) {
        place.outcome = JSONPlace::kFound;
        place.begin = t;
        t = Skip(c, t, limit());
        if (t == kScanFailed) return std::nullopt;
        place.end = EndBefore(t);
        break;
      }
    }
    if (t == kScanFailed) return std::nullopt;
    if (place.outcome == JSONPlace::kMissingMember || place.outcome == JSONPlace::kMissingElement) {
      // t is the closing bracket; the new member or element goes after the last one.
      place.depth = open.size() - 1;
      place.insert_at = EndBefore(t);
      open.pop_back();
      t = tokens_.Next(c);
    }
    // The rest of the containers around the place, innermost first; a value ended before t.
    while (!open.empty()) {
      const bool object = open.back() == '{';
      if (At(t) == ',') {
        t = tokens_.Next(c);
        if (object) t = MemberValue(c, t);
        if (t >= json_.size()) return std::nullopt;
        t = Skip(c, t, limit());
        continue;
      }
      if (At(t) != (object ? '}' : ']')) return std::nullopt;
      open.pop_back();
      t = tokens_.Next(c);
    }
    if (t != json_.size()) return std::nullopt;
    return place;
  }

 private:
  using Cursor = internal::JSONTokens::Cursor;

  // The byte at `t`, or NUL at or past the end of the text (where a check failed or the text
  // ran out), which every check refuses as it would a NUL in the text.
  [[gnu::always_inline]] char At(size_t t) const { return t < json_.size() ? json_[t] : '\0'; }

  // Whether the member name whose opening quote is at `key`, followed by the ':' at `colon`,
  // is `name` (`name_escapes`: it holds a backslash). Escapes only make a name's text longer
  // than its value, so a name of the same length as `name` is `name` when their bytes are the
  // same and hold no backslash, and a shorter one never is; only a longer one holding a
  // backslash is unescaped to compare.
  [[gnu::always_inline]] bool KeyIs(size_t key, size_t colon, std::string_view name,
                                    bool name_escapes, std::string& scratch) const {
    const size_t end = EndBefore(colon);  // just past the closing quote
    const size_t raw = end - key - 2;
    const char* const text = json_.data() + key + 1;
    if (raw == name.size()) {
      // Names of the same length often differ only at the end ("m17", "m18"): look there first.
      if (!name.empty() &&
          (text[raw - 1] != name.back() || std::memcmp(text, name.data(), raw) != 0)) {
        return false;
      }
      if (!name_escapes) return true;
    } else if (raw < name.size() || std::memchr(text, '\\', raw) == nullptr) {
      return false;
    }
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
    r.end = internal::ScanJSONString(json_, open, &fail);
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
  size_t EndBefore(size_t t) const {
    while (t > 0 && internal::IsJSONSpace(json_[t - 1])) --t;
    return t;
  }

  // Takes a member name at token `t` and the ':' after it; returns the token of the value.
  [[gnu::always_inline]] size_t MemberValue(Cursor& c, size_t t) {
    if (At(t) != '"') return kScanFailed;
    t = String(c, t);
    if (At(t) != ':') return kScanFailed;
    return tokens_.Next(c);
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
  [[gnu::always_inline]] inline size_t Skip(Cursor& c, size_t t,
                                            size_t limit = static_cast<size_t>(kMaxJSONDepth)) {
    // The containers open inside the value: whether each is an object, the innermost in
    // `object`, the 64 around it as bits of `stack` and those further out in `spilled`.
    bool object = false;
    uint64_t stack = 0;
    uint64_t spilled[kMaxJSONDepth / 64 + 1];
    size_t depth = 0;
    for (;;) {
      // A value starts at t.
      const char open = At(t);
      if (open == '{' || open == '[') {
        if (depth == limit) return kScanFailed;
        if (depth % 64 == 0 && depth > 0) {
          spilled[depth / 64 - 1] = stack;
          stack = 0;
        }
        stack = (stack << 1) | static_cast<uint64_t>(object);
        ++depth;
        object = open == '{';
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

  std::string_view json_;
  internal::JSONTokens tokens_;
};

}  // namespace

namespace internal {

std::optional<JSONSpan> JSONLocateWith(std::string_view json, std::string_view path,
                                       std::optional<BlockKernel> kernel) {
  if (!kernel) return LocateBytes(json, path);
  return TokenReader(json, *kernel).Locate(path);
}

std::optional<JSONPlace> JSONFindPlaceWith(std::string_view json, std::string_view path,
                                           std::optional<BlockKernel> kernel) {
  if (!kernel) return PlaceBytes(json, path);
  return TokenReader(json, *kernel).Place(path);
}

bool JSONValidWith(std::string_view json, std::optional<BlockKernel> kernel) {
  if (!kernel) return !internal::ValidateByBytes(json);
  return TokenReader(json, *kernel).Valid();
}

}  // namespace internal

std::optional<JSONSpan> JSONLocate(std::string_view json, std::string_view path) {
  return internal::JSONLocateWith(json, path, internal::KernelFor(json.size()));
}

namespace {

// The result for the checked value `raw`.
void FillResult(std::string_view raw, PathResult& r) {
  r.raw.assign(raw);
  switch (raw[0]) {
    case 'n':
      r.kind = JSONKind::kNull;
      break;
    case 't':
      r.kind = JSONKind::kTrue;
      break;
    case 'f':
      r.kind = JSONKind::kFalse;
      break;
    case '"':
      r.kind = JSONKind::kString;
      internal::UnescapeJSONString(raw, r.str);
      break;
    case '{':
    case '[':
      r.kind = JSONKind::kJSON;
      break;
    default:
      r.kind = JSONKind::kNumber;
      r.num = ParseNumber(raw);
  }
}

}  // namespace

PathResult JSONGet(std::string_view json, std::string_view path) {
  PathResult r;
  const std::optional<JSONSpan> span = JSONLocate(json, path);
  if (!span) return r;
  FillResult(json.substr(span->begin, span->end - span->begin), r);
  return r;
}

bool JSONAnyElement(std::string_view array, const std::function<bool(const PathResult&)>& visit) {
  size_t i = SkipJSONSpace(array, 0);
  if (i >= array.size() || array[i] != '[') return false;
  i = SkipJSONSpace(array, i + 1);
  if (i < array.size() && array[i] == ']') return false;
  ScanFail fail;
  PathResult e;
  for (;;) {
    const size_t end = ScanJSONValue(array, i, &fail);
    if (end == kScanFailed) return false;
    // Like the path reader, an element counts only when its container goes on properly.
    const size_t next = SkipJSONSpace(array, end);
    if (next >= array.size() || (array[next] != ',' && array[next] != ']')) return false;
    e = PathResult();
    FillResult(array.substr(i, end - i), e);
    if (visit(e)) return true;
    if (array[next] == ']') return false;
    i = SkipJSONSpace(array, next + 1);
  }
}

std::optional<JSONPlace> JSONFindPlace(std::string_view json, std::string_view path) {
  return internal::JSONFindPlaceWith(json, path, internal::KernelFor(json.size()));
}

PathResult JSONPlaceResult(std::string_view json, const JSONPlace& place) {
  PathResult r;
  if (place.outcome == JSONPlace::kFound) {
    FillResult(json.substr(place.begin, place.end - place.begin), r);
  }
  return r;
}

Result<std::string> JSONSet(std::string_view json, std::string_view path, std::string_view value) {
  const std::optional<JSONPlace> place = JSONFindPlace(json, path);
  if (!place) return Error::New("JSONSet: the document is " + JSONValidate(json).message());
  return JSONSetAt(json, path, *place, value);
}

Result<std::string> JSONSetAt(std::string_view json, std::string_view path, const JSONPlace& place,
                              std::string_view value) {
  if (Error err = JSONValidate(value)) {
    return Error::New("JSONSet: the new value is " + err.message());
  }
  const size_t value_depth = NestingDepth(value);
  const auto too_deep = [&] {
    return Error::New("JSONSet: writing at path " + JSONQuote(path) + " would nest deeper than " +
                      std::to_string(kMaxJSONDepth) + " levels");
  };
  if (place.outcome == JSONPlace::kFound) {
    if (place.depth + value_depth > static_cast<size_t>(kMaxJSONDepth)) return too_deep();
    std::string out;
    out.reserve(json.size() - (place.end - place.begin) + value.size());
    out.append(json.substr(0, place.begin));
    out.append(value);
    out.append(json.substr(place.end));
    return out;
  }
  // The segment where the path stopped: the one after those it went through.
  PathWalker walker(path);
  for (size_t k = 0; k < place.depth; ++k) walker.Next();
  const std::string seg(walker.Next());
  switch (place.outcome) {
    case JSONPlace::kBadIndex:
      return Error::New("JSONSet: segment " + JSONQuote(seg) + " of path " + JSONQuote(path) +
                        " is not an array index");
    case JSONPlace::kScalar:
      return Error::New("JSONSet: segment " + JSONQuote(seg) + " of path " + JSONQuote(path) +
                        " meets a value that is neither an object nor an array");
    default:
      break;
  }
  if (place.outcome == JSONPlace::kMissingElement &&
      static_cast<size_t>(ParsePathIndex(seg)) != place.length) {
    return Error::New("JSONSet: index " + seg + " of path " + JSONQuote(path) +
                      " lies past the end of an array of " + std::to_string(place.length) +
                      " elements");
  }
  // Build the new member or element; the remaining segments become nested objects. A member
  // name must be valid UTF-8: written with replacement characters it would no longer be found
  // at the same path.
  std::string insert = place.empty ? "" : ",";
  if (place.outcome == JSONPlace::kMissingMember) {
    if (!ValidUTF8(seg)) return BadSegment(path);
    JSONQuoteTo(insert, seg);
    insert += ':';
  }
  size_t closers = 0;
  while (!walker.done()) {
    const std::string_view inner = walker.Next();
    if (!ValidUTF8(inner)) return BadSegment(path);
    insert += '{';
    JSONQuoteTo(insert, inner);
    insert += ':';
    ++closers;
  }
  if (place.depth + 1 + closers + value_depth > static_cast<size_t>(kMaxJSONDepth)) {
    return too_deep();
  }
  insert.append(value);
  insert.append(closers, '}');
  std::string out;
  out.reserve(json.size() + insert.size());
  out.append(json.substr(0, place.insert_at));
  out += insert;
  out.append(json.substr(place.insert_at));
  return out;
}

}  // namespace quarndb::util
