#include "client/clientatomic.h"
#include "client/clientfinder.h"
#include "client/internal/clientimpl.h"

namespace quarndb::client {

namespace {

// The collection handle: the client, a copy of its stub, the names and the database handle's
// time-out.
class dbColl final : public Collection {
 public:
  dbColl(std::shared_ptr<internal::clientImpl> client, std::string db, std::string coll,
         std::chrono::nanoseconds timeout)
      : client_(std::move(client)),
        gcli_(client_->gcli()),
        db_(std::move(db)),
        coll_(std::move(coll)),
        timeout_(timeout) {}

  std::unique_ptr<AtomicRuleSet> Atomic(std::string id) override {
    return std::make_unique<cliAtomicRuleSet>(gcli_, client_->ID(), db_, coll_, timeout_,
                                              std::move(id));
  }

  std::unique_ptr<Finder> Find() override {
    return std::make_unique<cliFinder>(gcli_, client_->ID(), db_, coll_, timeout_);
  }

  std::string Name() const override { return coll_; }

 private:
  const std::shared_ptr<internal::clientImpl> client_;
  const std::shared_ptr<::QuarnDBService::Stub> gcli_;
  const std::string db_;
  const std::string coll_;
  const std::chrono::nanoseconds timeout_;
};

}  // namespace

namespace internal {

std::shared_ptr<Collection> NewCollection(std::shared_ptr<clientImpl> client, std::string db,
                                          std::string coll, std::chrono::nanoseconds timeout) {
  return std::make_shared<dbColl>(std::move(client), std::move(db), std::move(coll), timeout);
}

}  // namespace internal
}  // namespace quarndb::client
