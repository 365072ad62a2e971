/*
 * Turns the documents of the site collection into VirtualSite records and back into JSON.
 * VirtualSiteLoadAll fetches them through KVGetsEx; the from_json and to_json overloads are the
 * hooks that the JSON library finds by argument type. Each from_json first requires an object and
 * then fills its fields through the Read helpers, which recurse into nested lists. A wrong type
 * leaves these functions as a std::invalid_argument, which nothing here catches.
 */
#include "dump/vsites.h"

#include <stdexcept>

#include "util/base64.h"

namespace quarndb::dump {

namespace {

using json = nlohmann::ordered_json;

// A "port" given as "80" in quotes yields: json: cannot unmarshal string into field "port" of type
// int64.
[[noreturn]] void WrongType(const char* member, const char* want, const json& got) {
  throw std::invalid_argument(std::string("json: cannot unmarshal ") + got.type_name() +
                              " into field \"" + member + "\" of type " + want);
}

// Each reader leaves `out` unchanged when the member is missing or null.
const json* Member(const json& j, const char* name) {
  // The pointer returned below points into `j` and is valid only while `j` lives unchanged.
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void Read(const json& j, const char* name, std::string& out) {
  if (const json* v = Member(j, name)) {
    if (!v->is_string()) WrongType(name, "string", *v);
    out = v->get<std::string>();
  }
}

void Read(const json& j, const char* name, std::optional<bool>& out) {
  if (const json* v = Member(j, name)) {
    if (!v->is_boolean()) WrongType(name, "bool", *v);
    out = v->get<bool>();
  }
}

void Read(const json& j, const char* name, int64_t& out) {
  if (const json* v = Member(j, name)) {
    // Fractional forms are refused even when whole: 80.0 is stored as a float.
    if (!v->is_number_integer()) WrongType(name, "int64", *v);
    // The parser stores non-negative integers as unsigned. Without this test 9223372036854775808,
    // one above INT64_MAX, would turn into a negative number.
    if (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX) WrongType(name, "int64", *v);
    out = v->get<int64_t>();
  }
}

// Reads a list of records; the type of T selects the from_json overload. A null element becomes a
// default record, so positions are kept. Items are built aside and moved in at the end: a bad
// element throws with `out` still unchanged.
template <typename T>
void Read(const json& j, const char* name, std::vector<T>& out) {
  if (const json* v = Member(j, name)) {
    if (!v->is_array()) WrongType(name, "array", *v);
    std::vector<T> items;
    for (const json& e : *v) {
      T item{};
      if (!e.is_null()) {
        if (!e.is_object()) WrongType(name, "object", e);
        from_json(e, item);
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }
}

// Has a name of its own because the target is a std::string as well, and the Read overload for
// strings would store the base64 text undecoded. Text that does not decode throws like a wrong
// type.
void ReadBytes(const json& j, const char* name, std::string& out) {
  if (const json* v = Member(j, name)) {
    if (!v->is_string()) WrongType(name, "[]byte", *v);
    util::Result<std::string> bytes = util::Base64Decode(v->get<std::string>());
    if (!bytes.ok()) throw std::invalid_argument(bytes.error().message());
    out = std::move(*bytes);
  }
}

// Needed because find on a JSON value that is not an object just reports "not found": an array
// would otherwise decode into an empty record without an error.
void RequireObject(const json& j, const char* what) {
  if (!j.is_object()) WrongType(what, "object", j);
}

// Writers of omit-when-empty members.
void Put(json& j, const char* name, const std::string& v) {
  if (!v.empty()) j[name] = v;
}
void Put(json& j, const char* name, const std::optional<bool>& v) {
  // Only an unset value is left out; a value set to false is written, so the two stay distinct
  // when read back.
  if (v) j[name] = *v;
}
void Put(json& j, const char* name, int64_t v) {
  // Dropping zero loses nothing on a round trip: the int64_t fields start at 0 and a missing
  // member leaves them so.
  if (v != 0) j[name] = v;
}
template <typename T>
void Put(json& j, const char* name, const std::vector<T>& v) {
  if (!v.empty()) j[name] = v;
}

}  // namespace

void to_json(json& j, const Binding& b) {
  // Starting from an object makes a record with no field set come out as {} and not as null, which
  // RequireObject would refuse.
  j = json::object();
  Put(j, "service", b.Service);
  Put(j, "ipVersion", b.IPVersion);
  Put(j, "ip", b.IP);
  Put(j, "port", b.Port);
  Put(j, "hostName", b.HostName);
  Put(j, "behindHaProxy", b.BehindHAProxy);
  Put(j, "dataPort", b.DataPort);
  Put(j, "portRangeMin", b.PortRangeMin);
  Put(j, "portRangeMax", b.PortRangeMax);
}

void from_json(const json& j, Binding& b) {
  RequireObject(j, "Binding");
  Read(j, "service", b.Service);
  Read(j, "ipVersion", b.IPVersion);
  Read(j, "ip", b.IP);
  Read(j, "port", b.Port);
  Read(j, "hostName", b.HostName);
  Read(j, "behindHaProxy", b.BehindHAProxy);
  Read(j, "dataPort", b.DataPort);
  Read(j, "portRangeMin", b.PortRangeMin);
  Read(j, "portRangeMax", b.PortRangeMax);
}

void to_json(json& j, const NodeBinding& n) {
  j = json::object();
  Put(j, "nodeId", n.NodeID);
  Put(j, "bindings", n.Bindings);
}

void from_json(const json& j, NodeBinding& n) {
  RequireObject(j, "NodeBinding");
  Read(j, "nodeId", n.NodeID);
  Read(j, "bindings", n.Bindings);
}

void to_json(json& j, const ServiceStatusNode& s) {
  // Both members are written even when empty. The list of name and value pairs makes the library
  // build an object, not an array.
  j = json{{"nodeId", s.NodeID}, {"serviceStatus", s.ServiceStatus}};
}

void from_json(const json& j, ServiceStatusNode& s) {
  RequireObject(j, "ServiceStatusNode");
  Read(j, "nodeId", s.NodeID);
  Read(j, "serviceStatus", s.ServiceStatus);
}

void to_json(json& j, const VirtualSite& v) {
  j = json::object();
  // "_id" and "serviceStatus" bypass Put, so they are present even when empty.
  j["_id"] = v.ID;
  Put(j, "name", v.Name);
  Put(j, "autoStart", v.AutoStart);
  Put(j, "autoRestart", v.AutoRestart);
  j["serviceStatus"] = v.ServiceStatus;
  Put(j, "serviceStatusHA", v.ServiceStatusHA);
  Put(j, "nodeBindings", v.NodeBindings);
  if (!v.AdminUILogo.empty()) j["adminUiLogo"] = util::Base64Encode(v.AdminUILogo);
  Put(j, "adminUiLogoType", v.AdminUILogoType);
  Put(j, "adminUiDisclaimer", v.AdminUIDisclaimer);
}

// Fills `v` in place, member by member: if one throws, those read before it stay set.
void from_json(const json& j, VirtualSite& v) {
  RequireObject(j, "VirtualSite");
  Read(j, "_id", v.ID);
  Read(j, "name", v.Name);
  Read(j, "autoStart", v.AutoStart);
  Read(j, "autoRestart", v.AutoRestart);
  Read(j, "serviceStatus", v.ServiceStatus);
  Read(j, "serviceStatusHA", v.ServiceStatusHA);
  Read(j, "nodeBindings", v.NodeBindings);
  ReadBytes(j, "adminUiLogo", v.AdminUILogo);
  Read(j, "adminUiLogoType", v.AdminUILogoType);
  Read(j, "adminUiDisclaimer", v.AdminUIDisclaimer);
}

util::Result<std::vector<std::shared_ptr<VirtualSite>>> VirtualSiteLoadAll(
    std::span<const std::shared_ptr<cond::Condition>> conds, int64_t skip, int64_t limit,
    SortOrder sortDir) {
  std::vector<VirtualSite> sites;
  // The sort comes after skip and limit, so with a limit it orders the fetched records and does
  // not choose which ones are fetched.
  if (util::Error err =
          KVGetsEx(MainDatabase, virtualSiteColl, conds, skip, limit, "_id", sortDir, sites)) {
    return err;
  }
  std::vector<std::shared_ptr<VirtualSite>> out;
  out.reserve(sites.size());
  // Each record is moved, which spares copying its strings and lists; `sites` holds only emptied
  // shells afterwards.
  for (VirtualSite& s : sites) out.push_back(std::make_shared<VirtualSite>(std::move(s)));
  return out;
}

}  // namespace quarndb::dump
