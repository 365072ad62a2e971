// The metrics file of a backup run: the Prometheus text format, for the textfile collector of a
// node exporter (which reads every "*.prom" file of a directory it is given). Written whole at
// the end of every run, success or failure, and renamed into place, so the collector never
// reads a part of it.
//
// Thread-safety: plain values and functions without state.
#ifndef QUARNDB_CLI_BACKUPMETRICS_H_
#define QUARNDB_CLI_BACKUPMETRICS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <quarndb/util/error.h>

namespace quarndb::cli {

// What one backup run reports.
struct BackupMetrics {
  bool success = false;
  int64_t endUnix = 0;                           // when the run ended, seconds since the Unix epoch
  double durationSeconds = 0;                    // how long it ran
  int64_t bytes = 0;                             // bytes stored, all archives
  int databasesFailed = 0;                       // databases asked for that were not backed up
  std::map<std::string, int64_t> databaseBytes;  // per database backed up
  std::string location;                          // where the backup went
};

// The text of the metrics file. `lastSuccessUnix` is the end of the latest successful run:
// this one when it succeeded, else the one read from the previous file (none: not written).
std::string FormatBackupMetrics(const BackupMetrics& m, std::optional<int64_t> lastSuccessUnix);

// The value of quarndb_backup_last_success_timestamp_seconds in the metrics text `text`.
std::optional<int64_t> LastSuccessIn(const std::string& text);

// Writes the metrics of `m` to `path` atomically, carrying over the last success of the file
// there when this run failed. Errors name the path.
[[nodiscard]] util::Error WriteBackupMetrics(const std::string& path, const BackupMetrics& m);

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_BACKUPMETRICS_H_
