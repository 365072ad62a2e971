#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "quarndb/atomicapply.h"
#include "quarndb/workingdoc.h"
#include "util/internal/jsontokens.h"
#include "util/jsonplace.h"
#include "util/numfmt.h"
#include <quarndb/atomicrule.h>
#include <quarndb/errors.h>
#include <quarndb/util/encdec.h>
#include <quarndb/util/json.h>
#include <quarndb/util/reflection.h>
#include <quarndb/util/time.h>

namespace quarndb {
namespace {

using util::Value;
using Kind = util::Value::Kind;

// The JSON text ModSet writes for `v`.
util::Result<std::string> ValueJSON(const Value& v) {
  if (v.IsTime()) return util::JSONQuote(v.time_value().FormatRFC3339());
  const Kind k = v.kind();
  if (k == Kind::kNull) return std::string("null");
  if (k == Kind::kBool) return std::string(v.bool_value() ? "true" : "false");
  if (k == Kind::kString || k == Kind::kBytes) return util::JSONQuote(v.string_value());
  if (Value::IsSignedKind(k)) return std::to_string(v.int_value());
  if (Value::IsUnsignedKind(k)) return std::to_string(v.uint_value());
  if (Value::IsFloatKind(k)) return util::FormatFloatPlain(v.float_value());
  return util::EncodeJSON(v);
}

bool IsDecimalInteger(std::string_view s) {
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The integer value of the number field `fld`: its number with the fraction dropped; beyond
// 2^53 - 1 its raw text when that is a decimal integer; saturated at the ends of the int64
// range.
int64_t FieldInt(const util::PathResult& fld) {
  constexpr double kMaxSafe = 9007199254740991.0;  // 2^53 - 1
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (std::fabs(fld.num) <= kMaxSafe) return static_cast<int64_t>(std::trunc(fld.num));
  const std::string_view raw = fld.raw;
  if (IsDecimalInteger(raw)) {
    int64_t v = 0;
    const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (res.ec == std::errc()) return v;
    return raw[0] == '-' ? kMin : kMax;
  }
  if (fld.num >= kTwo63) return kMax;
  if (fld.num < -kTwo63) return kMin;
  return static_cast<int64_t>(std::trunc(fld.num));
}

util::Error ConversionError(const Value& v, const char* to, const util::Error& cause) {
  return util::Error::New("value [" + v.ToString() + "] could not be converted to " + to + ": [" +
                          cause.message() + "]");
}

// What the ModAdd rule `r` writes at its field, given the value found there (`fld`): the JSON
// text of the sum, nullopt when the rule changes nothing, or the error Apply gives.
util::Result<std::optional<std::string>> AddedValue(const atomicRule& r,
                                                    const util::PathResult& fld) {
  const Value& val = r.Val;
  if (!fld.Exists()) return util::Error::New("field [" + r.Field + "] not found in JSON");

  if (fld.kind != util::JSONKind::kNumber) {
    // A point in time plus a duration in nanoseconds.
    util::Result<int64_t> d = util::AsInt64(val);
    if (!d.ok()) return ConversionError(val, "time.Duration", d.error());
    util::Result<util::Time> t = util::Time::ParseRFC3339(fld.str);
    if (!t.ok()) {
      return util::Error::New("field's original value [" + fld.str +
                              "] could not be converted to time.Time: [" + t.error().message() +
                              "]");
    }
    return std::optional<std::string>(util::JSONQuote(t->Add(*d).FormatRFC3339()));
  }

  // Only the plain numeric types add; named types such as durations do not.
  if (val.is_named()) return std::optional<std::string>();
  if (Value::IsSignedKind(val.kind())) {
    util::Result<int64_t> add = util::AsInt64(val);
    if (!add.ok()) return ConversionError(val, "int64", add.error());
    const uint64_t sum = static_cast<uint64_t>(FieldInt(fld)) + static_cast<uint64_t>(*add);
    return std::optional<std::string>(std::to_string(static_cast<int64_t>(sum)));
  }
  if (Value::IsFloatKind(val.kind())) {
    util::Result<double> add = util::AsFloat64(val);
    if (!add.ok()) return ConversionError(val, "float64", add.error());
    return std::optional<std::string>(util::FormatFloatPlain(fld.num + *add));
  }
  return std::optional<std::string>();
}

}  // namespace

namespace {

// atomicRule::Apply; `known_valid`: `raw` is known to be valid JSON, so finding the place of
// the field needs no check of the whole text.
util::Result<std::string> ApplyRule(const atomicRule& rule, std::string_view raw,
                                    bool known_valid) {
  if (rule.Op != atom::ModSet && rule.Op != atom::ModAdd) return std::string(raw);
  // One walk finds the field (and checks the document unless it is known valid); the new value
  // is written at the same place. Without a place the text is not valid JSON, and JSONSet's
  // error says so.
  const std::optional<util::JSONPlace> place =
      known_valid ? util::internal::JSONFindPlaceKnownValid(raw, rule.Field)
                  : util::JSONFindPlace(raw, rule.Field);
  std::string value;
  if (rule.Op == atom::ModSet) {
    util::Result<std::string> set = ValueJSON(rule.Val);
    if (!set.ok()) return set.error();
    value = std::move(*set);
  } else {
    const util::PathResult field =
        place ? util::JSONPlaceResult(raw, *place) : util::JSONGet(raw, rule.Field);
    util::Result<std::optional<std::string>> sum = AddedValue(rule, field);
    if (!sum.ok()) return sum.error();
    if (!sum->has_value()) return std::string(raw);
    value = std::move(**sum);
  }
  if (!place) return util::JSONSet(raw, rule.Field, value);
  return util::JSONSetAt(raw, rule.Field, *place, value);
}

util::Result<std::string> ApplyRules(std::string_view raw,
                                     std::span<const std::shared_ptr<atomicRule>> rules,
                                     const std::function<util::Error()>& check, bool known_valid) {
  if (rules.size() == 1) {
    // One rule reads and writes the text once; a working copy would only add passes over it.
    if (check) {
      if (util::Error err = check()) return err;
    }
    return ApplyRule(*rules[0], raw, known_valid);
  }
  util::Result<WorkingDoc> doc = WorkingDoc::Open(raw);
  if (!doc.ok()) {
    // Text that is not JSON: every rule that changes something fails on it, as Apply says.
    std::string text(raw);
    for (const std::shared_ptr<atomicRule>& rule : rules) {
      if (check) {
        if (util::Error err = check()) return err;
      }
      util::Result<std::string> next = rule->Apply(text);
      if (!next.ok()) return next.error();
      text = std::move(*next);
    }
    return text;
  }
  bool changed = false;
  for (const std::shared_ptr<atomicRule>& rule : rules) {
    if (check) {
      if (util::Error err = check()) return err;
    }
    if (rule->Op == atom::ModSet) {
      util::Result<std::string> value = ValueJSON(rule->Val);
      if (!value.ok()) return value.error();
      if (util::Error err = doc->Set(rule->Field, *value)) return err;
      changed = true;
    } else if (rule->Op == atom::ModAdd) {
      util::Result<std::optional<std::string>> value = AddedValue(*rule, doc->Get(rule->Field));
      if (!value.ok()) return value.error();
      if (!value->has_value()) continue;
      if (util::Error err = doc->Set(rule->Field, **value)) return err;
      changed = true;
    }
  }
  return changed ? doc->Text() : std::string(raw);
}

}  // namespace

util::Result<std::string> atomicRule::Apply(std::string_view raw) const {
  return ApplyRule(*this, raw, false);
}

util::Result<std::string> ApplyAtomicRules(std::string_view raw,
                                           std::span<const std::shared_ptr<atomicRule>> rules,
                                           const std::function<util::Error()>& check) {
  return ApplyRules(raw, rules, check, false);
}

util::Result<std::string> ApplyAtomicRulesToValid(
    std::string_view raw, std::span<const std::shared_ptr<atomicRule>> rules,
    const std::function<util::Error()>& check) {
  return ApplyRules(raw, rules, check, true);
}

atomicRule& atomicRule::WithAutoTimeDetection() {
  if (Val.IsPlainString()) {
    util::Result<util::Time> t = util::Time::ParseRFC3339(Val.string_value());
    if (t.ok()) Val = Value(*t);
  }
  return *this;
}

std::shared_ptr<atomicRule> NewAtomicRule(std::string field, atom::Modifier op, util::Value val) {
  return std::make_shared<atomicRule>(std::move(field), op, std::move(val));
}

util::Result<std::string> AtomicRulesToJSON(std::span<const std::shared_ptr<AtomicRule>> rules) {
  if (rules.empty()) return std::string("[]");
  return util::EncodeJSON(std::vector<std::shared_ptr<AtomicRule>>(rules.begin(), rules.end()));
}

util::Result<std::vector<std::shared_ptr<atomicRule>>> AtomicRulesFromJSON(std::string_view json,
                                                                           bool detectTimes) {
  // Checked first: the scanner bounds the nesting depth before anything recursive sees the text.
  if (util::Error err = util::JSONValidate(json)) return err;
  std::vector<nlohmann::ordered_json> items;
  if (util::Error err = util::DecodeJSON(json, items)) return err;
  std::vector<std::shared_ptr<atomicRule>> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].is_null()) return NewErr("atomic rule %zu is null", i);
    auto rule = std::make_shared<atomicRule>();
    try {
      from_json(items[i], *rule);
    } catch (const std::exception& e) {
      return util::Error::New(e.what());
    }
    if (detectTimes) rule->WithAutoTimeDetection();
    out.push_back(std::move(rule));
  }
  return out;
}

}  // namespace quarndb
