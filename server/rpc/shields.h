// Named locks ("shields") of the reference server. A shield is a set of exclusive and shared
// locks on names of one database (a collection name, or collection "_" document id), granted
// all at once. A request that conflicts with locks held by another shield waits until they are
// released, its caller gives up, the server stops, or the wait reaches its limit; it then
// fails and holds nothing. Locks are advisory: they do not block reads or writes.
//
// Shield identifiers are random (a guessed identifier releases nothing) and belong to the
// client identifier that took them: a release from another client is refused. Locks held
// longer than a lease are released by ExpireLeases, so a crashed client cannot hold a name
// for ever.
//
// Thread-safety: safe for concurrent use.
#ifndef QUARNDB_SERVER_RPC_SHIELDS_H_
#define QUARNDB_SERVER_RPC_SHIELDS_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <quarndb/util/result.h>
#include <quarndb/util/threadsafety.h>

namespace quarndb::server {

class Shields {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the locks for client `cli_id` and returns the new shield's identifier. Waits for
  // conflicting shields until `deadline`; `cancelled` is polled while waiting. Errors:
  // DEADLINE_EXCEEDED when the deadline passed (ABORTED when `deadline_is_limit`, the server's own
  // cap on waiting), CANCELLED when the caller went away or the server stops.
  [[nodiscard]] util::Result<std::string> Acquire(const std::string& cli_id, const std::string& db,
                                                  const std::vector<std::string>& exclusive,
                                                  const std::vector<std::string>& shared,
                                                  Clock::time_point deadline,
                                                  bool deadline_is_limit,
                                                  const std::function<bool()>& cancelled);
  // Releases the locks of shield `id` for client `cli_id`. Releasing an unknown or already
  // released shield is not an error (the client repeats releases until one succeeds).
  // Errors: PERMISSION_DENIED when the shield belongs to another client identifier.
  [[nodiscard]] util::Error Release(const std::string& cli_id, const std::string& id);
  // Releases every shield taken at least `lease` ago; returns a description of each.
  std::vector<std::string> ExpireLeases(std::chrono::milliseconds lease,
                                        Clock::time_point now = Clock::now());
  // Wakes every waiting request, which then fails; later requests fail at once.
  void Shutdown();

  // One shield as the console shows it: no identifier, which would let its reader release it.
  struct Info {
    std::string db, owner;                       // database, client identifier
    std::vector<std::string> exclusive, shared;  // lock names, without the database
    std::chrono::milliseconds held{0};           // since the locks were granted
  };
  // The shields held now, oldest first.
  std::vector<Info> List(Clock::time_point now = Clock::now());

 private:
  struct Lock {
    int shared = 0;
    bool exclusive = false;
  };
  struct Held {
    std::vector<std::string> exclusive, shared;  // lock keys
    std::string owner;                           // client identifier
    std::string db;
    Clock::time_point since;
  };
  void ReleaseLocked(std::map<std::string, Held>::iterator it) QUARNDB_REQUIRES(mu_);
  bool Free(const Held& h) const QUARNDB_REQUIRES(mu_);

  util::Mutex mu_;
  util::CondVar cv_;  // signalled when locks are released or the server stops
  std::map<std::string, Lock> locks_ QUARNDB_GUARDED_BY(mu_);
  std::map<std::string, Held> shields_ QUARNDB_GUARDED_BY(mu_);
  bool stopped_ QUARNDB_GUARDED_BY(mu_) = false;
};

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_RPC_SHIELDS_H_
