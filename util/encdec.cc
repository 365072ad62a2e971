/*
 * Ties RawJSON to the JSON library's conversion hooks: writing checks the text and parses it into
 * the library's tree, and reading dumps a tree back to text, with one template pair behind the
 * overloads for both json types.
 */
#include <stdexcept>

#include <quarndb/util/encdec.h>

namespace quarndb::util {
namespace internal {

std::string DumpCompact(const nlohmann::ordered_json& j) {
  // The replace handler puts U+FFFD for invalid UTF-8, where the default one would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace internal

namespace {

template <typename Json>
void RawToJSON(Json& j, const RawJSON& r) {
  if (r.text.empty()) {
    j = nullptr;
    return;
  }
  // Checked first: the scanner bounds the nesting, which the encoder's writer would recurse on.
  if (Error err = JSONValidate(r.text)) {
    throw std::invalid_argument("json: invalid raw JSON value: " + err.message());
  }
  j = Json::parse(r.text);
}

template <typename Json>
void RawFromJSON(const Json& j, RawJSON& r) {
  // Keeps the compact form, not the source spacing: [1, 2] becomes [1,2].
  r.text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void to_json(nlohmann::json& j, const RawJSON& r) { RawToJSON(j, r); }
void to_json(nlohmann::ordered_json& j, const RawJSON& r) { RawToJSON(j, r); }
void from_json(const nlohmann::json& j, RawJSON& r) { RawFromJSON(j, r); }
void from_json(const nlohmann::ordered_json& j, RawJSON& r) { RawFromJSON(j, r); }

}  // namespace quarndb::util
