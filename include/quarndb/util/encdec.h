/// @file
/// Whole-value JSON encoding and decoding: the entry points through which the library turns its
/// records and dynamic values into JSON text and back.
///
/// Any type with nlohmann to_json/from_json (found by ADL) works, written for
/// nlohmann::ordered_json, nlohmann::json (as the NLOHMANN_DEFINE_TYPE_* macros write them) or
/// both. Encoding goes through nlohmann::ordered_json where the type allows, so record members
/// come out in the order to_json writes them (declaration order), else through nlohmann::json
/// (members in name order); members that are left out when empty are written by hand in
/// to_json. Output is compact; invalid UTF-8 in texts is replaced by U+FFFD.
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
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <quarndb/util/error.h>
#include <quarndb/util/json.h>
#include <quarndb/util/jsontype.h>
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
/// nlohmann's library through ADL), for any nlohmann JSON type (util/jsontype.h).
template <JSONType J>
void to_json(J& j, const RawJSON& r) {
  if (r.text.empty()) {
    j = nullptr;
    return;
  }
  // Checked first: the scanner bounds the nesting, which the encoder's writer would recurse on.
  if (Error err = JSONValidate(r.text)) {
    throw std::invalid_argument("json: invalid raw JSON value: " + err.message());
  }
  j = J::parse(r.text);
}
template <JSONType J>
void from_json(const J& j, RawJSON& r) {
  r.text = j.dump(-1, ' ', false, J::error_handler_t::replace);
}
///@}

namespace internal {

/// The JSON type EncodeJSON builds for `T`: nlohmann::ordered_json, so that record members come
/// out in the order to_json writes them, unless `T` has a JSON form for nlohmann::json only (the
/// NLOHMANN_DEFINE_TYPE_* macros write those); then nlohmann::json.
template <typename T>
using EncodeJSONType =
    std::conditional_t<!std::is_constructible_v<nlohmann::ordered_json, const T&> &&
                           std::is_constructible_v<nlohmann::json, const T&>,
                       nlohmann::json, nlohmann::ordered_json>;

/// Whether `T` can be read from nlohmann::ordered_json (else DecodeJSON reads nlohmann::json).
template <typename T>
concept DecodesFromOrdered = requires(const nlohmann::ordered_json& j, T& v) {
  j.get_to(v);
};

}  // namespace internal

/// The compact JSON text of `v`.
/// Errors: the encoder's message unchanged (an unsupported value such as a complex number, NaN,
/// a time outside years 0..9999, invalid raw JSON).
template <typename T>
[[nodiscard]] Result<std::string> EncodeJSON(const T& v) {
  try {
    using J = internal::EncodeJSONType<T>;
    J j = v;
    return j.dump(-1, ' ', false, J::error_handler_t::replace);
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
    using J =
        std::conditional_t<internal::DecodesFromOrdered<T>, nlohmann::ordered_json, nlohmann::json>;
    J j = J::parse(b.begin(), b.end());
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
