/*
 * Parses version text and decides whether one version meets a minimum set by another. ParseVersion
 * consumes the text from the front: an optional v, one to three numbers, then a remainder split
 * into prerelease and metadata. Leftover text that fits neither fails the whole parse, and
 * IsDataLayoutCompatible treats a failed parse on either side as incompatible.
 */
#include <charconv>
#include <tuple>

#include <quarndb/util/semver.h>

namespace quarndb::util {

namespace {

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated, non-empty groups of identifier characters.
bool IsDottedIdents(std::string_view s) {
  if (s.empty()) return false;
  // Length of the current group. Zero at a dot or at the end means an empty group, as in "a..b" or
  // "a.".
  size_t group = 0;
  for (char c : s) {
    if (c == '.') {
      if (group == 0) return false;
      group = 0;
    } else if (IsIdentChar(c)) {
      ++group;
    } else {
      return false;
    }
  }
  return group > 0;
}

// Reads a decimal number at the front of `s`; advances `s` past it.
bool ReadNumber(std::string_view& s, int64_t& out) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return false;
  // from_chars reports a number too large for int64_t as an error, so it is refused instead of
  // wrapping.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, out);
  if (ec != std::errc() || ptr != s.data() + n) return false;
  s.remove_prefix(n);
  return true;
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  Version v;
  std::string_view s = text;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (!ReadNumber(s, v.major)) return std::nullopt;
  for (int64_t* part : {&v.minor, &v.patch}) {
    if (s.empty() || s.front() != '.') break;
    s.remove_prefix(1);
    if (!ReadNumber(s, *part)) return std::nullopt;
  }
  // The plus is found first because metadata may itself contain hyphens. Without one, substr takes
  // the whole remainder as `pre`.
  const size_t plus = s.find('+');
  std::string_view pre = s.substr(0, plus);
  if (plus != std::string_view::npos) {
    std::string_view meta = s.substr(plus + 1);
    if (!IsDottedIdents(meta)) return std::nullopt;
    v.metadata = std::string(meta);
  }
  if (!pre.empty()) {
    if (pre.front() != '-' || !IsDottedIdents(pre.substr(1))) return std::nullopt;
    v.prerelease = std::string(pre.substr(1));
  }
  return v;
}

bool IsDataLayoutCompatible(std::string_view constraint, std::string_view actual) {
  if (constraint.empty() || actual.empty()) return false;
  const std::optional<Version> want = ParseVersion(constraint);
  const std::optional<Version> got = ParseVersion(actual);
  if (!want || !got) return false;
  // A prerelease is accepted only if the constraint names one too: 4.1.0-rc1 does not meet 4.0.0
  // despite its higher numbers.
  if (!got->prerelease.empty() && want->prerelease.empty()) return false;
  return std::tie(got->major, got->minor, got->patch) >=
         std::tie(want->major, want->minor, want->patch);
}

}  // namespace quarndb::util
