#include <quarndb/collection.h>

namespace quarndb::internal {

util::Error ObjCannotBeNil() {
  // Written the way the client writes every status error, so callers see one form.
  return util::Error::Status(util::kInvalidArgument,
                             "rpc error: code = InvalidArgument desc = obj cannot be nil");
}

}  // namespace quarndb::internal
