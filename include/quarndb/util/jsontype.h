/// @file
/// What the library's JSON forms are written for: any nlohmann JSON type (nlohmann::json,
/// nlohmann::ordered_json, a basic_json of the caller's own), built with any of nlohmann's
/// configuration macros. The to_json/from_json functions of the library's types are templates
/// over such a type, defined in the headers, so no symbol of the compiled library names a JSON
/// type: a program built with other nlohmann settings (JSON_DIAGNOSTICS=1, say) links and runs
/// against it unchanged.
///
/// Thread-safety: definitions only.
#ifndef QUARNDB_UTIL_JSONTYPE_H_
#define QUARNDB_UTIL_JSONTYPE_H_

#include <nlohmann/json_fwd.hpp>

namespace quarndb::util {

/// A JSON value type of nlohmann's library (an instance of nlohmann::basic_json).
template <typename J>
concept JSONType = requires {
  typename J::value_t;
  typename J::object_t;
  typename J::array_t;
  typename J::string_t;
  typename J::number_float_t;
  typename J::error_handler_t;
};

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_JSONTYPE_H_
