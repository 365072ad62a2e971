// The dump tool's run: connect, handshake, empty the dump directory, and back up every database
// of the product into "<dump dir>/<db>.zip". The run is a function of its settings so tests can
// point it at another server or directory; the binary passes the fixed ones.
//
// Not thread-safe: one run per process at a time (it sets the process-wide client DB).
#ifndef QUARNDB_DUMP_RUN_H_
#define QUARNDB_DUMP_RUN_H_

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include <quarndb/client/client.h>
#include <quarndb/util/error.h>

namespace quarndb::dump {

inline constexpr char defaultEndpoint[] = "quarndb://127.0.0.1:57888";
inline constexpr std::chrono::nanoseconds requestTimeout = std::chrono::seconds(10);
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
  std::string dumpDir = kDumpDir;                     // emptied, then receives the backups
  std::chrono::nanoseconds timeout = requestTimeout;  // of every request
};

// Runs the dump. Writes "Backup completed" and a line break to `out` on success and returns
// null. On failure returns an error whose message is the failing step's fixed text directly
// followed by the step's error text ("Ping failed" + ...); nothing is written to `out`.
[[nodiscard]] util::Error Run(const Settings& settings, std::ostream& out);

// The options the run builds: the URL, the time-out, and mutual TLS when "client.crt",
// "client.key" and "ca.crt" all exist in the data directory (tested in that order).
std::vector<client::ClientOption> ClientOptions(const Settings& settings);

}  // namespace quarndb::dump

#endif  // QUARNDB_DUMP_RUN_H_
