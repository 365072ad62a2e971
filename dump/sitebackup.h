// The site stage of the dump: one backup per virtual site of the product.
#ifndef QUARNDB_DUMP_SITEBACKUP_H_
#define QUARNDB_DUMP_SITEBACKUP_H_

#include "dump/dumpdir.h"
#include <quarndb/util/error.h>

namespace quarndb::dump {

// Backs up database "Orb_<id>" into the archive "Orb_<id>.zip" of `dir` for every virtual site,
// in ascending id order. Returns the fatal error "Backup of virtual site <id> failed<cause>" of
// the first failed backup. When the sites cannot be listed (no answer, a document that does not
// decode) no site is backed up and the fatal error is "Listing the virtual sites failed<cause>":
// a run that silently left out every site would report a partial dump as complete.
[[nodiscard]] util::Error BackupVirtualSites(DumpDir& dir);

}  // namespace quarndb::dump

#endif  // QUARNDB_DUMP_SITEBACKUP_H_
