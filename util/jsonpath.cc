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
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

namespace internal {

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

bool JSONValidWith(std::string_view json, std::optional<BlockKernel> kernel) {
  if (!kernel) return !internal::ValidateByBytes(json);
  return internal::TokenReader(json, *kernel).Valid();
}

}  // namespace internal

std::optional<JSONSpan> JSONLocate(std::string_view json, std::string_view path) {
  return internal::JSONLocateWith(json, path, internal::KernelFor(json.size()));
}

namespace internal {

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

PathResult JSONGet(std::string_view json, std::string_view path) {
  PathResult r;
  const std::optional<JSONSpan> span = JSONLocate(json, path);
  if (!span) return r;
  internal::FillResult(json.substr(span->begin, span->end - span->begin), r);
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
    internal::FillResult(array.substr(i, end - i), e);
    if (visit(e)) return true;
    if (array[next] == ']') return false;
    i = SkipJSONSpace(array, next + 1);
  }
}

}  // namespace quarndb::util
