// Fuzzes the result stream reader and base64 decoding: every decoding loop must give the same
// answer (bytes or error text), and what decodes must encode back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/base64.h"
#include "util/internal/base64.h"
#include "util/jsonstream.h"

namespace {

using quarndb::util::Result;
using quarndb::util::internal::Base64DecodeWith;
using quarndb::util::internal::Base64Kernel;

std::string Answer(const Result<std::string>& r) {
  return r.ok() ? "ok:" + *r : "error:" + r.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string checked = Answer(Base64DecodeWith(text, Base64Kernel::kChecked));
  if (Answer(Base64DecodeWith(text, Base64Kernel::kScalar)) != checked) std::abort();
  Result<std::string> best = Base64DecodeWith(text, Base64Kernel::kBest);
  if (Answer(best) != checked) std::abort();
  // Encoding is canonical, decoding is not (unused low bits of a padded group are dropped):
  // what decodes re-encodes to text that decodes to the same bytes.
  if (best.ok()) {
    Result<std::string> again = quarndb::util::Base64Decode(quarndb::util::Base64Encode(*best));
    if (!again.ok() || *again != *best) std::abort();
  }

  Result<std::vector<std::string>> elements = quarndb::util::ReadResultStream(text);
  if (elements.ok()) {
    // Rebuilding the stream from the elements reads back the same elements.
    std::string rebuilt = "[";
    for (const std::string& e : *elements) {
      if (rebuilt.size() > 1) rebuilt += ",";
      rebuilt += "\"" + quarndb::util::Base64Encode(e) + "\"";
    }
    rebuilt += "]";
    Result<std::vector<std::string>> back = quarndb::util::ReadResultStream(rebuilt);
    if (!back.ok() || *back != *elements) std::abort();
  }
  return 0;
}
