// The seed file of the reference server: databases loaded at start so that a fresh server has
// something to show (make demo).
//
// Thread-safety: LoadSeed keeps no state; the store does its own locking.
#ifndef QUARNDB_SERVER_SEED_H_
#define QUARNDB_SERVER_SEED_H_

#include <string>

#include "server/storage/store.h"
#include <quarndb/util/error.h>

namespace quarndb::server {

// Loads the seed file `path` into `store`: a JSON object mapping database names to objects
// that map collection names to arrays of documents. Databases that already exist are left as
// they are. Documents without "_id" get one. Errors name the file and the part that is wrong.
[[nodiscard]] util::Error LoadSeed(Store& store, const std::string& path);

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_SEED_H_
