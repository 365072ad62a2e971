#include <re2/re2.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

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

// Integers compare exactly, not as doubles (which hold every integer only up to 2^53), when
// both sides are integers: the operand of a C++ integer kind (also behind one reference) and a
// field whose JSON number is written as a decimal integer. Any other pair compares as doubles.
using CondExactInt = __int128;

std::optional<CondExactInt> OperandInt(const Value& v) {
  const Value* t = v.kind() == Value::Kind::kReference ? v.ref() : &v;
  if (t == nullptr) return std::nullopt;
  if (Value::IsSignedKind(t->kind())) return t->int_value();
  if (Value::IsUnsignedKind(t->kind())) return t->uint_value();
  return std::nullopt;
}

std::optional<CondExactInt> FieldExactInt(const PathResult& r) {
  if (r.kind != JSONKind::kNumber) return std::nullopt;
  std::string_view s = r.raw;
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty() || s.size() > 38) return std::nullopt;  // 38 digits always fit in 127 bits
  CondExactInt v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return neg ? -v : v;
}

// The field's number against one operand, three-way (2: unordered, for NaN).
int CompareField(const PathResult& f, std::optional<CondExactInt> exact, double operand) {
  if (exact) {
    if (std::optional<CondExactInt> fi = FieldExactInt(f)) {
      return *fi < *exact ? -1 : *fi > *exact ? 1 : 0;
    }
  }
  return CompareNumbers(f.kind == JSONKind::kNumber ? f.num : 0, operand);
}

bool MatchNumber(const ConditionObj& c, const PathResult& r) {
  util::Result<double> val = util::AsFloat64(c.Val);
  if (!val.ok()) return false;
  const std::optional<CondExactInt> exact = OperandInt(c.Val);
  double upper = 0;
  std::optional<CondExactInt> exactUpper = 0;
  if (!c.Val2.is_null()) {
    util::Result<double> v2 = util::AsFloat64(c.Val2);
    if (!v2.ok()) return false;
    upper = *v2;
    exactUpper = OperandInt(c.Val2);
  }
  const std::string_view op = c.Op;
  if (op == kOpEq) {
    if (IsArray(r) &&
        AnyElement(r.raw, [&](const PathResult& e) { return CompareField(e, exact, *val) == 0; })) {
      return true;
    }
    return CompareField(r, exact, *val) == 0;
  }
  const int cmp = CompareField(r, exact, *val);
  if (op == kOpNeq) return cmp != 0;
  if (op == kOpBetween) {
    const int cmpUpper = CompareField(r, exactUpper, upper);
    return (cmp == 0 || cmp == 1) && (cmpUpper == 0 || cmpUpper == -1);
  }
  return Ordered(op, cmp);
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
