// Atomic updates: a rule set applied to one stored document in one write.
#include "server/service.h"

namespace quarndb::server {

util::Result<DocPtr> DBService::ApplyAtomic(const AtomicReq& req) {
  (void)req;
  return util::Error::Status(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED),
                             "atomic updates are not supported by this server yet");
}

}  // namespace quarndb::server
