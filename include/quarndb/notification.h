/// @file
/// Change notifications as watchers hand them to callers, and the event codes of the library.
#ifndef QUARNDB_QUARNDB_NOTIFICATION_H_
#define QUARNDB_QUARNDB_NOTIFICATION_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include <quarndb/util/jsontype.h>
#include <quarndb/util/queue.h>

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

/// The reading side of a watcher's notification queue: callers take records from it, only the
/// watcher puts them in. Closed when the watcher ends (Unwatch, Stop, Close of its client, the
/// end of its context): a reader then gets what is still queued, and after that Pop and PopFor
/// return nothing at once.
using NotificationQueue = util::QueueReader<Notification>;

///@{
/// JSON form: {"db":..,"coll":..,"evt":..,"id":..}, always all four members, in that order.
/// For any nlohmann JSON type (util/jsontype.h).
template <util::JSONType J>
void to_json(J& j, const Notification& n) {
  j = J{{"db", n.DB}, {"coll", n.Coll}, {"evt", n.Evt}, {"id", n.ID}};
}
template <util::JSONType J>
void from_json(const J& j, Notification& n) {
  n.DB = j.value("db", std::string());
  n.Coll = j.value("coll", std::string());
  n.Evt = j.value("evt", int32_t{0});
  n.ID = j.value("id", std::string());
}
///@}

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_NOTIFICATION_H_
