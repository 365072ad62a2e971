/// @file
/// A shield is a set of locks on collections and documents of one database, taken on the server
/// in one request and released with one call. A collection is locked by its name, one document by
/// the collection name, "_" and the document identifier; names are not escaped, so a document a1
/// of users and a collection named users_a1 share one lock name.
///
/// Thread-safety: a shield builder is built and locked by one thread at a time. The unlock
/// function it returns may be called from any thread.
#ifndef QUARNDB_QUARNDB_SHIELD_H_
#define QUARNDB_QUARNDB_SHIELD_H_

#include <chrono>
#include <functional>
#include <string>

#include <quarndb/util/result.h>

namespace quarndb {

/// Releases the locks of one successful Lock. It returns once the server has confirmed the
/// release; while the release fails it retries every 100 ms, until the client is closed or the
/// attempts have failed for 10 minutes, and then gives up (the library's logger says so). It
/// reports nothing to its caller and may be called again, which sends the release again.
using UnlockFunc = std::function<void()>;

/// A set of locks on collections and documents of one database (see the file comment).
class Shield {
 public:
  virtual ~Shield() = default;

  /// Adds `coll` to the names locked exclusively. Names are not examined; empty and repeated
  /// names are sent too.
  virtual Shield& CollExclusive(const std::string& coll) = 0;
  /// Adds `coll` to the names locked shared.
  virtual Shield& CollShared(const std::string& coll) = 0;
  /// Adds coll + "_" + id to the names locked exclusively.
  virtual Shield& DocExclusive(const std::string& coll, const std::string& id) = 0;
  /// Adds coll + "_" + id to the names locked shared.
  virtual Shield& DocShared(const std::string& coll, const std::string& id) = 0;

  /// Takes the locks named so far in one request, under the shield's own time-out only (the
  /// handle's time-out is not used). Returns the unlock function, or the RPC error unchanged (a
  /// conflict that outlasts the deadline, a refusal, an unreachable server); then no lock is
  /// held. The builder may be changed and locked again afterwards.
  [[nodiscard]] virtual util::Result<UnlockFunc> Lock() = 0;

  /// Sets the deadline of Lock; zero or negative means none.
  virtual Shield& WithTimeout(std::chrono::nanoseconds timeout) = 0;
};

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_SHIELD_H_
