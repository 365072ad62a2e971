#include "util/archivenames.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <quarndb/util/strings.h>

namespace quarndb::util {
namespace {

// The width of the valid UTF-8 sequence at s[i], or 0 when none starts there.
size_t RuneWidth(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  size_t width = 0;
  if (DecodeRune(s, i, &width) == kRuneError && width == 1) return 0;
  return width;
}

uint64_t Le(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

std::string NameFault(std::string_view name) {
  if (name.empty()) return "must not be empty";
  if (name == "." || name == "..") return "is not allowed";
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return "must not hold control characters";
    if (c == '/' || c == '\\') return "must not hold '/' or '\\'";
    const size_t width = RuneWidth(name, i);
    if (width == 0) return "is not valid UTF-8";
    i += width;
  }
  return {};
}

Result<std::string> EntryCollection(std::string_view entry) {
  const std::string fault = NameFault(entry);
  if (!fault.empty()) return Error::New("unsafe entry name " + ShowName(entry) + ": " + fault);
  if (entry.size() <= kArchiveEntrySuffix.size() || !entry.ends_with(kArchiveEntrySuffix)) {
    return Error::New("entry " + ShowName(entry) + " is not a collection (*" +
                      std::string(kArchiveEntrySuffix) + ")");
  }
  std::string coll(entry.substr(0, entry.size() - kArchiveEntrySuffix.size()));
  if (const std::string f = NameFault(coll); !f.empty()) {
    return Error::New("unsafe collection name in entry " + ShowName(entry) + ": " + f);
  }
  return coll;
}

std::string ShowName(std::string_view name) {
  std::string out = "\"";
  for (size_t i = 0; i < name.size();) {
    const auto u = static_cast<unsigned char>(name[i]);
    const size_t width = RuneWidth(name, i);
    if (width == 0 || u < 0x20 || u == 0x7F || u == '"' || u == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
      ++i;
    } else {
      out.append(name.substr(i, width));
      i += width;
    }
  }
  return out + "\"";
}

namespace {

// Where the central directory of the archive whose last bytes are `z` (starting at offset
// `base` of the archive) begins, and how many entries it holds; false when no end record is
// found in `z`, or when it points before `base`.
bool FindDirectory(std::string_view z, uint64_t base, uint64_t& start, uint64_t& count,
                   uint64_t& dirStart) {
  if (z.size() < 22) return false;
  size_t from = z.size() - 22;
  size_t stop = from > 0xFFFF ? from - 0xFFFF : 0;
  size_t eocd = std::string_view::npos;
  for (size_t i = from + 1; i-- > stop;) {
    if (z.compare(i, 4, "PK\x05\x06") == 0) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return false;
  count = Le(z, eocd + 10, 2);
  uint64_t cd = Le(z, eocd + 16, 4);
  dirStart = cd;
  if ((count == 0xFFFF || cd == 0xFFFFFFFF) && eocd >= 20 &&
      z.compare(eocd - 20, 4, "PK\x06\x07") == 0) {
    const uint64_t at = Le(z, eocd - 20 + 8, 8);
    dirStart = at;
    if (at < base) return false;
    const uint64_t rel = at - base;
    if (z.size() < 56 || rel > z.size() - 56 || z.compare(rel, 4, "PK\x06\x06") != 0) {
      return false;
    }
    count = Le(z, rel + 32, 8);
    cd = Le(z, rel + 48, 8);
    dirStart = std::min(dirStart, cd);
  }
  start = cd;
  return true;
}

}  // namespace

uint64_t ZipDirectoryStart(std::string_view tail, uint64_t base) {
  uint64_t start = 0, count = 0, dirStart = base;
  // The end records may point before `base` (that is what the caller wants to know), so they
  // are read without the checks that need the directory itself.
  (void)FindDirectory(tail, base, start, count, dirStart);
  return std::min<uint64_t>(dirStart, base + tail.size());
}

std::vector<std::string_view> ZipEntryNames(std::string_view z, uint64_t base) {
  std::vector<std::string_view> names;
  uint64_t cd = 0, count = 0, dirStart = 0;
  if (!FindDirectory(z, base, cd, count, dirStart) || cd < base) return names;
  cd -= base;
  for (uint64_t i = 0; i < count; ++i) {
    if (cd > z.size() || z.size() - cd < 46 || z.compare(cd, 4, "PK\x01\x02") != 0) break;
    uint64_t nlen = Le(z, cd + 28, 2), xlen = Le(z, cd + 30, 2), clen = Le(z, cd + 32, 2);
    if (z.size() - cd - 46 < nlen) break;
    names.push_back(z.substr(cd + 46, nlen));
    cd += 46 + nlen + xlen + clen;
  }
  return names;
}

}  // namespace quarndb::util
