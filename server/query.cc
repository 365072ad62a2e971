/*
 * Parses a JSON list of conditions once, then tests documents against it. Parse checks only the
 * shape of each entry, so an unknown operator is accepted there and later matches nothing. Matches
 * runs MatchOne for one condition after another and stops at the first result that settles the
 * answer. MatchOne picks the comparison by the type of the condition's value, not the field's,
 * trying null, boolean, time, string and number in that order.
 */
#include "server/query.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/envelope.h"
#include "util/json.h"
#include "util/time.h"
#include "util/wildcard.h"

namespace quarndb::server {

// Interim matcher, following the library's condition rules, until the library's own decoder
// and Match are wired in.
namespace {

struct Cond {
  std::string field, op;
  nlohmann::json val, val2;  // val2 null when absent
  // Also set by an explicit null val2, which then fails the type check of a time, string or number
  // condition, so that condition matches nothing.
  bool has_val2 = false;
};

std::optional<util::Time> AsTime(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  util::Result<util::Time> t = util::Time::ParseRFC3339(v.get<std::string>());
  if (!t.ok()) return std::nullopt;
  return *t;
}

template <typename T>
bool Compare(const std::string& op, const T& x, const T& v, const T& hi, bool between_inclusive) {
  if (op == "$eq") return x == v;
  if (op == "$neq") return x != v;
  if (op == "$gt") return x > v;
  if (op == "$gte") return x >= v;
  if (op == "$lt") return x < v;
  if (op == "$lte") return x <= v;
  if (op == "$between") return between_inclusive ? (v <= x && x <= hi) : (v < x && x < hi);
  return false;
}

bool MatchOne(const Cond& c, std::string_view doc) {
  util::PathResult r = util::JSONGet(doc, c.field);
  // A missing field equals null and satisfies nothing else: $neq 5 does not match a document
  // without the field.
  if (!r.Exists()) return c.op == "$eq" && c.val.is_null();
  const nlohmann::json& v = c.val;
  if (v.is_null()) {
    if (c.op == "$eq") return r.raw == "null";
    return c.op == "$neq";
  }
  if (v.is_boolean()) {
    // The field is turned into a boolean first: 2, "T" and "true" count as true, while "yes", null
    // and objects stay false.
    bool b = false;
    if (r.kind == util::JSONKind::kTrue) b = true;
    if (r.kind == util::JSONKind::kNumber) b = r.num != 0;
    if (r.kind == util::JSONKind::kString) {
      std::string s = r.str;
      for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      b = s == "1" || s == "t" || s == "true";
    }
    if (c.op == "$eq") return b == v.get<bool>();
    if (c.op == "$neq") return b != v.get<bool>();
    return false;
  }
  // Must come before the string branch, since a time is a string too. A value that parses as a
  // time is never used as a pattern or compared as text.
  if (std::optional<util::Time> tv = AsTime(v)) {
    // The default Time stands in for an absent val2, so the test below fails only for a val2 that
    // is present but not a time.
    std::optional<util::Time> hi = c.has_val2 ? AsTime(c.val2) : util::Time();
    if (!hi) return false;
    util::Result<util::Time> t = util::Time::ParseRFC3339(r.str);
    if (!t.ok()) return false;
    int cmp = t->Compare(*tv);
    // Both bounds are exclusive for times, unlike strings and numbers: between 10:00 and 12:00
    // does not match 10:00 itself.
    if (c.op == "$between") return cmp > 0 && t->Before(*hi);
    return Compare(c.op, cmp, 0, 0, true);
  }
  bool is_array = r.kind == util::JSONKind::kJSON && r.raw.front() == '[';
  if (v.is_string()) {
    std::string sv = v.get<std::string>();
    std::string hi;
    if (c.has_val2) {
      if (!c.val2.is_string()) return false;
      hi = c.val2.get<std::string>();
    }
    // An array field equals a string when one of its elements does. The loop ends at the first
    // index that does not exist.
    if (c.op == "$eq" && is_array) {
      for (int i = 0;; ++i) {
        util::PathResult e = util::JSONGet(r.raw, std::to_string(i));
        if (!e.Exists()) break;
        if (e.String() == sv) return true;
      }
    }
    const std::string& s = r.str;
    if (c.op == "$regex") {
      // A pattern that does not compile matches nothing instead of failing the query. PartialMatch
      // finds it anywhere in the text unless the pattern is anchored.
      RE2 re(sv, RE2::Quiet);
      return re.ok() && RE2::PartialMatch(s, re);
    }
    if (c.op == "$wcard") return util::MatchWildcard(sv, s);
    // Strings are ordered byte by byte, so "10" is less than "9".
    return Compare<std::string>(c.op, s, sv, hi, true);
  }
  if (v.is_number()) {
    double nv = v.get<double>();
    double hi = 0;
    if (c.has_val2) {
      if (!c.val2.is_number()) return false;
      hi = c.val2.get<double>();
    }
    if (c.op == "$eq" && is_array) {
      for (int i = 0;; ++i) {
        util::PathResult e = util::JSONGet(r.raw, std::to_string(i));
        if (!e.Exists()) break;
        if (e.num == nv) return true;
      }
    }
    return Compare(c.op, r.num, nv, hi, true);
  }
  return false;
}

}  // namespace

struct Query::Impl {
  std::vector<Cond> conds;
};

util::Result<Query> Query::Parse(std::string_view conds, bool all) {
  Query q;
  q.all_ = all;
  auto impl = std::make_shared<Impl>();
  // With exceptions turned off, bad JSON comes back as a discarded value. Empty text is read as
  // null, meaning no conditions.
  nlohmann::json j =
      nlohmann::json::parse(conds.empty() ? std::string_view("null") : conds, nullptr, false);
  if (j.is_discarded()) return InvalidArgument("conds is not valid JSON");
  if (j.is_null()) {
    q.impl_ = impl;
    return q;
  }
  if (!j.is_array()) return InvalidArgument("conds must be a JSON array of conditions");
  for (const nlohmann::json& e : j) {
    // The order matters: e is const, and operator[] on a const object needs the key to exist.
    if (!e.is_object() || !e.contains("fld") || !e["fld"].is_string() || !e.contains("op") ||
        !e["op"].is_string()) {
      return InvalidArgument("each condition must be an object with string members fld and op");
    }
    Cond c;
    c.field = e["fld"].get<std::string>();
    c.op = e["op"].get<std::string>();
    if (e.contains("val")) c.val = e["val"];
    if (e.contains("val2")) {
      c.val2 = e["val2"];
      c.has_val2 = true;
    }
    impl->conds.push_back(std::move(c));
  }
  q.impl_ = impl;
  return q;
}

bool Query::Matches(std::string_view doc) const {
  // Without this, an empty list with all_ false would reach the last line and match nothing.
  if (!impl_ || impl_->conds.empty()) return true;
  for (const Cond& c : impl_->conds) {
    bool m = MatchOne(c, doc);
    if (m && !all_) return true;
    if (!m && all_) return false;
  }
  // Here no condition settled it: with all_ each one held, without it none did.
  return all_;
}

}  // namespace quarndb::server
