/*
 * Lists the virtual sites once, then passes them one by one to BackupInto and stops at the first
 * failure. The whole list is decoded before the first backup starts.
 */
#include "dump/sitebackup.h"

#include "dump/run.h"
#include "dump/vsites.h"

namespace quarndb::dump {

util::Error BackupVirtualSites(DumpDir& dir) {
  util::Result<std::vector<std::shared_ptr<VirtualSite>>> sites =
      VirtualSiteLoadAll({}, 0, 0, SortAscending);
  if (!sites.ok()) {
    return util::Error::Make(util::ErrorKind::kPlain,
                             "Listing the virtual sites failed" + sites.error().message(), 0,
                             sites.error());
  }
  for (const std::shared_ptr<VirtualSite>& site : *sites) {
    // An ID of "s1" gives the database "Orb_s1" and, through BackupInto, the archive "Orb_s1.zip".
    const std::string db = "Orb_" + site->ID;
    if (util::Error err = BackupInto(dir, db)) {
      return util::Error::Make(util::ErrorKind::kPlain,
                               "Backup of virtual site " + site->ID + " failed" + err.message(), 0,
                               err);
    }
  }
  return {};
}

}  // namespace quarndb::dump
