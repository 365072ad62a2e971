/// @file
/// Semantic versions as the handshake reads them, and the data layout compatibility check.
///
/// Thread-safety: pure functions; call from any thread.
#ifndef QUARNDB_UTIL_SEMVER_H_
#define QUARNDB_UTIL_SEMVER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarndb::util {

/// A semantic version: major.minor.patch, an optional pre-release and build metadata.
struct Version {
  int64_t major = 0;       ///< major version
  int64_t minor = 0;       ///< minor version
  int64_t patch = 0;       ///< patch version
  std::string prerelease;  ///< empty when there is none
  std::string metadata;    ///< build metadata, ignored in comparisons
};

/// Parses an optional "v", MAJOR, optionally ".MINOR", optionally ".PATCH" (decimal, fitting a
/// signed 64-bit integer; missing parts are 0), optionally "-" pre-release and "+" build metadata
/// (dot-separated non-empty groups of ASCII letters, digits and hyphens). Nothing may follow.
/// Returns nothing when `text` is not such a version.
std::optional<Version> ParseVersion(std::string_view text);

/// True when `actual` satisfies ">= constraint": both parse, `actual` has no pre-release unless
/// the constraint has one, and (major, minor, patch) of `actual` is not lower. Empty texts give
/// false.
bool IsDataLayoutCompatible(std::string_view constraint, std::string_view actual);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_SEMVER_H_
