/*
 * Implements the handle for one named database by sending requests through the client's stub. Its
 * requests carry the client's ID and the database name. Count may be repeated under the client's
 * retry policy, whereas Drop is sent once.
 */
#include "client/internal/clientimpl.h"
#include "client/internal/retry.h"
#include "client/internal/rpc.h"
#include <quarndb/client/database.h>

namespace quarndb::client {

namespace {

// The database handle: the client, a copy of its stub, the name and the client's time-out.
class database final : public Database {
 public:
  // client_ is declared first and thus initialized first; gcli_ and timeout_ are read through it,
  // not through the moved-from parameter.
  database(std::shared_ptr<internal::clientImpl> client, std::string db)
      : client_(std::move(client)),
        gcli_(client_->gcli()),
        db_(std::move(db)),
        timeout_(client_->timeout()) {}

  util::Result<std::shared_ptr<quarndb::Collection>> Collection(
      const std::string& collName) override {
    return internal::NewCollection(client_, db_, collName, timeout_);
  }

  util::Result<int64_t> Count(const std::string& coll) override {
    CountReq req;
    req.set_cliid(client_->ID());
    req.set_db(db_);
    req.set_coll(coll);
    CountRes res;
    // A ClientContext serves one call only, so the lambda takes the one it is handed and reuses
    // just the request and reply.
    if (util::Error err = internal::RepeatUnary(
            client_->retryPolicy(), timeout_,
            [&](grpc::ClientContext& ctx) { return gcli_->Count(&ctx, req, &res); })) {
      return err;
    }
    return res.count();
  }

  util::Error Drop() override {
    grpc::ClientContext ctx;
    internal::ApplyTimeout(ctx, timeout_);
    DropDBReq req;
    req.set_cliid(client_->ID());
    req.set_db(db_);
    DropRes res;
    return internal::FromStatus(gcli_->DropDB(&ctx, req, &res));
  }

  // The handle's time-out is not passed on; the builder starts at zero until its WithTimeout is
  // called.
  BuilderPtr<quarndb::Shield> Shield() override { return internal::NewShield(client_, db_); }

 private:
  const std::shared_ptr<internal::clientImpl> client_;
  const std::shared_ptr<::QuarnDBService::Stub> gcli_;
  const std::string db_;
  const std::chrono::nanoseconds timeout_;
};

}  // namespace

namespace internal {

// shared_from_this needs the client to be owned by a shared_ptr already; the handle then keeps it
// alive.
std::shared_ptr<Database> clientImpl::DB(std::string dbName) {
  return std::make_shared<database>(shared_from_this(), std::move(dbName));
}

}  // namespace internal
}  // namespace quarndb::client
