// Fuzzes the path writer. Input: one byte giving the path length, one the value length, the
// path, the value, then the JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <quarndb/util/json.h>

namespace {

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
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
