// The decoding loops under Base64Decode, exposed so tests can run each one on any machine.
// Internal to util; callers use util/base64.h.
#ifndef QUARNDB_UTIL_INTERNAL_BASE64_H_
#define QUARNDB_UTIL_INTERNAL_BASE64_H_

#include <string>
#include <string_view>

#include <quarndb/util/result.h>

namespace quarndb::util::internal {

enum class Base64Kernel {
  kBest,     // the fastest loop this processor runs (what Base64Decode uses)
  kScalar,   // portable table lookups only
  kChecked,  // one character at a time, each checked as it comes (the loop errors come from)
};

// Base64Decode(text) decoded with `kernel`; the answer, errors included, is the same for each.
[[nodiscard]] Result<std::string> Base64DecodeWith(std::string_view text, Base64Kernel kernel);

}  // namespace quarndb::util::internal

#endif  // QUARNDB_UTIL_INTERNAL_BASE64_H_
