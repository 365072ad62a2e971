// The path reader and writer: JSONGet, JSONLocate and JSONAnyElement find one value inside raw
// JSON text without parsing the rest; JSONSet writes one value and keeps every other byte.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "util/internal/jsonscan.h"
#include <quarndb/util/json.h>
#include <quarndb/util/strings.h>

namespace quarndb::util {

namespace {

using internal::kScanFailed;
using internal::ScanFail;
using internal::ScanJSONString;
using internal::ScanJSONValue;
using internal::SkipJSONSpace;

// Walks the segments of a path. A backslash takes the next character literally.
class PathWalker {
 public:
  explicit PathWalker(std::string_view path) : path_(path) {}

  bool done() const { return done_; }

  // The next segment; valid until the next call.
  std::string_view Next() {
    size_t i = pos_;
    bool escaped = false;
    while (i < path_.size() && path_[i] != '.') {
      if (path_[i] == '\\' && i + 1 < path_.size()) {
        escaped = true;
        ++i;
      }
      ++i;
    }
    std::string_view seg = path_.substr(pos_, i - pos_);
    if (i >= path_.size()) {
      done_ = true;
    } else {
      pos_ = i + 1;
    }
    if (!escaped) return seg;
    buf_.clear();
    for (size_t k = 0; k < seg.size(); ++k) {
      if (seg[k] == '\\' && k + 1 < seg.size()) ++k;
      buf_ += seg[k];
    }
    return buf_;
  }

 private:
  std::string_view path_;
  size_t pos_ = 0;
  bool done_ = false;
  std::string buf_;
};

// The element index a segment names, or -1 when it is not a plain decimal number.
long long ParseIndex(std::string_view seg) {
  if (seg.empty() || seg.size() > 18) return -1;
  long long v = 0;
  for (char c : seg) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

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
    const long long want = ParseIndex(seg);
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

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    if (DecodeRune(s, i, &width) == kRuneError && width == 1) return false;
    i += width;
  }
  return true;
}

Error BadSegment(std::string_view path) {
  return Error::New("JSONSet: path " + JSONQuote(path) + " names a member that is not valid UTF-8");
}

}  // namespace
std::optional<JSONSpan> JSONLocate(std::string_view json, std::string_view path) {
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
  ScanFail fail;
  const size_t end = ScanJSONValue(json, i, &fail);
  if (end == kScanFailed) return std::nullopt;
  // The value must end where its container lets it: {"a":01} holds no number 0.
  const size_t next = SkipJSONSpace(json, end);
  if (parent != 0 &&
      (next >= json.size() || (json[next] != ',' && json[next] != (parent == '{' ? '}' : ']')))) {
    return std::nullopt;
  }
  return JSONSpan{i, end};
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

Result<std::string> JSONSet(std::string_view json, std::string_view path, std::string_view value) {
  if (Error err = JSONValidate(json))
    return Error::New("JSONSet: the document is " + err.message());
  if (Error err = JSONValidate(value)) {
    return Error::New("JSONSet: the new value is " + err.message());
  }
  const size_t value_depth = NestingDepth(value);
  const auto too_deep = [&] {
    return Error::New("JSONSet: writing at path " + JSONQuote(path) + " would nest deeper than " +
                      std::to_string(kMaxJSONDepth) + " levels");
  };
  size_t i = SkipJSONSpace(json, 0);
  size_t depth = 0;  // containers around position i
  PathWalker walker(path);
  std::string scratch;
  std::string seg;
  while (!walker.done()) {
    seg.assign(walker.Next());
    const Step step = Descend(json, i, seg, scratch);
    switch (step.outcome) {
      case Step::kFound:
        i = step.begin;
        ++depth;
        continue;
      case Step::kMissingMember:
      case Step::kMissingElement: {
        if (step.outcome == Step::kMissingElement &&
            static_cast<size_t>(ParseIndex(seg)) != step.length) {
          return Error::New("JSONSet: index " + seg + " of path " + JSONQuote(path) +
                            " lies past the end of an array of " + std::to_string(step.length) +
                            " elements");
        }
        // Build the new member or element; the remaining segments become nested objects. A
        // member name must be valid UTF-8: written with replacement characters it would no
        // longer be found at the same path.
        std::string insert = step.empty ? "" : ",";
        if (step.outcome == Step::kMissingMember) {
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
        if (depth + 1 + closers + value_depth > static_cast<size_t>(kMaxJSONDepth)) {
          return too_deep();
        }
        insert.append(value);
        insert.append(closers, '}');
        std::string out;
        out.reserve(json.size() + insert.size());
        out.append(json.substr(0, step.insert_at));
        out += insert;
        out.append(json.substr(step.insert_at));
        return out;
      }
      case Step::kBadIndex:
        return Error::New("JSONSet: segment " + JSONQuote(seg) + " of path " + JSONQuote(path) +
                          " is not an array index");
      case Step::kScalar:
        return Error::New("JSONSet: segment " + JSONQuote(seg) + " of path " + JSONQuote(path) +
                          " meets a value that is neither an object nor an array");
      case Step::kMalformed:
        return Error::New("JSONSet: malformed JSON");  // not reached: json was checked
    }
  }
  if (depth + value_depth > static_cast<size_t>(kMaxJSONDepth)) return too_deep();
  ScanFail fail;
  const size_t end = ScanJSONValue(json, i, &fail);
  if (end == kScanFailed) return Error::New("JSONSet: malformed JSON");  // not reached
  std::string out;
  out.reserve(json.size() - (end - i) + value.size());
  out.append(json.substr(0, i));
  out.append(value);
  out.append(json.substr(end));
  return out;
}
}  // namespace quarndb::util
