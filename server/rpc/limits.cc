/*
 * Names the client behind a call and counts the streams it has open. Enter raises the client's
 * count under the mutex and hands out a Slot; destroying or overwriting that Slot calls Leave,
 * which lowers the count and erases the entry at zero. A Slot keeps a plain pointer to its
 * limiter, so the limiter must outlive it.
 */
#include "server/rpc/limits.h"

#include <algorithm>

namespace quarndb::server {

std::string ClientId(const grpc::ServerContext& ctx) {
  std::shared_ptr<const grpc::AuthContext> auth = ctx.auth_context();
  if (auth && auth->IsPeerAuthenticated()) {
    std::string id;
    for (const grpc::string_ref& v : auth->GetPeerIdentity()) {
      // Several identities join into one key: "a" and "b" give "cert:a,b".
      id += id.empty() ? "cert:" : ",";
      id.append(v.data(), v.size());
    }
    if (!id.empty()) return id;
  }
  // "ipv4:127.0.0.1:50000", "ipv6:[::1]:50000": drop the port.
  std::string peer = ctx.peer();
  size_t colon = peer.rfind(':');
  // The tail counts as a port when it is all digits and another colon comes before it, so a peer
  // with a single colon stays whole.
  if (colon != std::string::npos && colon + 1 < peer.size() &&
      std::all_of(peer.begin() + static_cast<long>(colon) + 1, peer.end(),
                  [](char c) { return c >= '0' && c <= '9'; }) &&
      peer.find(':') != colon) {
    peer.resize(colon);
  }
  return peer;
}

StreamLimiter::Slot& StreamLimiter::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    if (owner_) owner_->Leave(id_);
    owner_ = std::exchange(o.owner_, nullptr);
    id_ = std::move(o.id_);
  }
  return *this;
}

StreamLimiter::Slot::~Slot() {
  if (owner_) owner_->Leave(id_);
}

util::Result<StreamLimiter::Slot> StreamLimiter::Enter(const std::string& client) {
  util::MutexLock lock(mu_);
  int& n = open_[client];
  if (max_ > 0 && n >= max_) {
    if (n == 0) open_.erase(client);
    return util::Error::Status(util::kResourceExhausted,
                               "too many open streams from this client (the server allows " +
                                   std::to_string(max_) + " at once)");
  }
  ++n;
  return Slot(this, client);
}

void StreamLimiter::Leave(const std::string& client) {
  util::MutexLock lock(mu_);
  auto it = open_.find(client);
  if (it != open_.end() && --it->second <= 0) open_.erase(it);
}

}  // namespace quarndb::server
