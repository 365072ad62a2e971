// Fuzzes the path reader and writer. Input: one byte giving the path length, the path, then the
// JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/internal/jsontokens.h"
#include <quarndb/util/json.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t path_len = data[0] % 32 < size - 1 ? data[0] % 32 : size - 1;
  const std::string_view path(reinterpret_cast<const char*>(data) + 1, path_len);
  const std::string_view json(reinterpret_cast<const char*>(data) + 1 + path_len,
                              size - 1 - path_len);
  using namespace quarndb::util;

  const PathResult r = JSONGet(json, path);
  (void)r.String();
  // Every block kernel of the token reader answers as the byte reader does; so does the reader
  // of texts known to be valid, when the text is (on any other, it must only stay inside it).
  const auto bytes = internal::JSONLocateWith(json, path, std::nullopt);
  const bool valid = JSONValid(json);
  const auto same = [&](const std::optional<JSONSpan>& got) {
    if (got.has_value() != bytes.has_value()) std::abort();
    if (got && (got->begin != bytes->begin || got->end != bytes->end)) std::abort();
  };
  for (auto kernel : internal::kBlockKernels) {
    if (!internal::HasBlockKernel(kernel)) continue;
    same(internal::JSONLocateWith(json, path, kernel));
    const auto known = internal::JSONLocateKnownValidWith(json, path, kernel);
    if (valid) same(known);
  }
  // Whatever is found is one valid value, and exactly the bytes that JSONLocate names.
  if (r.Exists()) {
    if (!JSONValid(r.raw)) std::abort();
    const auto span = JSONLocate(json, path);
    if (!span || json.substr(span->begin, span->end - span->begin) != r.raw) std::abort();
  }
  // Writing a value gives valid JSON in which the path now reads that value. (A member name
  // that is not valid UTF-8 is refused rather than written with replacement characters.)
  Result<std::string> set = JSONSet(json, path, "[true]");
  if (set.ok()) {
    if (!JSONValid(*set)) std::abort();
    if (JSONGet(*set, path).raw != "[true]") std::abort();
  }
  return 0;
}
