// The JSON scanner: the validating, non-recursive steps over raw JSON text that every other
// part of the toolkit builds on (strings, numbers, literals, whole values with their nesting
// limit and stricter checks), the unescaping of checked strings, and JSONValidate itself.
#include "util/internal/jsonscan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <optional>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "util/internal/jsontokens.h"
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

size_t Fail(ScanFail* fail, size_t offset, const char* what) {
  fail->offset = offset;
  fail->what = what;
  return kScanFailed;
}

inline bool IsNumberStart(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// Checks the number that starts at s[i]: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
size_t ScanNumber(std::string_view s, size_t i, ScanFail* fail) {
  const size_t n = s.size();
  const auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  const auto need_digit = [&](size_t k) {
    return k < n ? Fail(fail, k, "unexpected character") : Fail(fail, k, "unexpected end of input");
  };
  if (s[i] == '-') ++i;
  if (!digit(i)) return need_digit(i);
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
  if (num.size() <= 308 && num.find_first_of("eE") == std::string_view::npos) return true;
  const std::string copy(num);
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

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

// Whether a byte may stand in a string's plain run, as one table lookup.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

inline bool IsPlain(unsigned char c) { return kPlainByte[c]; }

// The index of the first byte of `s` from `i` on that ends a string's plain run: a quote, a
// backslash, a control character or a byte beyond ASCII. Names and most values are short, and
// block loops measured slower on them: the first 16 bytes are read one by one, and only a run
// longer than that goes on 16 bytes at a time.
inline size_t SkipPlain(std::string_view s, size_t i) {
  const size_t n = s.size();
  const size_t head = std::min(n, i + 16);
  while (i < head && IsPlain(static_cast<unsigned char>(s[i]))) ++i;
  if (i < head) return i;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed: the bytes beyond ASCII are negative, so "below a space" takes them too.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                     _mm_cmplt_epi8(b, space));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && IsPlain(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// The bytes that may follow a backslash other than 'u'.
constexpr std::array<bool, 256> kSimpleEscape = [] {
  std::array<bool, 256> t{};
  for (const char c : std::string_view("\"\\/bfnrt")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

size_t ScanJSONString(std::string_view s, size_t i, ScanFail* fail, bool* escaped,
                      bool paired_surrogates) {
  const size_t n = s.size();
  ++i;  // the opening quote
  for (;;) {
    i = SkipPlain(s, i);
    if (i >= n) return Fail(fail, n, "unexpected end of input");
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return Fail(fail, i, "control character in string");
    if (c == '\\') {
      if (escaped) *escaped = true;
      if (i + 1 >= n) return Fail(fail, n, "unexpected end of input");
      const char e = s[i + 1];
      if (e == 'u') {
        for (size_t k = i + 2; k < i + 6; ++k) {
          if (k >= n) return Fail(fail, n, "unexpected end of input");
          if (HexValue(s[k]) < 0) return Fail(fail, k, "invalid escape in string");
        }
        if (paired_surrogates) {
          const char32_t r = Hex4(s, i + 2);
          if (r >= 0xDC00 && r <= 0xDFFF) return Fail(fail, i, "lone surrogate escape in string");
          if (r >= 0xD800 && r <= 0xDBFF) {
            // The low half must follow at once.
            bool low = i + 12 <= n && s[i + 6] == '\\' && s[i + 7] == 'u';
            for (size_t k = i + 8; low && k < i + 12; ++k) low = HexValue(s[k]) >= 0;
            if (!low || Hex4(s, i + 8) < 0xDC00 || Hex4(s, i + 8) > 0xDFFF) {
              return Fail(fail, i, "lone surrogate escape in string");
            }
            i += 6;
          }
        }
        i += 6;
      } else if (kSimpleEscape[static_cast<unsigned char>(e)]) {
        i += 2;
      } else {
        return Fail(fail, i + 1, "invalid escape in string");
      }
      continue;
    }
    size_t width = 0;
    if (DecodeRune(s, i, &width) == kRuneError && width == 1) {
      return Fail(fail, i, "invalid UTF-8 in string");
    }
    i += width;
  }
}

size_t ScanJSONScalarSlow(std::string_view s, size_t i, ScanFail* fail) {
  const size_t n = s.size();
  if (i >= n) return Fail(fail, n, "unexpected end of input");
  switch (s[i]) {
    case 't':
      return ScanLiteral(s, i, "true", fail);
    case 'f':
      return ScanLiteral(s, i, "false", fail);
    case 'n':
      return ScanLiteral(s, i, "null", fail);
    default:
      if (IsNumberStart(s[i])) return ScanNumber(s, i, fail);
      return Fail(fail, i, "unexpected character");
  }
}

namespace {

// Reads a member name at s[i] and the ':' after it; returns where the member's value starts
// (white space skipped), or kScanFailed. Records the name in `names` when given, sets
// `*escaped` when the name holds an escape and `*name_end` just past its closing quote.
size_t ScanMemberKey(std::string_view s, size_t i, ScanFail* fail, MemberNames* names,
                     const JSONCheck& check, bool* escaped, size_t* name_end) {
  const size_t n = s.size();
  if (i >= n) return Fail(fail, n, "unexpected end of input");
  if (s[i] != '"') return Fail(fail, i, "unexpected character");
  const size_t start = i;
  *escaped = false;
  i = ScanJSONString(s, i, fail, escaped, check.paired_surrogates);
  if (i == kScanFailed) return i;
  *name_end = i;
  if (names != nullptr) names->Add(s.substr(start, i - start), *escaped, start);
  i = SkipJSONSpace(s, i);
  if (i >= n) return Fail(fail, n, "unexpected end of input");
  if (s[i] != ':') return Fail(fail, i, "unexpected character");
  return SkipJSONSpace(s, i + 1);
}

// The members being read in the objects whose members a visitor wants, one per nesting level.
// Set when a name is read, before the value's end reads it; left uninitialised otherwise, since
// most scans have no visitor.
struct OpenMember {
  size_t name_begin;
  size_t name_end;
  bool escaped;
  size_t value_begin;
};

}  // namespace

namespace {

// The open containers of a scan, one '{' or '[' each; held inline up to a depth most texts
// never reach.
class NestStack {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char back() const { return size_ <= kInline ? inline_[size_ - 1] : deep_.back(); }
  void push_back(char c) {
    if (size_ < kInline) {
      inline_[size_] = c;
    } else {
      deep_.push_back(c);
    }
    ++size_;
  }
  void pop_back() {
    if (size_ > kInline) deep_.pop_back();
    --size_;
  }

 private:
  static constexpr size_t kInline = 64;
  char inline_[kInline];
  std::string deep_;  // the levels past kInline
  size_t size_ = 0;
};

// ScanJSONValue. `kPlain`: no visitor and no check beyond the nesting limit, the common case
// (the path reader skipping values, plain validation), compiled without the other branches.
template <bool kPlain>
size_t ScanValue(std::string_view s, size_t i, ScanFail* fail, const JSONCheck& check,
                 JSONMemberVisitor* visitor) {
  const size_t n = s.size();
  const size_t max_depth = static_cast<size_t>(std::clamp(check.max_depth, 0, kMaxJSONDepth));
  NestStack stack;
  std::optional<MemberNames> names_store;
  if (!kPlain && check.unique_members) names_store.emplace();
  MemberNames* const names = names_store ? &*names_store : nullptr;
  const size_t visit_depth = kPlain || visitor == nullptr
                                 ? 0
                                 : std::min<size_t>(std::max(visitor->Depth(), 0), kMaxVisitDepth);
  OpenMember open_members[kMaxVisitDepth + 1];
  // Reads the member name at s[i] of the innermost object, which is open; see ScanMemberKey.
  const auto key = [&](size_t at) {
    bool escaped = false;
    size_t name_end = 0;
    const size_t value = ScanMemberKey(s, at, fail, names, check, &escaped, &name_end);
    if (!kPlain && stack.size() <= visit_depth && value != kScanFailed) {
      OpenMember& m = open_members[stack.size()];
      m.name_begin = at;
      m.name_end = name_end;
      m.escaped = escaped;
      m.value_begin = value;
    }
    return value;
  };
  // Closes the innermost container; false when it is an object holding a name twice.
  const auto close = [&]() {
    const char top = stack.back();
    stack.pop_back();
    size_t offset = 0;
    if (!kPlain && top == '{' && names != nullptr && !names->Close(&offset)) {
      Fail(fail, offset, "duplicate member name");
      return false;
    }
    return true;
  };
  for (;;) {
    // A value is expected at s[i].
    if (i >= n) return Fail(fail, n, "unexpected end of input");
    bool have_value = true;
    switch (s[i]) {
      case '{':
      case '[': {
        if (stack.size() >= max_depth) return Fail(fail, i, "nesting too deep");
        const char open = s[i];
        stack.push_back(open);
        if (!kPlain && open == '{' && names != nullptr) names->Open();
        i = SkipJSONSpace(s, i + 1);
        if (i < n && s[i] == (open == '{' ? '}' : ']')) {
          if (!close()) return kScanFailed;
          ++i;
        } else if (open == '{') {
          i = key(i);  // the first member
          if (i == kScanFailed) return i;
          have_value = false;
        } else {
          have_value = false;
        }
        break;
      }
      case '"':
        i = ScanJSONString(s, i, fail, nullptr, !kPlain && check.paired_surrogates);
        break;
      default: {
        const size_t start = i;
        i = ScanJSONScalar(s, i, fail);
        if (!kPlain && check.finite_numbers && i != kScanFailed && IsNumberStart(s[start]) &&
            !FitsDouble(s.substr(start, i - start))) {
          return Fail(fail, start, "number out of range");
        }
      }
    }
    if (i == kScanFailed) return i;
    if (!have_value) continue;  // a container was opened: its first value comes next
    // A value ended at i: close containers or move to the next element.
    for (;;) {
      if (stack.empty()) return i;
      const char top = stack.back();
      if (!kPlain && top == '{' && stack.size() <= visit_depth) {
        const OpenMember& m = open_members[stack.size()];
        JSONMember member;
        member.depth = static_cast<int>(stack.size());
        member.escaped = m.escaped;
        member.name = s.substr(m.name_begin, m.name_end - m.name_begin);
        member.value = JSONSpan{m.value_begin, i};
        visitor->Member(member);
      }
      i = SkipJSONSpace(s, i);
      if (i >= n) return Fail(fail, n, "unexpected end of input");
      if (s[i] == (top == '{' ? '}' : ']')) {
        if (!close()) return kScanFailed;
        ++i;
        continue;
      }
      if (s[i] != ',') return Fail(fail, i, "unexpected character");
      i = SkipJSONSpace(s, i + 1);
      if (top == '{') {
        i = key(i);
        if (i == kScanFailed) return i;
      }
      break;
    }
  }
}

}  // namespace

size_t ScanJSONValue(std::string_view s, size_t i, ScanFail* fail, const JSONCheck& check,
                     JSONMemberVisitor* visitor) {
  const bool plain = visitor == nullptr && !check.unique_members && !check.paired_surrogates &&
                     !check.finite_numbers;
  return plain ? ScanValue<true>(s, i, fail, check, nullptr)
               : ScanValue<false>(s, i, fail, check, visitor);
}

void UnescapeJSONString(std::string_view quoted, std::string& out) {
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  out.reserve(out.size() + s.size());  // the text unescaped is never longer
  size_t i = 0;
  while (i < s.size()) {
    const size_t bs = s.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, bs - i));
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

bool MemberNames::Close(size_t* offset) {
  const size_t begin = starts_.back();
  starts_.pop_back();
  const size_t count = names_.size() - begin;
  bool unique = true;
  if (count > 1 && count <= 8) {
    // Few names: compare each pair, which finds the same name as sorting would.
    const Name* first = nullptr;
    for (size_t j = begin + 1; j < names_.size(); ++j) {
      for (size_t k = begin; k < j; ++k) {
        if (names_[k].text != names_[j].text) continue;
        if (first == nullptr || names_[j].text < first->text) first = &names_[j];
        break;
      }
    }
    if (first != nullptr) {
      unique = false;
      *offset = first->offset;
    }
  } else if (count > 8) {
    order_.clear();
    for (size_t k = begin; k < names_.size(); ++k) order_.push_back(k);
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
  names_.resize(begin);
  return unique;
}

std::string ScanFailMessage(std::string_view s, const ScanFail& fail) {
  std::string msg = "invalid JSON: ";
  msg += fail.what;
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

using internal::kScanFailed;
using internal::ScanFail;
using internal::SkipJSONSpace;

namespace {

// A text long enough goes to the token reader first, unless the check asks for what only the
// scanner checks (surrogate pairs, the range of numbers, a nesting limit of its own); the
// scanner then only names the fault of a text found invalid. A visitor is told of members
// again by the scanner only then, when what it was told is of no use anyway.
Error Validate(std::string_view json, const JSONCheck& check, JSONMemberVisitor* visitor) {
  const bool tokens_check_it =
      !check.paired_surrogates && !check.finite_numbers && check.max_depth >= kMaxJSONDepth;
  const std::optional<internal::BlockKernel> kernel = internal::KernelFor(json.size());
  if (tokens_check_it && kernel) {
    const bool valid =
        visitor == nullptr && !check.unique_members
            ? internal::JSONValidWith(json, kernel)
            : internal::JSONValidMembersWith(json, kernel, check.unique_members, visitor);
    if (valid) return {};
  }
  return internal::ValidateByBytes(json, check, visitor);
}

}  // namespace

namespace internal {

Error ValidateByBytes(std::string_view json, const JSONCheck& check, JSONMemberVisitor* visitor) {
  ScanFail fail;
  size_t i = SkipJSONSpace(json, 0);
  i = internal::ScanJSONValue(json, i, &fail, check, visitor);
  if (i == kScanFailed) return Error::New(internal::ScanFailMessage(json, fail));
  i = SkipJSONSpace(json, i);
  if (i != json.size()) {
    return Error::New("invalid JSON: text after the value at offset " + std::to_string(i));
  }
  return {};
}

}  // namespace internal

Error JSONValidate(std::string_view json, const JSONCheck& check) {
  return Validate(json, check, nullptr);
}

Error JSONValidate(std::string_view json, const JSONCheck& check, JSONMemberVisitor& visitor) {
  return Validate(json, check, &visitor);
}

bool JSONValid(std::string_view json) { return !JSONValidate(json); }

}  // namespace quarndb::util
