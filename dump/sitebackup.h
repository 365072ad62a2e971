// The site stage of the dump: one backup per virtual site of the product.
#ifndef QUARNDB_DUMP_SITEBACKUP_H_
#define QUARNDB_DUMP_SITEBACKUP_H_

#include <string>

#include <quarndb/util/error.h>

namespace quarndb::dump {

// Backs up database "Orb_<id>" into `dir` + "Orb_<id>.zip" for every virtual site, in ascending
// id order. Returns the fatal error "Backup of virtual site <id> failed<cause>" of the first
// failed backup. An error while listing the sites is dropped: no site is backed up then.
[[nodiscard]] util::Error BackupVirtualSites(const std::string& dir);

}  // namespace quarndb::dump

#endif  // QUARNDB_DUMP_SITEBACKUP_H_
