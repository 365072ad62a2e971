/*
 * Carries out one dump from connection to clean-up. Run builds the client and stores it in the
 * process-wide DB, which BackupInto and the site listing read. It then locks and tidies the dump
 * directory, and writes the two fixed databases and after them the site archives through the
 * DumpDir it holds. Errors travel up as util::Error values, and the first one ends the run.
 */
#include "dump/run.h"

#include <string_view>

#include "dump/sitebackup.h"
#include "dump/util.h"

namespace quarndb::dump {

// Still set when Run returns, also after a failed step that follows its creation; main resets it.
std::shared_ptr<client::Client> DB;

namespace {

// The fatal error of a failed step: its fixed text directly followed by the cause's text.
util::Error Fatal(std::string_view fixed, const util::Error& cause) {
  return util::Error::Make(util::ErrorKind::kPlain, std::string(fixed) + cause.message(), 0, cause);
}

// Backs up the fixed databases and the sites into `dir`.
util::Error BackUpAll(DumpDir& dir) {
  if (util::Error err = BackupInto(dir, MainDatabase)) {
    return Fatal(std::string("Backup of ") + MainDatabase + " failed", err);
  }
  if (util::Error err = BackupInto(dir, SyncDatabase)) {
    return Fatal(std::string("Backup of ") + SyncDatabase + " failed", err);
  }
  // This error already carries its fixed text, so Fatal would put a second one in front of it.
  return BackupVirtualSites(dir);
}

// Names the entries of the dump directory that the run leaves alone, on one line. Control
// characters of a name are shown as "?" so that a name cannot rewrite the operator's terminal.
void NameForeign(const std::string& dir, const std::vector<std::string>& names, std::ostream& err) {
  if (names.empty()) return;
  constexpr size_t kShown = 10;
  err << "quarndb-dump: left as they are in " << dir << " (not written by quarndb-dump):";
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    std::string shown = names[i];
    for (char& c : shown) {
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, count
      // as below 0x20 and turn into "?".
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    err << (i == 0 ? " " : ", ") << shown;
  }
  // With 12 names the loop prints 10 and this adds " and 2 more".
  if (names.size() > kShown) err << " and " << names.size() - kShown << " more";
  err << "\n";
  err.flush();
}

}  // namespace

util::Error BackupInto(DumpDir& dir, const std::string& db) {
  return dir.Put(db + ".zip",
                 [&](const DumpDir::Sink& sink) { return DB->BackupDBTo(db, sink, {}); });
}

std::vector<client::ClientOption> ClientOptions(const Settings& settings) {
  std::vector<client::ClientOption> opts;
  opts.push_back(client::ClientOptionsFromURL(settings.endpoint));
  opts.push_back(client::WithTimeout(settings.timeout));
  opts.push_back(client::WithStreamIdleTimeout(settings.idle));
  const std::string crt = JoinPath(settings.dataDir, kClientCert);
  const std::string key = JoinPath(settings.dataDir, kClientKey);
  const std::string ca = JoinPath(settings.dataDir, kCACert);
  if (LocalFileExists(crt) && LocalFileExists(key) && LocalFileExists(ca)) {
    opts.push_back(client::WithTLSAuth(crt, key, ca));
  }
  return opts;
}

util::Error Run(const Settings& settings, std::ostream& out, std::ostream& err) {
  const std::vector<client::ClientOption> opts = ClientOptions(settings);
  util::Result<std::shared_ptr<client::Client>> cli = client::NewClient(opts);
  if (!cli.ok()) return Fatal("DB client create/open failed", cli.error());
  DB = *cli;

  // Ping comes before the first change to the file system, so a server that does not answer leaves
  // no new directory behind.
  if (util::Error e = DB->Ping()) return Fatal("Ping failed", e);
  if (util::Error e = MkdirAll(settings.dumpDir)) return Fatal("MkdirAll failed", e);
  util::Result<DumpDir> dir = DumpDir::Lock(settings.dumpDir);
  if (!dir.ok()) {
    // Returned bare, because the busy message is a whole sentence and needs no fixed text in
    // front.
    if (IsLockBusy(dir.error())) return dir.error();
    return Fatal("Locking the dump directory failed", dir.error());
  }
  util::Result<std::vector<std::string>> foreign = dir->Tidy();
  if (!foreign.ok()) return Fatal("RemoveContents failed", foreign.error());
  NameForeign(settings.dumpDir, *foreign, err);

  // Must succeed before RemoveOthers runs: a failed backup ends the run here, with the earlier
  // archives it has not replaced still in place.
  if (util::Error e = BackUpAll(*dir)) return e;
  if (util::Error e = dir->RemoveOthers())
    return Fatal("Removing archives of earlier runs failed", e);
  out << "Backup completed\n";
  out.flush();
  return {};
}

}  // namespace quarndb::dump
