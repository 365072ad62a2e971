#include "client/internal/reconnect.h"

namespace quarndb::client::internal {

ReconnectPoller::ReconnectPoller(std::shared_ptr<grpc::Channel> channel) {
  thread_ = std::thread([this, channel = std::move(channel)] {
    while (!stop_.load()) {
      const grpc_connectivity_state state = channel->GetState(false);
      (void)channel->WaitForStateChange(state, std::chrono::system_clock::now() + kStep);
    }
  });
}

ReconnectPoller::~ReconnectPoller() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace quarndb::client::internal
