// Reader of query result streams: the joined text of a streamed reply is a JSON array whose
// elements are base64 texts, each the bytes of one document envelope, or the JSON value null
// for no documents.
//
// Thread-safety: free of state; call from any thread.
#ifndef QUARNDB_UTIL_JSONSTREAM_H_
#define QUARNDB_UTIL_JSONSTREAM_H_

#include <string>
#include <string_view>
#include <vector>

#include <quarndb/util/result.h>

namespace quarndb::util {

// Decodes the joined result text `text` into the list of byte strings it carries, in array
// order; null (white space around allowed) gives an empty list. Errors: text that is not valid
// JSON, a value that is neither an array nor null, an element that is not a string, or a
// string that is not valid base64; the message says which and where.
[[nodiscard]] Result<std::vector<std::string>> ReadResultStream(std::string_view text);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_JSONSTREAM_H_
