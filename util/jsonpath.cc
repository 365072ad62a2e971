// The path reader: JSONGet, JSONLocate and JSONAnyElement find one value inside raw JSON text
// without parsing the rest. The writer is in jsonplace.cc.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/internal/jsonreader.h"
#include "util/internal/jsonscan.h"
#include "util/internal/jsontokens.h"
#include "util/pathwalk.h"
#include "util/utf8.h"
#include <quarndb/util/json.h>
#include <quarndb/util/strings.h>

namespace quarndb::util {

namespace internal {

// Compares a member name, still in its quotes, with a path segment. Without escapes the bytes
// between the quotes are compared in place; otherwise the name is decoded into scratch, which the
// caller passes in again and again so that its buffer can be reused.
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

// Takes one step of a path, from the container at i to the member or element named by seg.
// Malformed text met on the way returns step with its outcome as constructed. With duplicate
// member names the first one wins, because the scan stops there. kFound only says where the value
// should begin: the value itself has not been scanned, which is left to FoundValue in the byte
// reader.
Step Descend(std::string_view s, size_t i, std::string_view seg, std::string& scratch) {
  Step step;
  const size_t n = s.size();
  ScanFail fail;
  if (i >= n) return step;
  if (s[i] == '{') {
    // The end of the last value, or just past the bracket while there is none. White space before
    // the closer is left out: in {"a":1 } a missing name gets insert_at 6, right after the 1, not
    // 7.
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
      // A comma is required before each member but the first. Since a quote must follow it, a
      // trailing comma as in {"a":1,} is not taken for the end of the object.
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
    // Parsed only once the container is known to be an array; the same segment inside an object is
    // an ordinary member name.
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
        // The closer was reached before the wanted index, so index now equals the number of
        // elements: 2 for [5,6].
        step.length = static_cast<size_t>(index);
        return step;
      }
      if (index > 0) {
        if (s[i] != ',') return step;
        i = SkipJSONSpace(s, i + 1);
        if (i >= n) return step;
      }
      // Tested after the comma has been passed, so begin points at the element and not at its
      // separator.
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

}  // namespace internal

namespace {

using internal::kScanFailed;
using internal::ScanFail;
using internal::ScanJSONString;
using internal::ScanJSONValue;
using internal::SkipJSONSpace;

double ParseNumber(std::string_view raw) {
  double v = 0;
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (res.ec == std::errc()) return v;
  // Out of range: let strtod pick infinity or zero with the right sign.
  const std::string copy(raw);
  // strtod needs a terminating NUL, which a view into a longer text does not have, hence the copy.
  // 1e999 becomes infinity this way.
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

namespace internal {

// Scans the value at begin and checks that its container goes on properly, with a comma or the
// matching closer. For {"a":1] the 1 is rejected because ']' cannot follow a member. A parent of 0
// means the value is the root, and then what follows it is not looked at.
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

}  // namespace internal

namespace {

using internal::Descend;
using internal::Step;

// The path reader stepping over the text byte by byte.
std::optional<JSONSpan> LocateBytes(std::string_view json, std::string_view path) {
  size_t i = SkipJSONSpace(json, 0);
  PathWalker walker(path);
  std::string scratch;
  char parent = 0;
  while (!walker.done()) {
    // Overwritten at each step, so after the loop it holds the bracket of the innermost container,
    // the one FoundValue has to check against. An empty path leaves it at 0.
    if (i < json.size()) parent = json[i];
    const Step step = Descend(json, i, walker.Next(), scratch);
    if (step.outcome != Step::kFound) return std::nullopt;
    i = step.begin;
  }
  return internal::FoundValue(json, i, parent);
}

}  // namespace

namespace internal {

std::optional<JSONSpan> JSONLocateWith(std::string_view json, std::string_view path,
                                       std::optional<BlockKernel> kernel) {
  if (!kernel) return LocateBytes(json, path);
  return internal::TokenReader(json, *kernel).Locate(path);
}

std::optional<JSONSpan> JSONLocateKnownValidWith(std::string_view json, std::string_view path,
                                                 std::optional<BlockKernel> kernel) {
  // The byte reader (short texts, no vector kernel) checks as it goes: it has no cheaper way
  // to pass a value.
  if (!kernel) return LocateBytes(json, path);
  return internal::TokenReader(json, *kernel, true).Locate<true>(path);
}

std::optional<JSONSpan> JSONLocateKnownValid(std::string_view json, std::string_view path) {
  return JSONLocateKnownValidWith(json, path, KernelFor(json.size()));
}

bool JSONValidWith(std::string_view json, std::optional<BlockKernel> kernel) {
  // ValidateByBytes returns an error that tests true on failure, hence the negation.
  if (!kernel) return !internal::ValidateByBytes(json);
  return internal::TokenReader(json, *kernel).Valid();
}

// Both readers get the same two options: rejecting objects that hold a name twice, and reporting
// members to visitor, which may be null.
bool JSONValidMembersWith(std::string_view json, std::optional<BlockKernel> kernel,
                          bool unique_members, JSONMemberVisitor* visitor) {
  const JSONCheck check{.unique_members = unique_members};
  if (!kernel) return !internal::ValidateByBytes(json, check, visitor);
  std::optional<MemberNames> names;
  if (unique_members) names.emplace();
  // Limits the visitor's Depth() to 0..kMaxVisitDepth, so a negative value means no members.
  // ValidMembers indexes a fixed array with this depth and relies on the upper limit.
  const size_t depth =
      visitor == nullptr ? 0 : std::min<size_t>(std::max(visitor->Depth(), 0), kMaxVisitDepth);
  return internal::TokenReader(json, *kernel)
      .ValidMembers(names ? &*names : nullptr, visitor, depth);
}

// Walks the tokens with an explicit stack instead of recursion. The outer loop reads one value at
// t; the inner loop then handles what follows it, closing containers until a comma leads to the
// next value. A null names skips the duplicate check. Members are reported while the walk is still
// going, so a visitor may have seen some of them when the result is false.
bool TokenReader::ValidMembers(MemberNames* names, JSONMemberVisitor* visitor, size_t visit_depth) {
  // The open containers, '{' or '[' each, and for those that the visitor looks into, the
  // member being read.
  std::string stack;
  struct OpenMember {
    size_t name_begin = 0;
    size_t name_end = 0;
    bool escaped = false;
    size_t value_begin = 0;
  };
  // Indexed by stack size, which is at least 1 inside a container, so slot 0 stays unused. Each
  // depth has its own slot, so reading a nested member does not overwrite the one around it.
  OpenMember open_members[kMaxVisitDepth + 1];
  Cursor c = tokens_.Start(SkipJSONSpace(json_, 0));
  size_t t = tokens_.Next(c);
  // Takes the member name at `key` and the ':' after it; returns the token of the value.
  const auto member = [&](size_t key) {
    size_t colon = 0;
    const size_t value = MemberValue(c, key, &colon);
    if (value == kScanFailed) return kScanFailed;
    // The name's end is derived from the colon's position, so the name is not scanned again.
    const size_t name_end = EndBefore(colon);
    const std::string_view quoted = json_.substr(key, name_end - key);
    // Only a name with a backslash in it holds an escape; while none was seen, none does.
    const bool escaped = tokens_.SawBackslash() && quoted.find('\\') != std::string_view::npos;
    if (names != nullptr) names->Add(quoted, escaped, key);
    if (stack.size() <= visit_depth) {
      open_members[stack.size()] = OpenMember{key, name_end, escaped, value};
    }
    return value;
  };
  // Closes the innermost container; false when it is an object holding a name twice.
  const auto close = [&] {
    const char top = stack.back();
    stack.pop_back();
    size_t offset = 0;
    // Only objects opened a level in names, so only they may close one; for arrays the test stops
    // before the call.
    return top != '{' || names == nullptr || names->Close(&offset);
  };
  for (;;) {
    // A value starts at t.
    const char open = At(t);
    if (open == '{' || open == '[') {
      // Tested before the push, so at most kMaxJSONDepth containers are open at once.
      if (stack.size() >= static_cast<size_t>(kMaxJSONDepth)) return false;
      stack.push_back(open);
      if (open == '{' && names != nullptr) names->Open();
      t = tokens_.Next(c);
      if (At(t) != open + 2) {  // '{' + 2 is '}', '[' + 2 is ']'
        if (open == '{') t = member(t);
        continue;  // the container's first value
      }
      if (!close()) return false;  // an empty container
      t = tokens_.Next(c);
    } else if (open == '"') {
      t = String(c, t);
    } else {
      if (t >= json_.size() || Scalar(t) == kScanFailed) return false;
      t = tokens_.Next(c);
    }
    if (t == kScanFailed) return false;
    // A value ended before t: close containers until one goes on with a next value.
    for (;;) {
      // The only way to succeed: no container is open and the next token position is the end of
      // the text, so anything after the root value is refused.
      if (stack.empty()) return t == json_.size();
      const char top = stack.back();
      // Reported when the value ends, so inner members come before the one that holds them:
      // {"a":{"b":1}} gives b at depth 2, then a at depth 1. Arrays count towards the depth as
      // well.
      if (top == '{' && visitor != nullptr && stack.size() <= visit_depth) {
        const OpenMember& m = open_members[stack.size()];
        JSONMember reported;
        reported.depth = static_cast<int>(stack.size());
        reported.escaped = m.escaped;
        reported.name = json_.substr(m.name_begin, m.name_end - m.name_begin);
        reported.value = JSONSpan{m.value_begin, EndBefore(t)};
        visitor->Member(reported);
      }
      const char next = At(t);
      if (next == ',') {
        t = tokens_.Next(c);
        if (top == '{') t = member(t);
        break;
      }
      // A closer of the wrong kind, or any other token here, fails before close() pops the stack.
      if (next != (top == '{' ? '}' : ']') || !close()) return false;
      t = tokens_.Next(c);
    }
  }
}

}  // namespace internal

std::optional<JSONSpan> JSONLocate(std::string_view json, std::string_view path) {
  return internal::JSONLocateWith(json, path, internal::KernelFor(json.size()));
}

namespace internal {

// Tells the kind from the first byte alone, so raw must be non-empty and start right at the value,
// without white space. An object or array is kept as raw text and not parsed further.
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

}  // namespace internal

namespace {

PathResult ResultAt(std::string_view json, const std::optional<JSONSpan>& span) {
  PathResult r;
  if (span) internal::FillResult(json.substr(span->begin, span->end - span->begin), r);
  return r;
}

}  // namespace

// A path that leads nowhere and a text found broken on the way look the same to the caller: both
// give a default PathResult.
PathResult JSONGet(std::string_view json, std::string_view path) {
  return ResultAt(json, JSONLocate(json, path));
}

PathResult internal::JSONGetKnownValid(std::string_view json, std::string_view path) {
  return ResultAt(json, JSONLocateKnownValid(json, path));
}

// Visits the elements in order and stops at the first one that visit accepts, without scanning the
// rest. False can mean no match, an empty array, a text that is no array, or a broken one; in the
// last case the elements before the break have already been visited.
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
    // Reset for each element, because FillResult sets str only for strings and num only for
    // numbers; otherwise a value from an earlier element would remain.
    e = PathResult();
    internal::FillResult(array.substr(i, end - i), e);
    if (visit(e)) return true;
    if (array[next] == ']') return false;
    i = SkipJSONSpace(array, next + 1);
  }
}

}  // namespace quarndb::util
