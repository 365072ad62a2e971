/// @file
/// The version of this library, to check at compile time (the macros) and at run time
/// (Version(), the library actually linked). It follows Semantic Versioning: within the 0.x
/// series a new minor version may change the interfaces below; a new patch version changes no
/// interface.
///
/// Stable for the 0.x series (kept source-compatible across its minor versions):
/// NewClient and the client options, Client, Database, Collection, Finder, Cursor, Document,
/// AtomicRuleSet, Shield and ShieldGuard, Watcher and its read-only queue, util::Error with
/// util::StatusCode and util::IsNotFound, util::Result, util::Value, EncodeJSON/DecodeJSON, and
/// the names in <quarndb/cond/conditions.h>, <quarndb/atom/modifier.h> and
/// <quarndb/getby/getby.h>. Everything under an `internal` namespace, <quarndb/client/stubs.h>
/// (the generated protocol code) and the helpers of <quarndb/util/> not named here may change
/// in any release.
///
/// kClientVersion (<quarndb/client/client.h>) is another number: the protocol version the
/// client announces to the server in its handshake.
///
/// Thread-safety: constants only.
#ifndef QUARNDB_VERSION_H_
#define QUARNDB_VERSION_H_

#include <string_view>

// The build files read the three numbers below; keep each on its own line in this form.
/// The major version of the library's headers.
#define QUARNDB_VERSION_MAJOR 0
/// The minor version of the library's headers.
#define QUARNDB_VERSION_MINOR 1
/// The patch version of the library's headers.
#define QUARNDB_VERSION_PATCH 0

/// @cond
#define QUARNDB_VERSION_STRINGIFY_(x) #x
#define QUARNDB_VERSION_STRINGIFY(x) QUARNDB_VERSION_STRINGIFY_(x)
/// @endcond
/// "MAJOR.MINOR.PATCH", for example "0.1.0".
// clang-format off
#define QUARNDB_VERSION_STRING                         \
  QUARNDB_VERSION_STRINGIFY(QUARNDB_VERSION_MAJOR) "." \
  QUARNDB_VERSION_STRINGIFY(QUARNDB_VERSION_MINOR) "." \
  QUARNDB_VERSION_STRINGIFY(QUARNDB_VERSION_PATCH)
// clang-format on

namespace quarndb {

/// The version of the library linked into the program, "MAJOR.MINOR.PATCH"; with a shared
/// library it may differ from QUARNDB_VERSION_STRING, the version of the headers compiled
/// against.
std::string_view Version();

}  // namespace quarndb

#endif  // QUARNDB_VERSION_H_
