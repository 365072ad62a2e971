// Fuzzes the path writer. Input: one byte giving the path length, one the value length, the
// path, the value, then the JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "util/internal/jsontokens.h"
#include "util/jsonplace.h"
#include <quarndb/util/json.h>

namespace {

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Whether two places tell a writer the same: the fields their outcome gives.
bool SamePlace(const std::optional<quarndb::util::JSONPlace>& a,
               const std::optional<quarndb::util::JSONPlace>& b) {
  using quarndb::util::JSONPlace;
  if (!a || !b) return a.has_value() == b.has_value();
  if (a->outcome != b->outcome || a->depth != b->depth) return false;
  switch (a->outcome) {
    case JSONPlace::kFound:
      return a->begin == b->begin && a->end == b->end;
    case JSONPlace::kMissingMember:
    case JSONPlace::kMissingElement:
      return a->insert_at == b->insert_at && a->empty == b->empty && a->length == b->length;
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t path_len = std::min<size_t>(data[0] % 64, rest.size());
  const std::string_view path = rest.substr(0, path_len);
  rest.remove_prefix(path_len);
  const size_t value_len = std::min<size_t>(data[1], rest.size());
  const std::string_view value = rest.substr(0, value_len);
  const std::string_view json = rest.substr(value_len);
  using namespace quarndb::util;

  // Every block kernel finds the place to write, and checks the text, as the byte-by-byte
  // reader does.
  const auto bytes = internal::JSONFindPlaceWith(json, path, std::nullopt);
  if (bytes.has_value() != JSONValid(json)) std::abort();
  for (auto kernel : internal::kBlockKernels) {
    if (internal::HasBlockKernel(kernel) &&
        !SamePlace(internal::JSONFindPlaceWith(json, path, kernel), bytes)) {
      std::abort();
    }
  }

  Result<std::string> set = JSONSet(json, path, value);
  if (!set.ok()) return 0;
  // Only valid input is written, and the output is valid again (depth limit included).
  if (!JSONValid(json) || !JSONValid(value) || !JSONValid(*set)) std::abort();
  // The path now reads exactly the value written.
  if (JSONGet(*set, path).raw != Trim(value)) std::abort();
  // Writing the same value again changes nothing.
  Result<std::string> again = JSONSet(*set, path, Trim(value));
  if (!again.ok() || *again != *set) std::abort();
  return 0;
}
