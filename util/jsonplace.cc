// The path writer: JSONFindPlace finds where a path leads while it checks the whole text, in
// one walk; JSONSet and JSONSetAt write one value there and keep every other byte.
#include "util/jsonplace.h"

#include <algorithm>
#include <optional>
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

template <bool kKnownValid>
std::optional<JSONPlace> TokenReader::Place(std::string_view path) {
  Cursor c = tokens_.Start(SkipJSONSpace(json_, 0));
  size_t t = tokens_.Next(c);
  JSONPlace place;
  std::string open;  // the containers the path went into, outermost first
  // The first token after the value at t.
  const auto pass = [&](size_t t) {
    if constexpr (kKnownValid) {
      return Pass(c, t);
    } else {
      return SkipIn(c, t, static_cast<size_t>(kMaxJSONDepth) - open.size());
    }
  };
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
        const size_t key = t;
        size_t colon = 0;
        t = MemberValue(c, t, &colon);
        if (t == kScanFailed) return std::nullopt;
        if (KeyIs(key, colon, seg, seg_escapes, scratch)) break;
        t = pass(t);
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
        t = pass(t);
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
        t = pass(t);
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
      t = pass(t);
      break;
    }
    if (!descending) break;
    // The member or element of `seg` starts at t.
    place.depth = open.size();
    if (walker.done()) {
      place.outcome = JSONPlace::kFound;
      place.begin = t;
      t = pass(t);
      if (t == kScanFailed) return std::nullopt;
      place.end = EndBefore(t);
      if constexpr (kKnownValid) {
        if (!WholeValue(place.begin, place.end)) return std::nullopt;
      }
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
  if constexpr (!kKnownValid) {
    // The rest of the containers around the place, in one walk; a value ended before t.
    if (!open.empty()) {
      const Skipped s = SkipValue(c, t, static_cast<size_t>(kMaxJSONDepth), open);
      t = s.t;
    }
    if (t != json_.size()) return std::nullopt;
  }
  return place;
}

template std::optional<JSONPlace> TokenReader::Place<false>(std::string_view path);
template std::optional<JSONPlace> TokenReader::Place<true>(std::string_view path);

}  // namespace internal

namespace {

using internal::kScanFailed;
using internal::ScanFail;
using internal::ScanJSONString;
using internal::ScanJSONValue;
using internal::SkipJSONSpace;

Error BadSegment(std::string_view path) {
  return Error::New("JSONSet: path " + JSONQuote(path) + " names a member that is not valid UTF-8");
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
    const internal::Step step = internal::Descend(json, i, walker.Next(), scratch);
    switch (step.outcome) {
      case internal::Step::kFound:
        i = step.begin;
        ++place.depth;
        continue;
      case internal::Step::kMissingMember:
      case internal::Step::kMissingElement:
        place.outcome = step.outcome == internal::Step::kMissingMember ? JSONPlace::kMissingMember
                                                                       : JSONPlace::kMissingElement;
        place.insert_at = step.insert_at;
        place.empty = step.empty;
        place.length = step.length;
        return place;
      case internal::Step::kBadIndex:
        place.outcome = JSONPlace::kBadIndex;
        return place;
      case internal::Step::kScalar:
        place.outcome = JSONPlace::kScalar;
        return place;
      case internal::Step::kMalformed:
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

}  // namespace

namespace internal {

std::optional<JSONPlace> JSONFindPlaceWith(std::string_view json, std::string_view path,
                                           std::optional<BlockKernel> kernel) {
  if (!kernel) return PlaceBytes(json, path);
  return internal::TokenReader(json, *kernel).Place(path);
}

std::optional<JSONPlace> JSONFindPlaceKnownValidWith(std::string_view json, std::string_view path,
                                                     std::optional<BlockKernel> kernel) {
  // The byte reader checks the text first: it has no cheaper way to pass a value.
  if (!kernel) return PlaceBytes(json, path);
  return internal::TokenReader(json, *kernel, true).Place<true>(path);
}

std::optional<JSONPlace> JSONFindPlaceKnownValid(std::string_view json, std::string_view path) {
  return JSONFindPlaceKnownValidWith(json, path, KernelFor(json.size()));
}

}  // namespace internal

std::optional<JSONPlace> JSONFindPlace(std::string_view json, std::string_view path) {
  return internal::JSONFindPlaceWith(json, path, internal::KernelFor(json.size()));
}

PathResult JSONPlaceResult(std::string_view json, const JSONPlace& place) {
  PathResult r;
  if (place.outcome == JSONPlace::kFound) {
    internal::FillResult(json.substr(place.begin, place.end - place.begin), r);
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
  const size_t value_depth = JSONNestingDepth(value);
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

size_t JSONNestingDepth(std::string_view json) {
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

}  // namespace quarndb::util
