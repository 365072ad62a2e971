// Fuzzes the document envelope reader and every read of the document it makes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <quarndb/document.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view env(reinterpret_cast<const char*>(data), size);
  quarndb::util::Result<std::shared_ptr<quarndb::Document>> doc = quarndb::AsDoc(env);
  // A document that keeps its envelope reads the same as one that copied its JSON out.
  quarndb::util::Result<std::shared_ptr<quarndb::Document>> owned =
      quarndb::AsDocOwning(std::string(env));
  if (owned.ok() != doc.ok()) std::abort();
  if (!doc.ok()) {
    if (owned.error().message() != doc.error().message()) std::abort();
    return 0;
  }
  const quarndb::Document& d = **doc;
  if ((*owned)->JSON() != d.JSON() || (*owned)->Extended() != d.Extended() ||
      (*owned)->ID() != d.ID()) {
    std::abort();
  }
  (void)d.ID();
  (void)d.Field("a.0");
  (void)d.Map();
  (void)d.JSONPretty();
  (void)d.JSONStringOrEllipsis(size % 64);
  (void)d.ExportPretty();
  // An exported envelope reads back to the same export.
  const std::string out = d.Export();
  if (!out.empty()) {
    auto back = quarndb::AsDoc(out);
    if (!back.ok() || (*back)->Export() != out) std::abort();
  }
  return 0;
}
