// The product's virtual sites as the "VirtualSites" collection of its metadata database holds
// them, the generic collection reader KVGetsEx, and VirtualSiteLoadAll, which lists the sites.
// The declared constraints of the record format (required fields, port ranges) are not checked:
// the dump reads whatever the documents hold.
//
// Thread-safety: the functions use the process-wide client DB; call them from one thread.
#ifndef QUARNDB_DUMP_VSITES_H_
#define QUARNDB_DUMP_VSITES_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dump/run.h"
#include <quarndb/cond/conditions.h>
#include <quarndb/cursor.h>
#include <quarndb/errors.h>
#include <quarndb/util/error.h>

namespace quarndb::dump {

// One listening service of a site.
struct Binding {
  std::string Service;                // "service"
  std::string IPVersion;              // "ipVersion"
  std::string IP;                     // "ip"
  int64_t Port = 0;                   // "port"
  std::string HostName;               // "hostName"
  std::optional<bool> BehindHAProxy;  // "behindHaProxy"
  int64_t DataPort = 0;               // "dataPort"
  int64_t PortRangeMin = 0;           // "portRangeMin"
  int64_t PortRangeMax = 0;           // "portRangeMax"
};

// The service bindings of a site on one node.
struct NodeBinding {
  std::string NodeID;             // "nodeId"
  std::vector<Binding> Bindings;  // "bindings"
};

// The service status on one node.
struct ServiceStatusNode {
  std::string NodeID;         // "nodeId"
  std::string ServiceStatus;  // "serviceStatus"
};

// One virtual site.
struct VirtualSite {
  std::string ID;                                  // "_id"
  std::string Name;                                // "name"
  std::optional<bool> AutoStart;                   // "autoStart"
  std::optional<bool> AutoRestart;                 // "autoRestart"
  std::string ServiceStatus;                       // "serviceStatus"
  std::vector<ServiceStatusNode> ServiceStatusHA;  // "serviceStatusHA"
  std::vector<NodeBinding> NodeBindings;           // "nodeBindings"
  std::string AdminUILogo;                         // "adminUiLogo", bytes as base64 text
  std::string AdminUILogoType;                     // "adminUiLogoType"
  std::string AdminUIDisclaimer;                   // "adminUiDisclaimer"
};

// JSON forms: members in field order; members marked omit-when-empty are left out when empty,
// zero, false-less (absent optional) or an empty list. Reading ignores unknown members and
// treats null as "leave empty"; a member of the wrong JSON type is an error.
void to_json(nlohmann::ordered_json& j, const Binding& b);
void from_json(const nlohmann::ordered_json& j, Binding& b);
void to_json(nlohmann::ordered_json& j, const NodeBinding& n);
void from_json(const nlohmann::ordered_json& j, NodeBinding& n);
void to_json(nlohmann::ordered_json& j, const ServiceStatusNode& s);
void from_json(const nlohmann::ordered_json& j, ServiceStatusNode& s);
void to_json(nlohmann::ordered_json& j, const VirtualSite& v);
void from_json(const nlohmann::ordered_json& j, VirtualSite& v);

// Reads collection `collection` of database `dbName` with the client DB: skip, limit, every
// condition must match; then, when `sortBy` is not empty, sorts the result on the client by
// that field in direction `sortDir`, and decodes all documents into `result`. Finding nothing
// is success and leaves `result` untouched. Other errors are returned unchanged.
template <typename T>
[[nodiscard]] util::Error KVGetsEx(const std::string& dbName, const std::string& collection,
                                   std::span<const std::shared_ptr<cond::Condition>> conds,
                                   int64_t skip, int64_t limit, const std::string& sortBy,
                                   SortOrder sortDir, T& result) {
  util::Result<std::shared_ptr<Collection>> coll = DB->DB(dbName)->Collection(collection);
  if (!coll.ok()) return coll.error();
  std::unique_ptr<Finder> finder = (*coll)->Find();
  finder->Skip(skip).Limit(limit).MatchAll().AddConditions(conds);
  util::Result<std::shared_ptr<Cursor>> cursor = finder->Run();
  if (!cursor.ok()) {
    if (util::Is(cursor.error(), ErrNotFound)) return {};
    return cursor.error();
  }
  if (!sortBy.empty()) (*cursor)->SortBy(sortBy, sortDir);
  return (*cursor)->DecodeAll(result);
}

// The virtual sites matching `conds` (all of them), sorted by "_id" in direction `sortDir`.
// An empty collection gives an empty list. On error no list is returned, not even the sites
// decoded before a faulty document.
[[nodiscard]] util::Result<std::vector<std::shared_ptr<VirtualSite>>> VirtualSiteLoadAll(
    std::span<const std::shared_ptr<cond::Condition>> conds, int64_t skip, int64_t limit,
    SortOrder sortDir);

}  // namespace quarndb::dump

#endif  // QUARNDB_DUMP_VSITES_H_
