#include "dump/sites.h"

namespace quarndb::dump {

util::Error BackupVirtualSites(const std::string&) {
  // The site listing needs the query path of the client; until it exists there are no sites.
  return {};
}

}  // namespace quarndb::dump
