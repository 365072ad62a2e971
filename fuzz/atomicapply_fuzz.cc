// Fuzzes Apply of atomic rules. Input: one byte choosing the modifier, one the kind of value,
// one the path length, eight bytes of value payload, the path, then the JSON text. Text values
// are the JSON text's first bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarndb/atomicapply.h"
#include <quarndb/atomicrule.h>
#include <quarndb/util/json.h>
#include <quarndb/util/time.h>

namespace {

using quarndb::util::Value;

Value MakeValue(uint8_t kind, uint64_t bits, std::string_view text) {
  int64_t i = 0;
  double d = 0;
  std::memcpy(&i, &bits, sizeof i);
  std::memcpy(&d, &bits, sizeof d);
  switch (kind % 12) {
    case 0:
      return Value::Int(i);
    case 1:
      return Value(d);
    case 2:
      return Value(static_cast<float>(d));
    case 3:
      return Value(std::string(text));
    case 4:
      return Value(static_cast<int8_t>(i));
    case 5:
      return Value::Uint(bits);
    case 6:
      return Value::Duration(i);
    case 7:
      return Value(
          quarndb::util::Time::FromInternal(i, i % 1000000000, static_cast<int32_t>(i % 86400)));
    case 8:
      return Value((bits & 1) != 0);
    case 9:
      return Value::Map({{std::string(text), Value(d)}, {"l", Value::List({Value::Int(i)})}});
    case 10:
      return Value::Bytes(std::string(text));
    default:
      return Value();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 11) return 0;
  const auto op = static_cast<quarndb::atom::Modifier>(data[0] % 4);
  uint64_t bits = 0;
  std::memcpy(&bits, data + 3, sizeof bits);
  std::string_view rest(reinterpret_cast<const char*>(data) + 11, size - 11);
  const size_t path_len = std::min<size_t>(data[2] % 48, rest.size());
  const std::string_view path = rest.substr(0, path_len);
  const std::string_view json = rest.substr(path_len);
  const quarndb::atomicRule rule(std::string(path), op,
                                 MakeValue(data[1], bits, json.substr(0, bits % 16)));

  quarndb::util::Result<std::string> got = rule.Apply(json);

  // As the server applies it to a document it holds: the same answer when the text is valid
  // JSON; on other text any answer, but nothing read past it.
  {
    const std::shared_ptr<quarndb::atomicRule> one[] = {
        std::make_shared<quarndb::atomicRule>(rule)};
    quarndb::util::Result<std::string> known = quarndb::ApplyAtomicRulesToValid(json, one);
    if (quarndb::util::JSONValid(json)) {
      if (known.ok() != got.ok()) std::abort();
      if (known.ok() ? *known != *got : known.error().message() != got.error().message()) {
        std::abort();
      }
    }
  }

  // The rule twice on one working copy gives what applying it twice, one by one, gives.
  {
    const auto shared = std::make_shared<quarndb::atomicRule>(rule);
    const std::vector<std::shared_ptr<quarndb::atomicRule>> twice = {shared, shared};
    quarndb::util::Result<std::string> together = quarndb::ApplyAtomicRules(json, twice);
    quarndb::util::Result<std::string> again =
        got.ok() ? rule.Apply(*got) : quarndb::util::Result<std::string>(got.error());
    if (together.ok() != again.ok()) std::abort();
    if (together.ok() ? *together != *again
                      : together.error().message() != again.error().message()) {
      std::abort();
    }
  }
  if (!got.ok()) {
    if (got.error().message().empty()) std::abort();
    return 0;
  }
  // Anything written is valid JSON; a rule that changes nothing gives the input back.
  if (*got != json && !quarndb::util::JSONValid(*got)) std::abort();
  if ((op == quarndb::atom::ModSet || op == quarndb::atom::ModAdd) && *got != json &&
      !quarndb::util::JSONGet(*got, path).Exists()) {
    std::abort();
  }
  return 0;
}
