/*
 * Works directly on JSON text, without building a tree of values. The scanner, led by
 * ScanJSONValue, takes an index into the text and returns the index just past what it checked, or
 * kScanFailed with a ScanFail that ScanFailMessage turns into words. The path readers and JSONSet
 * split a path with PathWalker and let Descend find one segment at a time, passing the values
 * before it with the scanner. UnescapeJSONString, NestingDepth and the loops of JSONCompact and
 * JSONIndent check nothing themselves, so their text must have passed the scanner first. No state
 * outlives a call.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/internal/jsonscan.h"
#include "util/numfmt.h"
#include <quarndb/util/json.h>
#include <quarndb/util/strings.h>

namespace quarndb::util {
namespace internal {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns kScanFailed so that a scanner can record the fault and leave in one statement.
size_t Fail(ScanFail* fail, size_t offset, const char* what) {
  fail->offset = offset;
  fail->what = what;
  return kScanFailed;
}

// Checks the number that starts at s[i]: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
size_t ScanNumber(std::string_view s, size_t i, ScanFail* fail) {
  const size_t n = s.size();
  // The bounds test is part of the digit test, so the digit loops below stop at the end of the
  // text without a test of their own.
  const auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  const auto need_digit = [&](size_t k) {
    // Tells a text that was cut short from one with a wrong byte: "1." fails at offset 2 as an
    // unexpected end, "1.x" at offset 2 as an unexpected character.
    return k < n ? Fail(fail, k, "unexpected character") : Fail(fail, k, "unexpected end of input");
  };
  if (s[i] == '-') ++i;
  if (!digit(i)) return need_digit(i);
  // A leading zero stands alone. For "01" the scan returns the index of the '1' without failing,
  // and it is the caller that must refuse what follows the number.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return need_digit(i);
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return need_digit(i);
    while (digit(i)) ++i;
  }
  return i;
}

// Whether the checked number `num` is within the range of a double (a number too small for one
// reads as zero and fits). Only an exponent or more than 308 digits can leave the range.
bool FitsDouble(std::string_view num) {
  // Without an exponent, 308 characters hold at most 308 digits, a value below 1e308, and the
  // largest double is about 1.8e308. The conversion is therefore needed only for the rare rest:
  // 1e400 becomes infinity and is refused, 1e-400 becomes zero and passes.
  if (num.size() <= 308 && num.find_first_of("eE") == std::string_view::npos) return true;
  // strtod needs a terminating NUL, which a view into a larger text does not have.
  const std::string copy(num);
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

// Fails at the first byte that differs: "trux" at its fourth byte, "tru" at the end of the text.
// What follows the word is not looked at, so "truex" passes here and the 'x' is left to the
// caller.
size_t ScanLiteral(std::string_view s, size_t i, std::string_view word, ScanFail* fail) {
  for (size_t k = 0; k < word.size(); ++k) {
    if (i + k >= s.size()) return Fail(fail, i + k, "unexpected end of input");
    if (s[i + k] != word[k]) return Fail(fail, i + k, "unexpected character");
  }
  return i + word.size();
}

// Reads the four hex digits at s[i..i+4) (already checked).
char32_t Hex4(std::string_view s, size_t i) {
  char32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<char32_t>(HexValue(s[i + k]));
  return v;
}

}  // namespace

size_t ScanJSONString(std::string_view s, size_t i, ScanFail* fail, bool* escaped,
                      bool paired_surrogates) {
  const size_t n = s.size();
  ++i;  // the opening quote
  for (;;) {
    // Fast path over plain ASCII.
    while (i < n) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      // These are the bytes that need a decision: a control character, the closing quote, an
      // escape, or the start of a sequence beyond ASCII. The same byte is read again below to tell
      // them apart.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++i;
    }
    if (i >= n) return Fail(fail, n, "unexpected end of input");
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return Fail(fail, i, "control character in string");
    if (c == '\\') {
      if (escaped) *escaped = true;
      if (i + 1 >= n) return Fail(fail, n, "unexpected end of input");
      const char e = s[i + 1];
      if (e == 'u') {
        // The end is tested before each digit, so a text cut inside the escape fails as an
        // unexpected end and never reads past it.
        for (size_t k = i + 2; k < i + 6; ++k) {
          if (k >= n) return Fail(fail, n, "unexpected end of input");
          if (HexValue(s[k]) < 0) return Fail(fail, k, "invalid escape in string");
        }
        if (paired_surrogates) {
          const char32_t r = Hex4(s, i + 2);
          // A low half met here has no high half before it, because a proper pair is consumed
          // whole below.
          if (r >= 0xDC00 && r <= 0xDFFF) return Fail(fail, i, "lone surrogate escape in string");
          if (r >= 0xD800 && r <= 0xDBFF) {
            // The low half must follow at once.
            bool low = i + 12 <= n && s[i + 6] == '\\' && s[i + 7] == 'u';
            // The length test in `low` comes first and covers all twelve bytes of the pair. Hex4
            // runs only while `low` holds, so it never meets a byte that is no hex digit.
            for (size_t k = i + 8; low && k < i + 12; ++k) low = HexValue(s[k]) >= 0;
            if (!low || Hex4(s, i + 8) < 0xDC00 || Hex4(s, i + 8) > 0xDFFF) {
              return Fail(fail, i, "lone surrogate escape in string");
            }
            i += 6;
          }
        }
        i += 6;
      } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
        i += 2;
      } else {
        return Fail(fail, i + 1, "invalid escape in string");
      }
      continue;
    }
    size_t width = 0;
    // A U+FFFD written properly in the text is three bytes wide and is accepted. Only the error
    // rune with a width of 1 marks a broken sequence.
    if (DecodeRune(s, i, &width) == kRuneError && width == 1) {
      return Fail(fail, i, "invalid UTF-8 in string");
    }
    i += width;
  }
}

namespace {

// The member names of the objects open during a scan, kept only when duplicates are refused.
class MemberNames {
 public:
  // The names of all open objects share one stack. An inner object is closed, and its names
  // dropped, before its parent gets another name, so the names from the last start to the end of
  // names_ are those of the innermost object.
  void Open() { starts_.push_back(names_.size()); }

  // Records the checked name `quoted` (quotes included) found at `offset`.
  void Add(std::string_view quoted, bool escaped, size_t offset) {
    Name& n = names_.emplace_back();
    n.offset = offset;
    if (escaped) {
      UnescapeJSONString(quoted, n.text);
    } else {
      n.text.assign(quoted.substr(1, quoted.size() - 2));
    }
  }

  // Closes the innermost object. Returns false, with `*offset` at the later of two names, when
  // it holds a name twice.
  bool Close(size_t* offset) {
    const size_t begin = starts_.back();
    starts_.pop_back();
    const size_t count = names_.size() - begin;
    bool unique = true;
    if (count > 1) {
      order_.clear();
      for (size_t k = begin; k < names_.size(); ++k) order_.push_back(k);
      // Sorts indices, not the names themselves, and breaks ties by index so that equal names stay
      // in text order. In {"a":1,"b":2,"a":3} the order is 0, 2, 1: the neighbours 0 and 2 are
      // equal, and the offset reported is 13, that of the second "a".
      std::sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
        const int c = names_[a].text.compare(names_[b].text);
        return c != 0 ? c < 0 : a < b;
      });
      for (size_t k = 1; k < order_.size() && unique; ++k) {
        if (names_[order_[k]].text == names_[order_[k - 1]].text) {
          unique = false;
          *offset = names_[order_[k]].offset;
        }
      }
    }
    // Done for a duplicate too, so the stack fits the parent object again in either case.
    names_.resize(begin);
    return unique;
  }

 private:
  struct Name {
    std::string text;
    size_t offset = 0;
  };
  std::vector<Name> names_;     // of every open object, innermost last
  std::vector<size_t> starts_;  // where each open object's names begin in names_
  std::vector<size_t> order_;   // scratch for Close
};

// Reads a member name at s[i] and the ':' after it; returns where the member's value starts
// (white space skipped), or kScanFailed. Records the name in `names` when given.
size_t ScanMemberKey(std::string_view s, size_t i, ScanFail* fail, MemberNames* names,
                     const JSONCheck& check) {
  const size_t n = s.size();
  if (i >= n) return Fail(fail, n, "unexpected end of input");
  if (s[i] != '"') return Fail(fail, i, "unexpected character");
  const size_t start = i;
  bool escaped = false;
  i = ScanJSONString(s, i, fail, &escaped, check.paired_surrogates);
  if (i == kScanFailed) return i;
  // The name is recorded at its opening quote, which is the offset a duplicate is later reported
  // at.
  if (names != nullptr) names->Add(s.substr(start, i - start), escaped, start);
  i = SkipJSONSpace(s, i);
  if (i >= n) return Fail(fail, n, "unexpected end of input");
  if (s[i] != ':') return Fail(fail, i, "unexpected character");
  return SkipJSONSpace(s, i + 1);
}

}  // namespace

size_t ScanJSONValue(std::string_view s, size_t i, ScanFail* fail, const JSONCheck& check) {
  const size_t n = s.size();
  // A negative limit counts as 0, which lets only scalars through, and one above kMaxJSONDepth is
  // lowered to it.
  const size_t max_depth = static_cast<size_t>(std::clamp(check.max_depth, 0, kMaxJSONDepth));
  // Keeping the open containers here instead of recursing means that deep nesting costs one byte a
  // level and no call stack.
  std::string stack;  // one '{' or '[' per open container
  std::optional<MemberNames> names_store;
  if (check.unique_members) names_store.emplace();
  MemberNames* const names = names_store ? &*names_store : nullptr;
  // Closes the innermost container; false when it is an object holding a name twice.
  const auto close = [&]() {
    const char top = stack.back();
    stack.pop_back();
    size_t offset = 0;
    // Objects alone have an entry in `names`, so Close is called for '{' only, matching the Open
    // made when the object was pushed.
    if (top == '{' && names != nullptr && !names->Close(&offset)) {
      Fail(fail, offset, "duplicate member name");
      return false;
    }
    return true;
  };
  for (;;) {
    // A value is expected at s[i].
    if (i >= n) return Fail(fail, n, "unexpected end of input");
    // Becomes false when a container is opened and not closed at once: i then stands where its
    // first value must start, and the loop goes round to read it.
    bool have_value = true;
    switch (s[i]) {
      case '{':
      case '[': {
        // Tested before the push, so a limit of 1 takes [1] and refuses [[1]] at offset 1, the
        // inner bracket.
        if (stack.size() >= max_depth) return Fail(fail, i, "nesting too deep");
        const char open = s[i];
        stack.push_back(open);
        if (open == '{' && names != nullptr) names->Open();
        i = SkipJSONSpace(s, i + 1);
        // An empty container is complete at once and is handled as a value that ended. This is the
        // only place where a closing bracket may follow an opening one, so "[,]" fails at the
        // comma.
        if (i < n && s[i] == (open == '{' ? '}' : ']')) {
          if (!close()) return kScanFailed;
          ++i;
        } else if (open == '{') {
          i = ScanMemberKey(s, i, fail, names, check);  // the first key
          if (i == kScanFailed) return i;
          have_value = false;
        } else {
          have_value = false;
        }
        break;
      }
      case '"':
        i = ScanJSONString(s, i, fail, nullptr, check.paired_surrogates);
        break;
      case 't':
        i = ScanLiteral(s, i, "true", fail);
        break;
      case 'f':
        i = ScanLiteral(s, i, "false", fail);
        break;
      case 'n':
        i = ScanLiteral(s, i, "null", fail);
        break;
      default:
        if (s[i] == '-' || (s[i] >= '0' && s[i] <= '9')) {
          const size_t start = i;
          i = ScanNumber(s, i, fail);
          // The scan's failure must be ruled out first, as i is then no position to cut the number
          // at. The range is checked only on request, and the fault is reported at the number's
          // start.
          if (i != kScanFailed && check.finite_numbers && !FitsDouble(s.substr(start, i - start))) {
            return Fail(fail, start, "number out of range");
          }
        } else {
          return Fail(fail, i, "unexpected character");
        }
    }
    if (i == kScanFailed) return i;
    if (!have_value) continue;  // a container was opened: its first value comes next
    // A value ended at i: close containers or move to the next element.
    for (;;) {
      // The outermost value is complete. What follows it is not examined, which lets Descend step
      // over single values inside a larger text; JSONValidate checks the rest itself.
      if (stack.empty()) return i;
      i = SkipJSONSpace(s, i);
      if (i >= n) return Fail(fail, n, "unexpected end of input");
      const char top = stack.back();
      if (s[i] == (top == '{' ? '}' : ']')) {
        if (!close()) return kScanFailed;
        ++i;
        // The container just closed is itself a value that ended, so its parent is looked at next.
        // For "[[1]]" this runs twice before the stack is empty.
        continue;
      }
      if (s[i] != ',') return Fail(fail, i, "unexpected character");
      // After a comma a value or a member must follow. For an array the outer loop demands it, so
      // "[1,]" fails at the bracket.
      i = SkipJSONSpace(s, i + 1);
      if (top == '{') {
        i = ScanMemberKey(s, i, fail, names, check);
        if (i == kScanFailed) return i;
      }
      break;
    }
  }
}

// Appends to `out` without clearing it, so a caller that wants only this text must pass an empty
// string. The escapes are read without bounds tests, which holds only for a string that passed
// ScanJSONString.
void UnescapeJSONString(std::string_view quoted, std::string& out) {
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  size_t i = 0;
  while (i < s.size()) {
    const size_t bs = s.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, bs - i));
    // A checked string never ends in a lone backslash, so this byte exists.
    const char e = s[bs + 1];
    i = bs + 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t r = Hex4(s, i);
        i += 4;
        if (r >= 0xD800 && r <= 0xDBFF) {
          // A high surrogate takes the low surrogate escape that follows, if there is one.
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            const char32_t lo = Hex4(s, i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              // Only the high half is replaced. The escape after it is not consumed and is decoded
              // by itself on the next round.
              r = kRuneError;
            }
          } else {
            r = kRuneError;
          }
        } else if (r >= 0xDC00 && r <= 0xDFFF) {
          r = kRuneError;
        }
        AppendRune(out, r);
        break;
      }
      default:  // '"', '\\', '/'
        out += e;
    }
  }
}

std::string ScanFailMessage(std::string_view s, const ScanFail& fail) {
  std::string msg = "invalid JSON: ";
  msg += fail.what;
  // The offending byte is shown only for this fault, and only when the offset lies in the text.
  // Bytes outside printable ASCII appear in hex, for example 0xc3, so that the message stays
  // readable.
  if (std::strcmp(fail.what, "unexpected character") == 0 && fail.offset < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[fail.offset]);
    if (c >= 0x20 && c < 0x7F) {
      msg += " '";
      msg += static_cast<char>(c);
      msg += "'";
    } else {
      static const char kHex[] = "0123456789abcdef";
      msg += " 0x";
      msg += kHex[c >> 4];
      msg += kHex[c & 15];
    }
  }
  msg += " at offset ";
  msg += std::to_string(fail.offset);
  return msg;
}

}  // namespace internal

namespace {

using internal::kScanFailed;
using internal::ScanFail;
using internal::ScanJSONString;
using internal::ScanJSONValue;
using internal::SkipJSONSpace;

// Walks the segments of a path. A backslash takes the next character literally.
class PathWalker {
 public:
  explicit PathWalker(std::string_view path) : path_(path) {}

  bool done() const { return done_; }

  // The next segment; valid until the next call.
  std::string_view Next() {
    size_t i = pos_;
    bool escaped = false;
    while (i < path_.size() && path_[i] != '.') {
      // Steps over the escaped character so that a dot there does not end the segment: "a\.b" is
      // the single segment "a.b". A backslash at the very end has nothing to escape and stands for
      // itself.
      if (path_[i] == '\\' && i + 1 < path_.size()) {
        escaped = true;
        ++i;
      }
      ++i;
    }
    std::string_view seg = path_.substr(pos_, i - pos_);
    if (i >= path_.size()) {
      done_ = true;
    } else {
      pos_ = i + 1;
    }
    // Without escapes the segment is a view of the path itself; only an escaped one is rebuilt in
    // buf_, which the next such call overwrites.
    if (!escaped) return seg;
    buf_.clear();
    for (size_t k = 0; k < seg.size(); ++k) {
      if (seg[k] == '\\' && k + 1 < seg.size()) ++k;
      buf_ += seg[k];
    }
    return buf_;
  }

 private:
  std::string_view path_;
  size_t pos_ = 0;
  bool done_ = false;
  std::string buf_;
};

// The element index a segment names, or -1 when it is not a plain decimal number.
long long ParseIndex(std::string_view seg) {
  // Eighteen digits stay below 10^18 and cannot overflow a long long. Longer segments are refused
  // even when their value would fit. Leading zeros are accepted, so "007" names element 7.
  if (seg.empty() || seg.size() > 18) return -1;
  long long v = 0;
  for (char c : seg) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Whether the checked string `quoted` (quotes included) holds the text `name`.
bool KeyEquals(std::string_view quoted, bool escaped, std::string_view name, std::string& scratch) {
  if (!escaped) return quoted.substr(1, quoted.size() - 2) == name;
  scratch.clear();
  internal::UnescapeJSONString(quoted, scratch);
  return scratch == name;
}

// Where a descent stopped, for the writer.
struct Step {
  enum Outcome { kFound, kMissingMember, kMissingElement, kScalar, kBadIndex, kMalformed };
  // Starts as malformed, so that a descent that gives up early needs only to return the step as it
  // is.
  Outcome outcome = kMalformed;
  size_t begin = 0;      // kFound: start of the value
  size_t insert_at = 0;  // kMissing*: where a new member or element goes
  bool empty = false;    // kMissing*: the container has no members or elements yet
  size_t length = 0;     // kMissingElement: the array's length
};

// Looks in the value starting at s[i] for the member or element named `seg`.
Step Descend(std::string_view s, size_t i, std::string_view seg, std::string& scratch) {
  Step step;
  const size_t n = s.size();
  ScanFail fail;
  if (i >= n) return step;
  if (s[i] == '{') {
    // Where a new member would go: just after the last value, or after the opening brace when
    // there is none. For {"a":1 } that is offset 6, before the space.
    size_t last_end = i + 1;
    i = SkipJSONSpace(s, i + 1);
    bool first = true;
    for (;;) {
      if (i >= n) return step;
      if (s[i] == '}') {
        step.outcome = Step::kMissingMember;
        step.insert_at = last_end;
        step.empty = first;
        return step;
      }
      if (!first) {
        if (s[i] != ',') return step;
        i = SkipJSONSpace(s, i + 1);
        if (i >= n) return step;
      }
      if (s[i] != '"') return step;
      bool escaped = false;
      const size_t key_end = ScanJSONString(s, i, &fail, &escaped);
      if (key_end == kScanFailed) return step;
      const std::string_view key = s.substr(i, key_end - i);
      i = SkipJSONSpace(s, key_end);
      if (i >= n || s[i] != ':') return step;
      i = SkipJSONSpace(s, i + 1);
      // The first member of that name wins, and nothing after it is read. Its value is not checked
      // here and may even be absent, with `begin` at the end of the text; the next descent or scan
      // then fails there.
      if (KeyEquals(key, escaped, seg, scratch)) {
        step.outcome = Step::kFound;
        step.begin = i;
        return step;
      }
      i = ScanJSONValue(s, i, &fail);
      if (i == kScanFailed) return step;
      last_end = i;
      i = SkipJSONSpace(s, i);
      first = false;
    }
  }
  if (s[i] == '[') {
    // In an array the segment must be a plain index, while in an object "0" is an ordinary member
    // name.
    const long long want = ParseIndex(seg);
    if (want < 0) {
      step.outcome = Step::kBadIndex;
      return step;
    }
    size_t last_end = i + 1;
    i = SkipJSONSpace(s, i + 1);
    long long index = 0;
    for (;;) {
      if (i >= n) return step;
      if (s[i] == ']') {
        step.outcome = Step::kMissingElement;
        step.insert_at = last_end;
        // The count of elements passed doubles as the array's length, since the closing bracket
        // was reached before the wanted index.
        step.empty = index == 0;
        step.length = static_cast<size_t>(index);
        return step;
      }
      if (index > 0) {
        if (s[i] != ',') return step;
        i = SkipJSONSpace(s, i + 1);
        if (i >= n) return step;
      }
      if (index == want) {
        step.outcome = Step::kFound;
        step.begin = i;
        return step;
      }
      i = ScanJSONValue(s, i, &fail);
      if (i == kScanFailed) return step;
      last_end = i;
      i = SkipJSONSpace(s, i);
      ++index;
    }
  }
  step.outcome = Step::kScalar;
  return step;
}

double ParseNumber(std::string_view raw) {
  double v = 0;
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // from_chars leaves `v` unset for a result out of range, so only a successful one is used.
  if (res.ec == std::errc()) return v;
  // Out of range: let strtod pick infinity or zero with the right sign.
  const std::string copy(raw);
  return std::strtod(copy.c_str(), nullptr);
}

// The deepest nesting of objects and arrays in `json`, a text already checked: 0 for a
// scalar, 1 for [1], 2 for {"a":[]}.
size_t NestingDepth(std::string_view json) {
  size_t depth = 0;
  size_t max = 0;
  for (size_t i = 0; i < json.size(); ++i) {
    switch (json[i]) {
      case '"': {
        ScanFail fail;
        // Strings are passed whole, so brackets inside them do not count: {"a":"[["} has depth 1.
        // The index is left on the closing quote because the loop steps once more.
        i = ScanJSONString(json, i, &fail) - 1;
        break;
      }
      case '{':
      case '[':
        max = std::max(max, ++depth);
        break;
      case '}':
      case ']':
        --depth;
        break;
      default:
        break;
    }
  }
  return max;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    // As in the scanner, a genuine U+FFFD in the text is wider than one byte and counts as valid.
    if (DecodeRune(s, i, &width) == kRuneError && width == 1) return false;
    i += width;
  }
  return true;
}

Error BadSegment(std::string_view path) {
  return Error::New("JSONSet: path " + JSONQuote(path) + " names a member that is not valid UTF-8");
}

}  // namespace

std::string PathResult::String() const {
  switch (kind) {
    case JSONKind::kNull:
      return "";
    case JSONKind::kFalse:
      return "false";
    case JSONKind::kTrue:
      return "true";
    case JSONKind::kString:
      return str;
    case JSONKind::kJSON:
      return raw;
    case JSONKind::kNumber: {
      // An integer is returned as it was written, since its digits may be more than a double can
      // hold, as in 12345678901234567890. A fraction or an exponent ends the digit test and the
      // parsed number is formatted instead.
      size_t k = !raw.empty() && raw[0] == '-' ? 1 : 0;
      bool digits = k < raw.size();
      for (; k < raw.size() && digits; ++k) digits = raw[k] >= '0' && raw[k] <= '9';
      return digits ? raw : FormatFloatPlain(num);
    }
  }
  return "";
}

std::optional<JSONSpan> JSONLocate(std::string_view json, std::string_view path) {
  size_t i = SkipJSONSpace(json, 0);
  PathWalker walker(path);
  std::string scratch;
  char parent = 0;
  while (!walker.done()) {
    // Remembers the opening byte of the container being entered; after the loop it is that of the
    // container around the value found, and tells which closing bracket may follow the value.
    if (i < json.size()) parent = json[i];
    const Step step = Descend(json, i, walker.Next(), scratch);
    if (step.outcome != Step::kFound) return std::nullopt;
    i = step.begin;
  }
  ScanFail fail;
  // Only what is passed on the way, the value itself and the byte that follows it are checked.
  // Faults further on in the text go unnoticed; JSONValidate is the check for the whole.
  const size_t end = ScanJSONValue(json, i, &fail);
  if (end == kScanFailed) return std::nullopt;
  // The value must end where its container lets it: {"a":01} holds no number 0.
  const size_t next = SkipJSONSpace(json, end);
  // The scanner takes the 0 of {"a":01} as a complete number, and the '1' behind it is noticed
  // only here.
  if (parent != 0 &&
      (next >= json.size() || (json[next] != ',' && json[next] != (parent == '{' ? '}' : ']')))) {
    return std::nullopt;
  }
  return JSONSpan{i, end};
}

namespace {

// The result for the checked value `raw`.
void FillResult(std::string_view raw, PathResult& r) {
  r.raw.assign(raw);
  // The first byte decides the kind, which suffices because `raw` is a checked value, never empty
  // and without white space before it.
  switch (raw[0]) {
    case 'n':
      r.kind = JSONKind::kNull;
      break;
    case 't':
      r.kind = JSONKind::kTrue;
      break;
    case 'f':
      r.kind = JSONKind::kFalse;
      break;
    case '"':
      r.kind = JSONKind::kString;
      internal::UnescapeJSONString(raw, r.str);
      break;
    case '{':
    case '[':
      r.kind = JSONKind::kJSON;
      break;
    default:
      r.kind = JSONKind::kNumber;
      r.num = ParseNumber(raw);
  }
}

}  // namespace

PathResult JSONGet(std::string_view json, std::string_view path) {
  PathResult r;
  const std::optional<JSONSpan> span = JSONLocate(json, path);
  // A missing value and malformed text give the same default result.
  if (!span) return r;
  FillResult(json.substr(span->begin, span->end - span->begin), r);
  return r;
}

// Stops at the first element `visit` accepts. Elements are visited while the text is still being
// checked, so for [1,2,x] both numbers are visited before the fault makes the answer false. Text
// that is no array, or an empty one, also gives false.
bool JSONAnyElement(std::string_view array, const std::function<bool(const PathResult&)>& visit) {
  size_t i = SkipJSONSpace(array, 0);
  if (i >= array.size() || array[i] != '[') return false;
  i = SkipJSONSpace(array, i + 1);
  if (i < array.size() && array[i] == ']') return false;
  ScanFail fail;
  PathResult e;
  for (;;) {
    const size_t end = ScanJSONValue(array, i, &fail);
    if (end == kScanFailed) return false;
    // Like the path reader, an element counts only when its container goes on properly.
    const size_t next = SkipJSONSpace(array, end);
    if (next >= array.size() || (array[next] != ',' && array[next] != ']')) return false;
    // Starts each element from a fresh result, since FillResult appends to the string of the one
    // it is given: for ["a","b"] the second would otherwise read "ab".
    e = PathResult();
    FillResult(array.substr(i, end - i), e);
    if (visit(e)) return true;
    if (array[next] == ']') return false;
    i = SkipJSONSpace(array, next + 1);
  }
}

Result<std::string> JSONSet(std::string_view json, std::string_view path, std::string_view value) {
  // Both texts are checked in full before anything is built, so the descents below work on valid
  // JSON and the result differs from the document only at the path.
  if (Error err = JSONValidate(json))
    return Error::New("JSONSet: the document is " + err.message());
  if (Error err = JSONValidate(value)) {
    return Error::New("JSONSet: the new value is " + err.message());
  }
  const size_t value_depth = NestingDepth(value);
  const auto too_deep = [&] {
    return Error::New("JSONSet: writing at path " + JSONQuote(path) + " would nest deeper than " +
                      std::to_string(kMaxJSONDepth) + " levels");
  };
  size_t i = SkipJSONSpace(json, 0);
  size_t depth = 0;  // containers around position i
  PathWalker walker(path);
  std::string scratch;
  std::string seg;
  while (!walker.done()) {
    // The walker's view lasts only until its next call, so the segment is copied.
    seg.assign(walker.Next());
    const Step step = Descend(json, i, seg, scratch);
    switch (step.outcome) {
      case Step::kFound:
        i = step.begin;
        ++depth;
        continue;
      case Step::kMissingMember:
      case Step::kMissingElement: {
        // An array can grow only by one at its end: with [1,2] index 2 appends and index 3 is an
        // error, as there is nothing to fill the gap with.
        if (step.outcome == Step::kMissingElement &&
            static_cast<size_t>(ParseIndex(seg)) != step.length) {
          return Error::New("JSONSet: index " + seg + " of path " + JSONQuote(path) +
                            " lies past the end of an array of " + std::to_string(step.length) +
                            " elements");
        }
        // Build the new member or element; the remaining segments become nested objects. A
        // member name must be valid UTF-8: written with replacement characters it would no
        // longer be found at the same path.
        std::string insert = step.empty ? "" : ",";
        if (step.outcome == Step::kMissingMember) {
          if (!ValidUTF8(seg)) return BadSegment(path);
          JSONQuoteTo(insert, seg);
          insert += ':';
        }
        size_t closers = 0;
        // For {} with path a.b.c and value [1] the loop adds {"b": and {"c": after "a": and counts
        // two closers, so the document becomes {"a":{"b":{"c":[1]}}}. An index among these
        // segments becomes a member name, as no array is made here.
        while (!walker.done()) {
          const std::string_view inner = walker.Next();
          if (!ValidUTF8(inner)) return BadSegment(path);
          insert += '{';
          JSONQuoteTo(insert, inner);
          insert += ':';
          ++closers;
        }
        // Counts the containers around this one, this one, the new objects and the levels of the
        // value. In the example above that is 0 + 1 + 2 + 1 = 4. Without this test the result
        // could be a document that JSONValidate refuses.
        if (depth + 1 + closers + value_depth > static_cast<size_t>(kMaxJSONDepth)) {
          return too_deep();
        }
        insert.append(value);
        // The value goes in byte for byte, with any white space around it, before the closing
        // braces of the new objects.
        insert.append(closers, '}');
        std::string out;
        out.reserve(json.size() + insert.size());
        out.append(json.substr(0, step.insert_at));
        out += insert;
        out.append(json.substr(step.insert_at));
        return out;
      }
      case Step::kBadIndex:
        return Error::New("JSONSet: segment " + JSONQuote(seg) + " of path " + JSONQuote(path) +
                          " is not an array index");
      case Step::kScalar:
        return Error::New("JSONSet: segment " + JSONQuote(seg) + " of path " + JSONQuote(path) +
                          " meets a value that is neither an object nor an array");
      case Step::kMalformed:
        return Error::New("JSONSet: malformed JSON");  // not reached: json was checked
    }
  }
  // The path ended at an existing value, which is replaced. The new one may nest deeper than the
  // old, so the limit has to be tested here as well.
  if (depth + value_depth > static_cast<size_t>(kMaxJSONDepth)) return too_deep();
  ScanFail fail;
  // Scans the old value once more only to learn where it ends.
  const size_t end = ScanJSONValue(json, i, &fail);
  if (end == kScanFailed) return Error::New("JSONSet: malformed JSON");  // not reached
  std::string out;
  out.reserve(json.size() - (end - i) + value.size());
  out.append(json.substr(0, i));
  out.append(value);
  out.append(json.substr(end));
  return out;
}

Error JSONValidate(std::string_view json, const JSONCheck& check) {
  ScanFail fail;
  size_t i = SkipJSONSpace(json, 0);
  i = ScanJSONValue(json, i, &fail, check);
  if (i == kScanFailed) return Error::New(internal::ScanFailMessage(json, fail));
  i = SkipJSONSpace(json, i);
  // The scanner stops after one value, so anything but white space behind it is refused here: "1
  // 2" fails at offset 2, and "01" at offset 1.
  if (i != json.size()) {
    return Error::New("invalid JSON: text after the value at offset " + std::to_string(i));
  }
  return {};
}

bool JSONValid(std::string_view json) { return !JSONValidate(json); }

Result<std::string> JSONCompact(std::string_view json, const JSONCheck& check) {
  if (Error err = JSONValidate(json, check)) return err;
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    // White space outside strings can be dropped because two values in checked text always have a
    // comma, colon or bracket between them, so none run together.
    if (internal::IsJSONSpace(c)) continue;
    if (c == '"') {
      ScanFail fail;
      // Copies the string whole, which keeps the white space inside it and its escapes as written.
      // The scan cannot fail here, as the text was checked.
      const size_t end = ScanJSONString(json, i, &fail);
      out.append(json.substr(i, end - i));
      i = end - 1;
      continue;
    }
    out += c;
  }
  return out;
}

Result<std::string> JSONIndent(std::string_view json, std::string_view indent) {
  if (Error err = JSONValidate(json)) return err;
  std::string out;
  out.reserve(json.size() * 2);
  size_t depth = 0;
  // Uses the depth at the time of the call, so an opening bracket raises it before the call and a
  // closing one lowers it first, which lines the closer up with the line of its opener.
  const auto newline = [&] {
    out += '\n';
    for (size_t k = 0; k < depth; ++k) out.append(indent);
  };
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        ScanFail fail;
        const size_t end = ScanJSONString(json, i, &fail);
        out.append(json.substr(i, end - i));
        i = end - 1;
        break;
      }
      case '{':
      case '[': {
        const size_t next = SkipJSONSpace(json, i + 1);
        // An empty container stays on one line, so "[ ]" becomes "[]". Checked text always has a
        // byte after the bracket, so the index is in range.
        if (json[next] == (c == '{' ? '}' : ']')) {
          out += c;
          out += json[next];
          i = next;
          break;
        }
        out += c;
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void JSONQuoteTo(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t width = 0;
      // A byte that is not valid UTF-8 is replaced by the escape for U+FFFD, while proper
      // sequences are copied unchanged. The output is thus valid, but the original byte cannot be
      // recovered from it.
      if (DecodeRune(s, i, &width) == kRuneError && width == 1) {
        out += "\\ufffd";
      } else {
        out.append(s.substr(i, width));
      }
      i += width;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    ++i;
  }
  out += '"';
}

std::string JSONQuote(std::string_view s) {
  std::string out;
  // Room for the text and its quotes; escapes make the string grow further.
  out.reserve(s.size() + 2);
  JSONQuoteTo(out, s);
  return out;
}

}  // namespace quarndb::util
