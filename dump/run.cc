#include "dump/run.h"

#include <string_view>

#include "dump/sitebackup.h"
#include "dump/util.h"
#include "dump/workdir.h"

namespace quarndb::dump {

std::shared_ptr<client::Client> DB;

namespace {

// The fatal error of a failed step: its fixed text directly followed by the cause's text.
util::Error Fatal(std::string_view fixed, const util::Error& cause) {
  return util::Error::Make(util::ErrorKind::kPlain, std::string(fixed) + cause.message(), 0, cause);
}

// Backs up the fixed databases and the sites into `dir`.
util::Error BackUpAll(const std::string& dir) {
  if (util::Error err = DB->BackupDB(MainDatabase, dir + MainDatabase + ".zip")) {
    return Fatal(std::string("Backup of ") + MainDatabase + " failed", err);
  }
  if (util::Error err = DB->BackupDB(SyncDatabase, dir + SyncDatabase + ".zip")) {
    return Fatal(std::string("Backup of ") + SyncDatabase + " failed", err);
  }
  return BackupVirtualSites(dir);
}

}  // namespace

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

util::Error Run(const Settings& settings, std::ostream& out) {
  const std::vector<client::ClientOption> opts = ClientOptions(settings);
  util::Result<std::shared_ptr<client::Client>> cli = client::NewClient(opts);
  if (!cli.ok()) return Fatal("DB client create/open failed", cli.error());
  DB = *cli;

  if (util::Error err = DB->Ping()) return Fatal("Ping failed", err);
  const DumpPaths paths = PathsOf(settings.dumpDir);
  if (util::Error err = RecoverPrevious(paths)) return Fatal("RemoveContents failed", err);
  if (util::Error err = MkdirAll(settings.dumpDir)) return Fatal("MkdirAll failed", err);
  if (util::Error err = PrepareWorkDir(paths)) return Fatal("RemoveContents failed", err);
  if (util::Error err = BackUpAll(paths.work + "/")) {
    DiscardWorkDir(paths);
    return err;
  }
  if (util::Error err = ReplaceDump(paths)) {
    DiscardWorkDir(paths);
    return Fatal("Replacing the dump directory failed", err);
  }
  out << "Backup completed\n";
  out.flush();
  return {};
}

}  // namespace quarndb::dump
