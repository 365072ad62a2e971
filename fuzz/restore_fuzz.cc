// Fuzzes the reader of backup archives: any bytes as an uploaded archive, with small limits so
// that inputs which inflate a lot are refused rather than slow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/archive/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view zip(reinterpret_cast<const char*>(data), size);
  namespace srv = quarndb::server;
  auto colls = srv::ReadArchiveBuffer(zip, {}, {.max_bytes = 1 << 20, .max_line = 64 << 10});
  if (!colls.ok()) return 0;
  size_t bytes = 0;
  for (const auto& [name, docs] : *colls) {
    // Every collection read comes from an entry with a safe name.
    if (!srv::SafeEntryName(name)) std::abort();
    for (const auto& d : docs) bytes += d->envelope.size();
  }
  if (bytes > (1 << 20)) std::abort();
  return 0;
}
