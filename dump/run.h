// The dump tool's run: connect, handshake, lock the dump directory, and back up every database
// of the product into "<dump dir>/<db>.zip", archive by archive (see dump/dumpdir.h). The run is
// a function of its settings so tests can point it at another server or directory; the binary
// passes the fixed ones.
//
// Not thread-safe: one run per process at a time (it sets the process-wide client DB).
#ifndef QUARNDB_DUMP_RUN_H_
#define QUARNDB_DUMP_RUN_H_

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dump/dumpdir.h"
#include <quarndb/client/client.h>
#include <quarndb/util/error.h>

namespace quarndb::dump {

inline constexpr char defaultEndpoint[] = "quarndb://127.0.0.1:57888";
inline constexpr std::chrono::nanoseconds requestTimeout = std::chrono::seconds(10);
// The stall bound of every backup stream: a backup that keeps streaming completes at any size,
// one that moves no message for this long fails with DEADLINE_EXCEEDED.
inline constexpr std::chrono::nanoseconds streamIdleTimeout = std::chrono::seconds(10);
inline constexpr char MainDatabase[] = "OrbMetadata";
inline constexpr char SyncDatabase[] = "OrbSync";
inline constexpr char virtualSiteColl[] = "VirtualSites";
inline constexpr char kDataDir[] = "/opt/Brevik/Vaultline/data";
inline constexpr char kDumpDir[] = "./dump";
inline constexpr char kClientCert[] = "client.crt";
inline constexpr char kClientKey[] = "client.key";
inline constexpr char kCACert[] = "ca.crt";

// The process-wide client, set once by Run; the site listing uses it too.
extern std::shared_ptr<client::Client> DB;

struct Settings {
  std::string endpoint = defaultEndpoint;             // server URL
  std::string dataDir = kDataDir;                     // where the certificate files may be
  std::string dumpDir = kDumpDir;                     // where the archives go
  std::chrono::nanoseconds timeout = requestTimeout;  // of every unary request
  std::chrono::nanoseconds idle = streamIdleTimeout;  // stall bound of every stream
};

// Runs the dump. Creates the dump directory when missing, takes its lock (a second run while
// one holds it fails at once with "Another run of quarndb-dump (pid N) is writing into <dir>"
// and touches nothing), removes the temporary files of an interrupted run, then backs up
// OrbMetadata, OrbSync and every virtual site, each archive replacing its predecessor only once
// its backup has completed. After every backup succeeded, the archives this run did not write
// (a site removed since) are removed. Entries of the directory that no run writes are left as
// they are and named once on `err`. Nothing outside the dump directory is touched.
//
// Writes "Backup completed" and a line break to `out` on success and returns null. On failure
// returns an error whose message is the failing step's fixed text directly followed by the
// step's error text ("Ping failed" + ...); nothing is written to `out`, and every "<db>.zip" in
// the directory is a complete archive (this run's or an earlier one's). A site listing that
// fails ends the run after the fixed databases with "Listing the virtual sites failed".
[[nodiscard]] util::Error Run(const Settings& settings, std::ostream& out, std::ostream& err);

// Backs up database `db` into the archive "<db>.zip" of `dir` with the client DB.
[[nodiscard]] util::Error BackupInto(DumpDir& dir, const std::string& db);

// The options the run builds: the URL, the time-out, the stall bound of streams, and mutual TLS
// when "client.crt", "client.key" and "ca.crt" all exist in the data directory (tested in that
// order).
std::vector<client::ClientOption> ClientOptions(const Settings& settings);

}  // namespace quarndb::dump

#endif  // QUARNDB_DUMP_RUN_H_
