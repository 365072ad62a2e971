/// @file
/// The selector of GetMany: how the server reads the list of identifiers it is given. The client
/// passes the number through unchanged (narrowed to 32 bits on the wire); the server gives it its
/// meaning. The reference server knows the three values named here.
#ifndef QUARNDB_GETBY_GETBY_H_
#define QUARNDB_GETBY_GETBY_H_

#include <cstdint>

namespace quarndb::getby {

/// How GetMany reads its identifiers.
enum Condition : int64_t {
  /// Exact identifiers; documents come back in the order asked, each once.
  IDs = 0,
  /// Identifier prefixes.
  Prefix = 1,
  /// Identifier patterns with * and ?.
  Wildcard = 2,
};

}  // namespace quarndb::getby

#endif  // QUARNDB_GETBY_GETBY_H_
