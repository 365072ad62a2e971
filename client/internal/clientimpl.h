// The one implementation of Client. Handles made from it keep a shared reference to it and a
// copy of its stub. Not for callers of the library.
#ifndef QUARNDB_CLIENT_INTERNAL_CLIENTIMPL_H_
#define QUARNDB_CLIENT_INTERNAL_CLIENTIMPL_H_

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "client/client.h"
#include "quarndb.grpc.pb.h"

namespace quarndb::client::internal {

class clientImpl final : public Client, public std::enable_shared_from_this<clientImpl> {
 public:
  clientImpl(std::string id, ClientRecord rec, std::shared_ptr<grpc::Channel> channel);

  util::Error BackupDB(std::string_view dbName, const std::string& dest,
                       std::span<const std::string> collections) override;
  using Client::BackupDB;
  util::Error Close() override;
  std::shared_ptr<const util::Signal> ClosingChan() const override { return closing_; }
  std::shared_ptr<Database> DB(std::string dbName) override;
  std::string ID() const override { return id_; }
  util::Result<std::vector<std::string>> ListDBs() override;
  int64_t NotChanSize() const override { return kNotChanSize; }
  int64_t ObjStreamChunkSize() const override { return kObjStreamChunkSize; }
  util::Error Ping() override;
  std::shared_ptr<::NotificationService::Stub> PubSubCli() override { return scli_; }
  util::Error RestoreDB(std::string_view dbName, const std::string& source,
                        std::span<const std::string> collections) override;
  using Client::RestoreDB;
  util::Result<ServerVersion> SrvVer() override;
  util::Error Unwatch(std::string_view subID) override;
  util::Result<WatchResult> Watch(int32_t evt, std::string db, std::string coll) override;

  const std::shared_ptr<::QuarnDBService::Stub>& gcli() const { return gcli_; }
  std::chrono::nanoseconds timeout() const { return rec_.timeout; }

 private:
  const std::string id_;
  const ClientRecord rec_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<::QuarnDBService::Stub> gcli_;
  std::shared_ptr<::NotificationService::Stub> scli_;
  std::shared_ptr<util::Signal> closing_ = std::make_shared<util::Signal>();

  std::mutex pingMu_;     // guards the three members below
  bool pinged_ = false;   // GUARDED_BY(pingMu_)
  std::string srvVer_;    // GUARDED_BY(pingMu_)
  std::string srvDLVer_;  // GUARDED_BY(pingMu_)
};

// A collection handle on `db`/`coll` of `client` with `timeout`.
std::shared_ptr<Collection> NewCollection(std::shared_ptr<clientImpl> client, std::string db,
                                          std::string coll, std::chrono::nanoseconds timeout);

}  // namespace quarndb::client::internal

#endif  // QUARNDB_CLIENT_INTERNAL_CLIENTIMPL_H_
