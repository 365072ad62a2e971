// Fuzzes the server's reading of stored envelopes (backups, the write-ahead log) and of client
// documents. Whatever is accepted must carry one identifier for every reader: the server's key,
// the path reader and a tree decoder all agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/storage/envelope.h"
#include <quarndb/document.h>
#include <quarndb/util/encdec.h>
#include <quarndb/util/json.h>
#include <quarndb/util/value.h>

namespace {

using quarndb::server::DocPtr;

// The document's "_id" as a tree decoder sees it must be the one the server keyed it by.
void CheckId(const DocPtr& d) {
  if (!quarndb::util::JSONValid(d->envelope)) std::abort();
  quarndb::util::Value::MapType m;
  if (quarndb::util::DecodeJSON(d->doc(), m)) std::abort();
  const auto it = m.find("_id");
  if (it == m.end()) std::abort();
  if (it->second.IsPlainString() && it->second.string_value() != d->id) std::abort();
  auto doc = quarndb::AsDoc(d->envelope);
  if (!doc.ok() || (*doc)->ID() != d->id) std::abort();
  // The stored form reads back as itself.
  auto again = quarndb::server::ParseEnvelope(d->envelope);
  if (!again.ok() || (*again)->envelope != d->envelope || (*again)->id != d->id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = quarndb::server::ParseEnvelope(in);
  if (env.ok()) CheckId(*env);
  auto made = quarndb::server::MakeDoc(in, {.ts = quarndb::util::Time::FromUnix(0, 0)});
  if (made.ok()) CheckId(*made);
  return 0;
}
