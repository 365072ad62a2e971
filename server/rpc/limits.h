// Per-client bounds on the server's open streams. A client is known by its certificate identity
// under mutual TLS, otherwise by its network address without the port, so that opening more
// connections does not buy more streams.
//
// Thread-safety: StreamLimiter is safe for concurrent use; a Slot belongs to one call.
#ifndef QUARNDB_SERVER_RPC_LIMITS_H_
#define QUARNDB_SERVER_RPC_LIMITS_H_

#include <grpcpp/grpcpp.h>

#include <map>
#include <string>
#include <utility>

#include <quarndb/util/result.h>
#include <quarndb/util/threadsafety.h>

namespace quarndb::server {

// The identifier of the client of a call (see above).
std::string ClientId(const grpc::ServerContext& ctx);

class StreamLimiter {
 public:
  // A stream's place among its client's; given back when destroyed. Move-only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(std::move(o.id_)) {}
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class StreamLimiter;
    Slot(StreamLimiter* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    StreamLimiter* owner_ = nullptr;
    std::string id_;
  };

  // At most `max_per_client` streams open at once per client (0: no limit).
  explicit StreamLimiter(int max_per_client) : max_(max_per_client) {}

  // A slot for one more stream of `client`, or RESOURCE_EXHAUSTED when it already has the
  // maximum open.
  [[nodiscard]] util::Result<Slot> Enter(const std::string& client);

 private:
  void Leave(const std::string& client);

  const int max_;
  util::Mutex mu_;
  std::map<std::string, int> open_ QUARNDB_GUARDED_BY(mu_);  // streams open per client, > 0
};

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_RPC_LIMITS_H_
