#include "client/internal/clientimpl.h"
#include <quarndb/client/stubs.h>

namespace quarndb::client {

std::shared_ptr<::NotificationService::Stub> PubSubCli(Client& client) {
  auto* impl = dynamic_cast<internal::clientImpl*>(&client);
  if (impl == nullptr) return nullptr;
  return impl->PubSubCli();
}

}  // namespace quarndb::client
