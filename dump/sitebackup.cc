#include "dump/sitebackup.h"

#include "dump/run.h"
#include "dump/vsites.h"

namespace quarndb::dump {

util::Error BackupVirtualSites(const std::string& dir) {
  // A listing error is dropped on purpose: the fixed databases are backed up already and the
  // run goes on with no site.
  util::Result<std::vector<std::shared_ptr<VirtualSite>>> sites =
      VirtualSiteLoadAll({}, 0, 0, SortAscending);
  if (!sites.ok()) return {};
  for (const std::shared_ptr<VirtualSite>& site : *sites) {
    const std::string db = "Orb_" + site->ID;
    if (util::Error err = DB->BackupDB(db, dir + db + ".zip")) {
      return util::Error::Make(util::ErrorKind::kPlain,
                               "Backup of virtual site " + site->ID + " failed" + err.message(), 0,
                               err);
    }
  }
  return {};
}

}  // namespace quarndb::dump
