// Where a path leads in a JSON text, found in the one pass that also checks the whole text, so
// that a change at that path costs one walk over the text and one copy of it. JSONSet is this
// place and JSONSetAt; a caller that must read the value before it writes one (an atomic rule
// adding to a number) reads it from the place and writes without walking the text again.
#ifndef QUARNDB_UTIL_JSONPLACE_H_
#define QUARNDB_UTIL_JSONPLACE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <quarndb/util/json.h>
#include <quarndb/util/result.h>

namespace quarndb::util {

struct JSONPlace {
  enum Outcome {
    kFound,           // the value is there: [begin, end)
    kMissingMember,   // an object has no member of that name; a new one goes at insert_at
    kMissingElement,  // an array is shorter than the index; a new element goes at insert_at
    kScalar,          // a segment meets a value that is neither an object nor an array
    kBadIndex,        // a segment that is not an index meets an array
  };
  Outcome outcome = kScalar;
  size_t begin = 0, end = 0;  // kFound
  size_t insert_at = 0;       // kMissing*: just past the last member or element, or the bracket
  bool empty = false;         // kMissing*: the container has no members or elements
  size_t length = 0;          // kMissingElement: the array's length
  size_t depth = 0;           // the containers the path went into: the segments taken
};

// Checks that `json` is valid JSON (as JSONValidate with no options) and finds where `path`
// leads in it, in one pass. nullopt when `json` is not valid JSON.
std::optional<JSONPlace> JSONFindPlace(std::string_view json, std::string_view path);

// JSONSet(json, path, value), given the place JSONFindPlace found for `path` in `json`.
[[nodiscard]] Result<std::string> JSONSetAt(std::string_view json, std::string_view path,
                                            const JSONPlace& place, std::string_view value);

// What JSONGet(json, path) gives, given the place JSONFindPlace found for `path` in `json`.
PathResult JSONPlaceResult(std::string_view json, const JSONPlace& place);

// The deepest nesting of objects and arrays in `json`, a text already checked: 0 for a scalar,
// 1 for [1], 2 for {"a":[]}.
size_t JSONNestingDepth(std::string_view json);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_JSONPLACE_H_
