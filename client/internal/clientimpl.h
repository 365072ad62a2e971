// The one implementation of Client. Handles made from it keep a shared reference to it and a
// copy of its stub. Not for callers of the library.
#ifndef QUARNDB_CLIENT_INTERNAL_CLIENTIMPL_H_
#define QUARNDB_CLIENT_INTERNAL_CLIENTIMPL_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/internal/reconnect.h"
#include "client/internal/watcher.h"
#include "quarndb.grpc.pb.h"
#include <quarndb/client/client.h>
#include <quarndb/util/threadsafety.h>

namespace quarndb::client::internal {

class clientImpl final : public Client, public std::enable_shared_from_this<clientImpl> {
 public:
  clientImpl(std::string id, ClientRecord rec, std::shared_ptr<grpc::Channel> channel);
  // Closes the client and waits for the tasks of all its watchers.
  ~clientImpl() override;

  util::Error BackupDB(std::string_view dbName, const std::string& dest,
                       std::span<const std::string> collections) override;
  using Client::BackupDB;
  util::Error BackupDBTo(std::string_view dbName, const BackupSink& sink,
                         std::span<const std::string> collections) override;
  util::Error Close() override;
  std::shared_ptr<const util::Signal> ClosingChan() const override { return closing_; }
  std::shared_ptr<Database> DB(std::string dbName) override;
  std::string ID() const override { return id_; }
  util::Result<std::vector<std::string>> ListDBs() override;
  int64_t NotChanSize() const override { return kNotChanSize; }
  int64_t ObjStreamChunkSize() const override { return kObjStreamChunkSize; }
  util::Error Ping() override;
  const std::shared_ptr<::NotificationService::Stub>& PubSubCli() const { return scli_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  util::Error RestoreDB(std::string_view dbName, const std::string& source,
                        std::span<const std::string> collections) override;
  using Client::RestoreDB;
  util::Error RestoreDBFrom(std::string_view dbName, const RestoreSource& source,
                            std::span<const std::string> collections) override;
  util::Result<ServerVersion> SrvVer() override;
  util::Error Unwatch(std::string_view subID) override;
  util::Result<WatchResult> Watch(int32_t evt, std::string db, std::string coll,
                                  WatchStatusFunc onStatus) override;

  const std::shared_ptr<::QuarnDBService::Stub>& gcli() const { return gcli_; }
  std::chrono::nanoseconds timeout() const { return rec_.timeout; }
  std::chrono::nanoseconds streamIdleTimeout() const { return rec_.streamIdleTimeout; }
  std::chrono::nanoseconds unlockRetryLimit() const { return rec_.unlockRetryLimit; }
  // How stores that are safe to repeat are repeated; null: never.
  const RetryPolicy* retryPolicy() const { return rec_.retry ? &*rec_.retry : nullptr; }

  // Passes `line` to the caller's logger, if one was given.
  void Log(std::string_view line) const;
  // Registers a watcher's task, so that Close wakes it and Close and destruction join it.
  void AddTask(const std::shared_ptr<watcher>& w);
  // Lets Close cancel `call` while it runs; false (do not send) once the client is closed.
  [[nodiscard]] bool TrackCall(const std::shared_ptr<grpc::ClientContext>& call);
  void UntrackCall(const std::shared_ptr<grpc::ClientContext>& call);

 private:
  std::shared_ptr<Watcher> findWatcher(std::string_view wid) const;

  const std::string id_;
  const ClientRecord rec_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<::QuarnDBService::Stub> gcli_;
  std::shared_ptr<::NotificationService::Stub> scli_;
  ReconnectPoller poller_{channel_};  // after channel_, which it is made from
  std::shared_ptr<util::Signal> closing_ = std::make_shared<util::Signal>();

  util::Mutex pingMu_;
  bool pinged_ QUARNDB_GUARDED_BY(pingMu_) = false;
  std::string srvVer_ QUARNDB_GUARDED_BY(pingMu_);
  std::string srvDLVer_ QUARNDB_GUARDED_BY(pingMu_);

  mutable util::SharedMutex mu;
  std::map<std::string, std::shared_ptr<Watcher>, std::less<>> watchersMap QUARNDB_GUARDED_BY(mu);

  util::Mutex tasksMu_;
  std::vector<std::weak_ptr<watcher>> tasks_ QUARNDB_GUARDED_BY(tasksMu_);
  std::vector<std::shared_ptr<grpc::ClientContext>> calls_ QUARNDB_GUARDED_BY(tasksMu_);
};

// A collection handle on `db`/`coll` of `client` with `timeout`.
std::shared_ptr<Collection> NewCollection(std::shared_ptr<clientImpl> client, std::string db,
                                          std::string coll, std::chrono::nanoseconds timeout);

// An empty shield builder on database `db` of `client`, without time-out.
std::unique_ptr<quarndb::Shield> NewShield(std::shared_ptr<clientImpl> client, std::string db);

}  // namespace quarndb::client::internal

#endif  // QUARNDB_CLIENT_INTERNAL_CLIENTIMPL_H_
