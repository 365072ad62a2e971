/*
 * Returns the version string fixed when the library is compiled.
 */
#include <quarndb/version.h>

namespace quarndb {

std::string_view Version() { return QUARNDB_VERSION_STRING; }

}  // namespace quarndb
