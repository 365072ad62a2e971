/// @file
/// Whole-value JSON encoding and decoding: the entry points through which the library turns its
/// records and dynamic values into JSON text and back.
///
/// Any type with nlohmann to_json/from_json (found by ADL) works. Encoding goes through
/// nlohmann::ordered_json, so record members come out in the order to_json writes them
/// (declaration order); members that are left out when empty are written by hand in to_json.
/// Output is compact; invalid UTF-8 in texts is replaced by U+FFFD.
///
/// @code{.cpp}
///   util::Result<std::string> text = util::EncodeJSON(conds);
///   util::Error err = util::DecodeJSON(*text, decoded);
/// @endcode
///
/// Thread-safety: stateless; may be called from any number of threads.
#ifndef QUARNDB_UTIL_ENCDEC_H_
#define QUARNDB_UTIL_ENCDEC_H_

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include <quarndb/util/error.h>
#include <quarndb/util/json.h>
#include <quarndb/util/result.h>

namespace quarndb::util {

/// JSON text carried as it is and embedded as a value when encoded (not as a quoted string).
/// Encoding: empty text gives null; text that is not exactly one valid JSON value is an error.
/// The embedded value is written compactly. Decoding stores the compact text of the value found.
struct RawJSON {
  std::string text;  ///< the JSON text
};
///@{
/// JSON form of raw JSON: the embedded value itself, for EncodeJSON and DecodeJSON (found by
/// nlohmann::json through ADL).
void to_json(nlohmann::json& j, const RawJSON& r);
void to_json(nlohmann::ordered_json& j, const RawJSON& r);
void from_json(const nlohmann::json& j, RawJSON& r);
void from_json(const nlohmann::ordered_json& j, RawJSON& r);
///@}

namespace internal {
/// Compact text of `j`, invalid UTF-8 replaced.
std::string DumpCompact(const nlohmann::ordered_json& j);
}  // namespace internal

/// The compact JSON text of `v`.
/// Errors: the encoder's message unchanged (an unsupported value such as a complex number, NaN,
/// a time outside years 0..9999, invalid raw JSON).
template <typename T>
[[nodiscard]] Result<std::string> EncodeJSON(const T& v) {
  try {
    nlohmann::ordered_json j = v;
    return internal::DumpCompact(j);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

/// Decodes exactly one JSON value from `b` (white space around it allowed, anything else after
/// it is an error) into `result`, matching object members to fields by their JSON names.
/// A top-level JSON null clears a list or map destination, sets a dynamic value (or anything
/// assignable from nullptr) to absent and leaves any other destination unchanged.
/// The text is first checked by the JSON text toolkit, so both accept exactly the same texts:
/// nesting deeper than kMaxJSONDepth, an object holding a member name twice and a lone surrogate
/// escape are refused (JSONValidate's message, see JSONCheck::Strict) before anything is
/// decoded.
/// Errors: that message, or the decoder's message unchanged; `result` may then be partly
/// filled.
template <typename T>
[[nodiscard]] Error DecodeJSON(std::string_view b, T& result) {
  if (Error err = JSONValidate(b, JSONCheck::Strict())) return err;
  try {
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(b.begin(), b.end());
    if (j.is_null()) {
      // A top-level null empties lists and maps, makes a dynamic value absent and leaves
      // anything else as it was.
      if constexpr (!std::is_same_v<T, std::string> && requires { result.clear(); }) {
        result.clear();
        return {};
      } else if constexpr (requires { result = nullptr; }) {
        result = nullptr;
        return {};
      } else {
        return {};
      }
    }
    j.get_to(result);
    return {};
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_ENCDEC_H_
