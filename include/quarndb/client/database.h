/// @file
/// A database handle names one database of the server. Making one sends nothing; its own
/// operations count the documents of a collection and drop the whole database.
///
/// Thread-safety: handles never change after they are made; use them from any thread.
#ifndef QUARNDB_CLIENT_DATABASE_H_
#define QUARNDB_CLIENT_DATABASE_H_

#include <cstdint>
#include <memory>
#include <string>

#include <quarndb/builder.h>
#include <quarndb/collection.h>
#include <quarndb/shield.h>
#include <quarndb/util/error.h>
#include <quarndb/util/result.h>

namespace quarndb::client {

/// A handle on one database of the server (see the file comment).
class Database {
 public:
  virtual ~Database() = default;

  /// A handle on collection `collName`. Sends nothing; the name goes unexamined; never fails.
  [[nodiscard]] virtual util::Result<std::shared_ptr<quarndb::Collection>> Collection(
      const std::string& collName) = 0;

  /// Number of documents in collection `coll` (0 when the reply has no count). RPC errors are
  /// returned unchanged.
  [[nodiscard]] virtual util::Result<int64_t> Count(const std::string& coll) = 0;

  /// Drops the whole database. RPC errors are returned unchanged.
  [[nodiscard]] virtual util::Error Drop() = 0;

  /// A new shield builder on this database: no names, no time-out (the handle's time-out is not
  /// handed on). Sends nothing and never fails.
  virtual BuilderPtr<quarndb::Shield> Shield() = 0;
};

}  // namespace quarndb::client

#endif  // QUARNDB_CLIENT_DATABASE_H_
