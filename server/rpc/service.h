// The gRPC services of the reference server: every method of QuarnDBService and
// NotificationService, answered from a Store, with shields and subscriptions. Each request is
// logged as one line (method, database, collection, status, duration), never with document
// contents, identifiers or key material.
//
// Thread-safety: safe for concurrent use; gRPC calls the handlers from its own threads.
#ifndef QUARNDB_SERVER_RPC_SERVICE_H_
#define QUARNDB_SERVER_RPC_SERVICE_H_

#include <atomic>
#include <string>
#include <string_view>

#include "quarndb.grpc.pb.h"
#include "server/logger.h"
#include "server/rpc/broker.h"
#include "server/rpc/limits.h"
#include "server/rpc/shields.h"
#include "server/server.h"
#include "server/storage/store.h"

namespace quarndb::server {

// Version texts the server reports in Ping.
inline constexpr std::string_view kServerVersion = "1.0.0";
inline constexpr std::string_view kDataLayoutVersion = "4.0.0";

// Size of the chunks of backup archives and result texts sent in one message.
inline constexpr size_t kChunkSize = 64 << 10;

// State shared by both services.
struct ServiceContext {
  Store* store;
  Broker* broker;
  Shields* shields;
  Logger* log;
  const ServerOptions* options;
  StreamLimiter* streams;
};

class DBService final : public QuarnDBService::Service {
 public:
  explicit DBService(ServiceContext ctx) : c_(ctx) {}

  grpc::Status Ping(grpc::ServerContext*, const PingReq*, PingRes*) override;
  grpc::Status DropDB(grpc::ServerContext*, const DropDBReq*, DropRes*) override;
  grpc::Status DropColl(grpc::ServerContext*, const DropCollReq*, DropRes*) override;
  grpc::Status DropIdx(grpc::ServerContext*, const DropIdxReq*, DropRes*) override;
  grpc::Status Set(grpc::ServerContext*, const SetReq*, SetRes*) override;
  grpc::Status SetMany(grpc::ServerContext*,
                       grpc::ServerReaderWriter<SetManyRes, SetManyReq>*) override;
  grpc::Status Get(grpc::ServerContext*, const GetReq*, GetRes*) override;
  grpc::Status GetMany(grpc::ServerContext*, const GetManyReq*,
                       grpc::ServerWriter<GetManyRes>*) override;
  grpc::Status Del(grpc::ServerContext*, const DelReq*, DelRes*) override;
  grpc::Status DelMany(grpc::ServerContext*, const DelManyReq*, DelRes*) override;
  grpc::Status Find(grpc::ServerContext*, const FindReq*, grpc::ServerWriter<FindRes>*) override;
  grpc::Status IdxFields(grpc::ServerContext*, const IdxFieldsReq*, IdxFieldsRes*) override;
  grpc::Status HasIdx(grpc::ServerContext*, const HasIdxReq*, HasIdxRes*) override;
  grpc::Status Reidx(grpc::ServerContext*, const ReidxReq*, ReidxRes*) override;
  grpc::Status Atomic(grpc::ServerContext*, const AtomicReq*, AtomicRes*) override;
  grpc::Status AtomicWithReturn(grpc::ServerContext*, const AtomicReq*,
                                AtomicResWithReturn*) override;
  grpc::Status ListDBs(grpc::ServerContext*, const ListDBsReq*, ListDBsRes*) override;
  grpc::Status BackupDB(grpc::ServerContext*, const BackupReq*,
                        grpc::ServerWriter<BackupRes>*) override;
  grpc::Status RestoreDB(grpc::ServerContext*, grpc::ServerReader<RestoreReq>*,
                         RestoreRes*) override;
  grpc::Status Shield(grpc::ServerContext*, const ShieldReq*, ShieldRes*) override;
  grpc::Status Unshield(grpc::ServerContext*, const UnshieldReq*, UnshieldRes*) override;
  grpc::Status Count(grpc::ServerContext*, const CountReq*, CountRes*) override;

 private:
  util::Result<DocPtr> ApplyAtomic(grpc::ServerContext* ctx, const AtomicReq& req);
  ServiceContext c_;
};

class PubSubService final : public NotificationService::Service {
 public:
  explicit PubSubService(ServiceContext ctx) : c_(ctx) {}

  grpc::Status Subscribe(grpc::ServerContext*, const SubscribeReq*,
                         grpc::ServerWriter<::Notification>*) override;
  grpc::Status Unsubscribe(grpc::ServerContext*, const UnsubscribeReq*, UnsubscribeRes*) override;

 private:
  ServiceContext c_;
};

// The gRPC status for `err`: status errors keep their code and message, others are INTERNAL.
grpc::Status ToStatus(const util::Error& err);

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_RPC_SERVICE_H_
