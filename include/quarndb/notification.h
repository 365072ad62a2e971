/// @file
/// Change notifications as watchers hand them to callers, and the event codes of the library.
#ifndef QUARNDB_QUARNDB_NOTIFICATION_H_
#define QUARNDB_QUARNDB_NOTIFICATION_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace quarndb {

///@{
/// Event codes. A watcher passes any code through unchanged; these are the ones the library
/// names.
inline constexpr int32_t EvtAny = 0;
inline constexpr int32_t EvtDelete = 1;
inline constexpr int32_t EvtStore = 2;
///@}

/// One change of one document.
struct Notification {
  std::string DB;    ///< database of the changed document
  std::string Coll;  ///< collection of the changed document
  int32_t Evt = 0;   ///< operation code as the server sent it
  std::string ID;    ///< identifier of the changed document

  /// Equal when all four members are.
  friend bool operator==(const Notification&, const Notification&) = default;
};

///@{
/// JSON form: {"db":..,"coll":..,"evt":..,"id":..}, always all four members, in that order.
inline void to_json(nlohmann::ordered_json& j, const Notification& n) {
  j = nlohmann::ordered_json{{"db", n.DB}, {"coll", n.Coll}, {"evt", n.Evt}, {"id", n.ID}};
}
inline void from_json(const nlohmann::ordered_json& j, Notification& n) {
  n.DB = j.value("db", std::string());
  n.Coll = j.value("coll", std::string());
  n.Evt = j.value("evt", int32_t{0});
  n.ID = j.value("id", std::string());
}
///@}

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_NOTIFICATION_H_
