// Formatting of JSON text: the text form of path results, compacting, indenting and quoting.
#include <algorithm>
#include <cstring>
#include <string>

#include "util/internal/jsonscan.h"
#include "util/numfmt.h"
#include <quarndb/util/json.h>
#include <quarndb/util/strings.h>

namespace quarndb::util {

using internal::ScanFail;
using internal::ScanJSONString;
using internal::SkipJSONSpace;

// An integer comes back exactly as written, so 9007199254740993 keeps its last digit although a
// double cannot hold it, while 1e3 or 1.50 is formatted from num. Null gives the same empty text
// as an empty string.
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
      size_t k = !raw.empty() && raw[0] == '-' ? 1 : 0;
      // False at once for an empty raw or a lone minus sign, so those take the num branch too.
      bool digits = k < raw.size();
      for (; k < raw.size() && digits; ++k) digits = raw[k] >= '0' && raw[k] <= '9';
      return digits ? raw : FormatFloatPlain(num);
    }
  }
  return "";
}

namespace {

// The index just past the closing quote of the string that starts at s[i], a string already
// checked: its first quote not escaped, that is not after an odd run of backslashes. Most
// strings are short: their first bytes are read one by one before memchr takes the rest.
size_t SkipCheckedString(std::string_view s, size_t i) {
  const char* const p = s.data();
  for (;;) {
    size_t q = i + 1;
    const size_t head = std::min(s.size(), q + 16);
    while (q < head && p[q] != '"') ++q;
    if (q == head) {
      // The string was checked, so its closing quote still lies ahead and memchr finds one; a null
      // result would make the subtraction meaningless.
      q = static_cast<size_t>(static_cast<const char*>(std::memchr(p + q, '"', s.size() - q)) - p);
    }
    // Counts the backslashes before the quote, stopping at the latest on the quote at i. Two are
    // one escaped backslash, so the quote closes the string; one or three escape the quote, and
    // the search goes on behind it.
    size_t k = q;
    while (p[k - 1] == '\\') --k;
    if ((q - k) % 2 == 0) return q + 1;
    i = q;
  }
}

}  // namespace

Result<std::string> JSONCompact(std::string_view json, const JSONCheck& check) {
  // Has to come first, since SkipCheckedString relies on every string being closed.
  if (Error err = JSONValidate(json, check)) return err;
  // Copied in runs between white space; a text without any is copied in one piece.
  std::string out;
  out.reserve(json.size());
  size_t run = 0;  // the start of the bytes not yet copied
  size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (c == '"') {
      i = SkipCheckedString(json, i);
    } else if (internal::IsJSONSpace(c)) {
      // For {"a": 1} the space at index 5 ends the run {"a": and the next run starts at index 6
      // with 1}.
      out.append(json.substr(run, i - run));
      i = SkipJSONSpace(json, i);
      run = i;
    } else {
      ++i;
    }
  }
  out.append(json.substr(run));
  return out;
}

Result<std::string> JSONIndent(std::string_view json, std::string_view indent) {
  if (Error err = JSONValidate(json)) return err;
  std::string out;
  out.reserve(json.size() * 2);
  size_t depth = 0;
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
        // The loop's own ++i then lands just past the closing quote.
        i = end - 1;
        break;
      }
      case '{':
      case '[': {
        // Looks ahead so that an empty container stays on one line as {} or []. The index is in
        // bounds because in valid text something follows an opening bracket.
        const size_t next = SkipJSONSpace(json, i + 1);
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
        // Lowered before the line break, so the closer lines up with the line that holds its
        // opener.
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
      // A genuine U+FFFD in the text is three bytes wide in UTF-8 and is copied as it is; the
      // width of 1 singles out a byte that does not decode.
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

std::string JSONUnquote(std::string_view quoted) {
  std::string out;
  internal::UnescapeJSONString(quoted, out);
  return out;
}

std::string JSONQuote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes, which is exact when nothing needs an escape.
  out.reserve(s.size() + 2);
  JSONQuoteTo(out, s);
  return out;
}

}  // namespace quarndb::util
