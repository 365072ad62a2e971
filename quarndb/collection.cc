#include <quarndb/collection.h>

namespace quarndb::internal {

util::Error ObjCannotBeNil() {
  // Written the way the client writes every status error, so callers see one form.
  return util::Error::Status(3, "rpc error: code = InvalidArgument desc = obj cannot be nil");
}

}  // namespace quarndb::internal
