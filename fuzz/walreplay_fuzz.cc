// Fuzzes the replay of the write-ahead log: any bytes as the content of a log file, replayed
// into a store; the state it gives must survive a rewrite of the log and a second replay.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/storage/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace srv = quarndb::server;
  const std::string_view log(reinterpret_cast<const char*>(data), size);
  srv::Store st;
  auto info = st.Load(log);
  if (!info.ok()) return 0;
  if (info->good_bytes + info->dropped_bytes != size) std::abort();
  // The state written out as a log replays to the same state.
  std::string again(srv::WalHeader());
  std::string payload = st.LogRecords();
  if (!payload.empty()) again += srv::WalFrame(payload);
  srv::Store st2;
  auto info2 = st2.Load(again);
  if (!info2.ok() || info2->dropped_bytes != 0 || st2.LogRecords() != payload) std::abort();
  return 0;
}
