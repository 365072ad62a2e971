/*
 * Turns the figures of one backup run into Prometheus gauge text and replaces the metrics file
 * with it. WriteBackupMetrics first settles the last-success time, from the run itself or from the
 * old file through LastSuccessIn, then passes it to FormatBackupMetrics and writes the result
 * durably. The formatter and the parser must agree on the metric's name and on the value ending
 * its line, or the time is lost at the next failed run.
 */
#include "cli/backupmetrics.h"

#include <cstdio>
#include <sstream>

#include "cli/archive.h"
#include "util/file.h"

namespace quarndb::cli {
namespace {

constexpr char kLastSuccess[] = "quarndb_backup_last_success_timestamp_seconds";

// A label value with the escapes of the text format: backslash, double quote, line feed.
std::string LabelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// `labels` comes with its braces and with its values already escaped. Each call writes a HELP and
// TYPE header, so this suits only metrics with a single sample.
void Metric(std::ostringstream& out, const char* name, const char* help, const std::string& labels,
            const std::string& value) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n"
      << name << labels << ' ' << value << '\n';
}

}  // namespace

std::string FormatBackupMetrics(const BackupMetrics& m, std::optional<int64_t> lastSuccessUnix) {
  std::ostringstream out;
  const std::string where = "{location=\"" + LabelValue(m.location) + "\"}";
  char duration[64];
  std::snprintf(duration, sizeof duration, "%.3f", m.durationSeconds);
  Metric(out, "quarndb_backup_success", "Whether the last backup run succeeded (1) or not (0).",
         where, m.success ? "1" : "0");
  Metric(out, "quarndb_backup_last_run_timestamp_seconds",
         "When the last backup run ended, in seconds since the Unix epoch.", where,
         std::to_string(m.endUnix));
  if (lastSuccessUnix) {
    Metric(out, kLastSuccess,
           "When the last successful backup run ended, in seconds since the Unix epoch.", where,
           std::to_string(*lastSuccessUnix));
  }
  Metric(out, "quarndb_backup_duration_seconds", "How long the last backup run took.", where,
         duration);
  Metric(out, "quarndb_backup_bytes", "Bytes of the archives the last backup run stored.", where,
         std::to_string(m.bytes));
  Metric(out, "quarndb_backup_databases_failed",
         "Databases the last backup run was to back up and did not.", where,
         std::to_string(m.databasesFailed));
  // The header is written once, outside the loop, because the format allows one HELP and one TYPE
  // line per metric name, however many samples follow.
  out << "# HELP quarndb_backup_database_bytes Bytes of each database's archive in the last "
         "backup run.\n# TYPE quarndb_backup_database_bytes gauge\n";
  for (const auto& [db, bytes] : m.databaseBytes) {
    out << "quarndb_backup_database_bytes{location=\"" << LabelValue(m.location) << "\",database=\""
        << LabelValue(db) << "\"} " << bytes << '\n';
  }
  return out.str();
}

std::optional<int64_t> LastSuccessIn(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The HELP and TYPE lines also hold the name, but they start with '#', so only the sample line
    // passes.
    if (!line.starts_with(kLastSuccess)) continue;
    // The last space is the one to cut at, since a label value may contain spaces: `{location="/my
    // backups"} 1700000000` yields 1700000000.
    const size_t sp = line.rfind(' ');
    long long v = 0;
    if (sp != std::string::npos && std::sscanf(line.c_str() + sp + 1, "%lld", &v) == 1) {
      return static_cast<int64_t>(v);
    }
  }
  return std::nullopt;
}

util::Error WriteBackupMetrics(const std::string& path, const BackupMetrics& m) {
  std::optional<int64_t> last;
  if (m.success) {
    last = m.endUnix;
  } else if (util::Result<std::string> old = util::ReadFile(path); old.ok()) {
    // The old file has to be read before the write below replaces it. If it cannot be read, `last`
    // stays empty and the metric is left out.
    last = LastSuccessIn(*old);
  }
  if (util::Error err = WriteFileDurably(path, FormatBackupMetrics(m, last))) {
    return util::Error::New("writing the metrics file: " + err.message());
  }
  return {};
}

}  // namespace quarndb::cli
