#include <re2/re2.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include <quarndb/cond/conditions.h>
#include <quarndb/util/encdec.h>
#include <quarndb/util/json.h>
#include <quarndb/util/reflection.h>
#include <quarndb/util/wildcard.h>

namespace quarndb::cond {
namespace {

using util::JSONKind;
using util::PathResult;
using util::Time;
using util::Value;

Time LocalTime(int64_t internal_sec, int64_t nsec) {
  return Time::FromInternal(internal_sec, nsec, Time::LocalOffset());
}

// Three-way comparison results turned into the answer of an ordering operator.
// A `cmp` of 2 means unordered (NaN) and answers false.
bool Ordered(std::string_view op, int cmp) {
  if (cmp == 2) return false;
  if (op == kOpGt) return cmp > 0;
  if (op == kOpGte) return cmp >= 0;
  if (op == kOpLt) return cmp < 0;
  if (op == kOpLte) return cmp <= 0;
  return false;
}

int CompareBytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned char
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int CompareNumbers(double a, double b) {
  // NaN is neither less nor greater; only "$neq" and "$eq" can then tell.
  if (a < b) return -1;
  if (a > b) return 1;
  return a == b ? 0 : 2;
}

// Tries the elements of the JSON array `array` in order; true at the first that `match`
// accepts.
template <typename Pred>
bool AnyElement(std::string_view array, Pred match) {
  return util::JSONAnyElement(array, match);
}

bool IsArray(const PathResult& r) {
  return r.kind == JSONKind::kJSON && !r.raw.empty() && r.raw[0] == '[';
}

bool MatchString(const ConditionObj& c, const PathResult& r) {
  if (!c.Val.IsPlainString()) return false;
  const std::string& val = c.Val.string_value();
  std::string_view upper;
  if (!c.Val2.is_null()) {
    if (!c.Val2.IsPlainString()) return false;
    upper = c.Val2.string_value();
  }
  const std::string_view s = r.str;  // empty unless the field is a JSON string
  const std::string_view op = c.Op;
  if (op == kOpEq) {
    if (IsArray(r) && AnyElement(r.raw, [&](const PathResult& e) { return e.String() == val; })) {
      return true;
    }
    return s == val;
  }
  if (op == kOpNeq) return s != val;
  if (op == kOpBetween) return CompareBytes(val, s) <= 0 && CompareBytes(s, upper) <= 0;
  if (op == kOpRegex) {
    const std::shared_ptr<const RE2> re = c.Regex(val);
    return re->ok() && RE2::PartialMatch(s, *re);
  }
  if (op == kOpWcard) return util::MatchWildcard(val, s);
  return Ordered(op, CompareBytes(s, val));
}

bool MatchNumber(const ConditionObj& c, const PathResult& r) {
  util::Result<double> val = util::AsFloat64(c.Val);
  if (!val.ok()) return false;
  double upper = 0;
  if (!c.Val2.is_null()) {
    util::Result<double> v2 = util::AsFloat64(c.Val2);
    if (!v2.ok()) return false;
    upper = *v2;
  }
  const double n = r.kind == JSONKind::kNumber ? r.num : 0;
  const std::string_view op = c.Op;
  if (op == kOpEq) {
    if (IsArray(r) && AnyElement(r.raw, [&](const PathResult& e) {
          return (e.kind == JSONKind::kNumber ? e.num : 0) == *val;
        })) {
      return true;
    }
    return n == *val;
  }
  if (op == kOpNeq) return n != *val;
  if (op == kOpBetween) return *val <= n && n <= upper;
  return Ordered(op, CompareNumbers(n, *val));
}

bool MatchTime(const ConditionObj& c, const PathResult& r) {
  if (!c.Val.IsTime()) return false;
  const Time val = c.Val.time_value();
  Time upper;
  if (!c.Val2.is_null()) {
    if (!c.Val2.IsTime()) return false;
    upper = c.Val2.time_value();
  }
  util::Result<Time> t = Time::ParseRFC3339(r.str);
  if (!t.ok()) return false;
  const std::string_view op = c.Op;
  if (op == kOpEq) return t->Equal(val);
  if (op == kOpNeq) return !t->Equal(val);
  if (op == kOpBetween) return t->After(val) && t->Before(upper);
  return Ordered(op, t->Compare(val));
}

bool FieldTruth(const PathResult& r) {
  switch (r.kind) {
    case JSONKind::kTrue:
      return true;
    case JSONKind::kNumber:
      return r.num != 0;
    case JSONKind::kString: {
      std::string lower = r.str;
      for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return lower == "1" || lower == "t" || lower == "true";
    }
    default:
      return false;
  }
}

bool MatchBool(const ConditionObj& c, const PathResult& r) {
  if (!c.Val.IsPlainBool()) return false;
  const bool b = FieldTruth(r);
  if (c.Op == kOpEq) return b == c.Val.bool_value();
  if (c.Op == kOpNeq) return b != c.Val.bool_value();
  return false;
}

bool MatchNil(const ConditionObj& c, const PathResult& r) {
  if (c.Op == kOpEq) return r.kind == JSONKind::kNull && r.raw == "null";
  if (c.Op == kOpNeq) return true;  // the field is present, whatever it holds
  return false;
}

// Val replaced by the time it names when it is a plain text in RFC 3339 form.
void DetectTime(Value& v) {
  if (!v.IsPlainString()) return;
  util::Result<Time> t = Time::ParseRFC3339(v.string_value());
  if (t.ok()) v = Value(*t);
}

}  // namespace

const util::Time MaxTime = LocalTime(std::numeric_limits<int64_t>::max(), 999999999);
const util::Time MinTime =
    LocalTime(2 * util::kUnixToInternal - std::numeric_limits<int64_t>::max(), 0);

util::Result<CompareAs> ConditionObj::DetermineCompareAs() const {
  switch (Val.kind()) {
    case Value::Kind::kNull:
      return AsNil;
    case Value::Kind::kBool:
      return AsBool;
    case Value::Kind::kRecord:
      return AsTime;
    case Value::Kind::kString:
      return AsString;
    default:
      break;
  }
  if (util::CanBeFloat(Val)) return AsNumber;
  return util::Error::New("cannot determine compareAs type/kind");
}

bool ConditionObj::Match(std::string_view raw) const {
  const PathResult r = util::JSONGet(raw, Field);
  if (!r.Exists()) return Op == kOpEq && Val.is_null();
  util::Result<CompareAs> as = DetermineCompareAs();
  if (!as.ok()) return false;
  switch (*as) {
    case AsString:
      return MatchString(*this, r);
    case AsNumber:
      return MatchNumber(*this, r);
    case AsTime:
      return MatchTime(*this, r);
    case AsBool:
      return MatchBool(*this, r);
    case AsNil:
      return MatchNil(*this, r);
  }
  return false;
}

util::Time ConditionObj::SubValAsDate() const { return Val2.IsTime() ? Val2.time_value() : Time(); }

double ConditionObj::SubValAsNumber() const {
  util::Result<double> v = util::AsFloat64(Val2);
  return v.ok() ? *v : 0;
}

std::string ConditionObj::SubValAsString() const {
  return Val2.IsPlainString() ? Val2.string_value() : std::string();
}

util::Result<bool> ConditionObj::ValAsBool() const {
  if (!Val.IsPlainBool()) return util::Error::New("cannot convert condition value to bool");
  return Val.bool_value();
}

util::Time ConditionObj::ValAsDate() const { return Val.IsTime() ? Val.time_value() : Time(); }

double ConditionObj::ValAsNumber() const {
  util::Result<double> v = util::AsFloat64(Val);
  return v.ok() ? *v : 0;
}

std::string ConditionObj::ValAsString() const {
  return Val.IsPlainString() ? Val.string_value() : std::string();
}

std::shared_ptr<const RE2> ConditionObj::Regex(const std::string& pattern) const {
  std::scoped_lock lock(regex_.mu);
  if (regex_.re == nullptr || regex_.pattern != pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    regex_.re = std::make_shared<const RE2>(pattern, options);
    regex_.pattern = pattern;
  }
  return regex_.re;
}

ConditionObj& ConditionObj::WithAutoTimeDetection() {
  DetectTime(Val);
  DetectTime(Val2);
  return *this;
}

std::shared_ptr<ConditionObj> CondFromValues(std::string field, Operator op,
                                             std::span<const util::Value> vals) {
  auto c = std::make_shared<ConditionObj>(std::move(field), std::move(op));
  if (!vals.empty()) c->Val = vals[0];
  if (vals.size() > 1) c->Val2 = vals[1];
  return c;
}

void to_json(nlohmann::ordered_json& j, const ConditionObj& c) {
  // Built aside and stored when complete, so a value that cannot be encoded leaves `j` (which
  // may be under construction) untouched.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["fld"] = c.Field;
  out["op"] = c.Op;
  out["val"] = c.Val;
  if (!c.Val2.is_null()) out["val2"] = c.Val2;
  j = std::move(out);
}

void from_json(const nlohmann::ordered_json& j, ConditionObj& c) {
  if (!j.is_object()) {
    throw nlohmann::ordered_json::type_error::create(
        302, "a condition must be a JSON object, not " + std::string(j.type_name()), &j);
  }
  c = ConditionObj();
  if (auto it = j.find("fld"); it != j.end() && !it->is_null()) it->get_to(c.Field);
  if (auto it = j.find("op"); it != j.end() && !it->is_null()) it->get_to(c.Op);
  if (auto it = j.find("val"); it != j.end()) it->get_to(c.Val);
  if (auto it = j.find("val2"); it != j.end()) it->get_to(c.Val2);
}

void to_json(nlohmann::ordered_json& j, const std::shared_ptr<ConditionObj>& c) {
  if (c == nullptr) {
    j = nullptr;
  } else {
    to_json(j, *c);
  }
}

void from_json(const nlohmann::ordered_json& j, std::shared_ptr<ConditionObj>& c) {
  if (j.is_null()) {
    c = nullptr;
    return;
  }
  auto obj = std::make_shared<ConditionObj>();
  from_json(j, *obj);
  c = std::move(obj);
}

void to_json(nlohmann::ordered_json& j, const std::shared_ptr<Condition>& c) {
  if (c == nullptr) {
    j = nullptr;
    return;
  }
  // Written through the interface, so any implementation has the same JSON form.
  to_json(j, ConditionObj(c->GetField(), c->GetOp(), c->ValAsInterface(), c->SubValAsInterface()));
}

void from_json(const nlohmann::ordered_json& j, std::shared_ptr<Condition>& c) {
  std::shared_ptr<ConditionObj> obj;
  from_json(j, obj);
  c = std::move(obj);
}

util::Result<std::string> ConditionsToJSON(std::span<const std::shared_ptr<Condition>> conds) {
  return util::EncodeJSON(std::vector<std::shared_ptr<Condition>>(conds.begin(), conds.end()));
}

util::Result<std::vector<std::shared_ptr<Condition>>> ConditionsFromJSON(std::string_view json,
                                                                         bool detectTimes) {
  std::vector<std::shared_ptr<ConditionObj>> objs;
  if (util::Error err = util::DecodeJSON(json, objs)) return err;
  std::vector<std::shared_ptr<Condition>> out;
  out.reserve(objs.size());
  for (std::shared_ptr<ConditionObj>& c : objs) {
    if (c != nullptr && detectTimes) c->WithAutoTimeDetection();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quarndb::cond
