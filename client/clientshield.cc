#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "client/internal/clientimpl.h"
#include "client/internal/rpc.h"
#include <quarndb/client/errors.h>
#include <quarndb/shield.h>

namespace quarndb::client::internal {

namespace {

// Pause between two attempts of a failing release.
constexpr std::chrono::milliseconds kUnlockRetry{100};

// Sends the release of `shieldId` until one attempt succeeds, the client is closed, or the
// attempts have failed for the client's retry limit; the last two are logged.
void Unlock(const std::shared_ptr<clientImpl>& client,
            const std::shared_ptr<::QuarnDBService::Stub>& gcli, const std::string& db,
            const std::string& shieldId) {
  const auto start = std::chrono::steady_clock::now();
  int attempts = 0;
  util::Error last;
  for (;;) {
    UnshieldReq req;
    req.set_cliid(client->ID());
    if (!shieldId.empty()) req.set_shieldid(shieldId);
    UnshieldRes res;
    // No deadline: a release waits as long as the server needs. Close cancels it; after Close
    // one attempt is still made, as for every request.
    auto call = std::make_shared<grpc::ClientContext>();
    const bool tracked = client->TrackCall(call);
    if (!tracked && attempts > 0) break;
    grpc::Status st = gcli->Unshield(call.get(), req, &res);
    if (tracked) client->UntrackCall(call);
    ++attempts;
    if (st.ok()) return;
    // An attempt cut short by Close says nothing about the shield: keep the server's last answer.
    const bool cutByClose =
        st.error_code() == grpc::StatusCode::CANCELLED && client->ClosingChan()->Closed();
    if (!cutByClose || !last) last = FromStatus(st);
    if (std::chrono::steady_clock::now() - start >= client->unlockRetryLimit()) break;
    if (client->ClosingChan()->WaitFor(kUnlockRetry)) break;
  }
  std::string why = client->ClosingChan()->Closed() ? "the client was closed" : "giving up";
  client->Log("quarncli: shield " + shieldId + " of database " + db + " was not released (" +
              std::to_string(attempts) + " attempts, " + why + ")" +
              (last ? ": " + last.message() : std::string()));
}

// Sends the release of `shieldId` until one attempt succeeds, `timeout` has passed (each attempt
// runs under what is left of it) or the client is closed; the error says why not.
util::Error UnlockWithin(const std::shared_ptr<clientImpl>& client,
                         const std::shared_ptr<::QuarnDBService::Stub>& gcli, const std::string& db,
                         const std::string& shieldId, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::max(timeout, std::chrono::nanoseconds(0)));
  util::Error last;
  for (;;) {
    UnshieldReq req;
    req.set_cliid(client->ID());
    if (!shieldId.empty()) req.set_shieldid(shieldId);
    UnshieldRes res;
    auto call = std::make_shared<grpc::ClientContext>();
    call->set_deadline(deadline);
    const bool tracked = client->TrackCall(call);
    grpc::Status st = gcli->Unshield(call.get(), req, &res);
    if (tracked) client->UntrackCall(call);
    if (st.ok()) return {};
    last = FromStatus(st);
    if (!tracked || std::chrono::system_clock::now() + kUnlockRetry >= deadline) break;
    if (client->ClosingChan()->WaitFor(kUnlockRetry)) break;
  }
  return WrapErr(last, "shield %s of database %s was not released", {shieldId, db});
}

// Names in the collection part of a lock name: "_" and "\" are preceded by a backslash, so a
// collection's name never reads as another collection's document.
std::string LockColl(const std::string& coll) {
  if (coll.find_first_of("_\\") == std::string::npos) return coll;
  std::string out;
  out.reserve(coll.size() + 4);
  for (char ch : coll) {
    if (ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// The shield builder: the client, a copy of its stub, the database, its own time-out and the
// two lists of lock names.
class shield final : public quarndb::Shield {
 public:
  shield(std::shared_ptr<clientImpl> client, std::string db)
      : client_(std::move(client)), gcli_(client_->gcli()), db_(std::move(db)) {}

  quarndb::Shield& CollExclusive(const std::string& coll) override {
    exclusive_.push_back(LockColl(coll));
    return *this;
  }
  quarndb::Shield& CollShared(const std::string& coll) override {
    shared_.push_back(LockColl(coll));
    return *this;
  }
  quarndb::Shield& DocExclusive(const std::string& coll, const std::string& id) override {
    exclusive_.push_back(LockColl(coll) + "_" + id);
    return *this;
  }
  quarndb::Shield& DocShared(const std::string& coll, const std::string& id) override {
    shared_.push_back(LockColl(coll) + "_" + id);
    return *this;
  }
  quarndb::Shield& WithTimeout(std::chrono::nanoseconds timeout) override {
    timeout_ = timeout;
    return *this;
  }

  util::Result<UnlockFunc> Lock() override {
    util::Result<std::string> id = Take();
    if (!id.ok()) return id.error();
    // The function copies what it needs, so it stays valid after the builder is gone.
    return UnlockFunc(
        [client = client_, gcli = gcli_, db = db_, id = *id] { Unlock(client, gcli, db, id); });
  }

  util::Result<ShieldGuard> LockGuard() override {
    util::Result<std::string> id = Take();
    if (!id.ok()) return id.error();
    return ShieldGuard(
        [client = client_, gcli = gcli_, db = db_, id = *id](std::chrono::nanoseconds timeout) {
          return UnlockWithin(client, gcli, db, id, timeout);
        });
  }

 private:
  // Takes the locks named so far; returns the shield identifier of the reply.
  util::Result<std::string> Take() {
    grpc::ClientContext ctx;
    ApplyTimeout(ctx, timeout_);
    ShieldReq req;
    req.set_cliid(client_->ID());
    req.set_db(db_);
    for (const std::string& n : exclusive_) req.add_exclusive(n);
    for (const std::string& n : shared_) req.add_shared(n);
    ShieldRes res;
    if (util::Error err = FromStatus(gcli_->Shield(&ctx, req, &res))) return err;
    return std::move(*res.mutable_shieldid());
  }

  const std::shared_ptr<clientImpl> client_;
  const std::shared_ptr<::QuarnDBService::Stub> gcli_;
  const std::string db_;
  std::chrono::nanoseconds timeout_{0};
  std::vector<std::string> exclusive_;
  std::vector<std::string> shared_;
};

}  // namespace

std::unique_ptr<quarndb::Shield> NewShield(std::shared_ptr<clientImpl> client, std::string db) {
  return std::make_unique<shield>(std::move(client), std::move(db));
}

}  // namespace quarndb::client::internal
