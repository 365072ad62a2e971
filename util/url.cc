/*
 * Extracts the host name and port from a URL text and rejects malformed text. ParseURLHost narrows
 * a view of the input step by step: scheme, fragment and query come off first, then an authority
 * is split into path, user part, host and port. Strings are built only for the result or for an
 * error, which quotes the whole input.
 */
#include "util/url.h"

#include <cctype>

namespace quarndb::util {

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every '%' must start a two-digit hexadecimal escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape needs two more bytes: in "ho%2" the '%' is at 2, and 2 + 2 reaches the size of 4,
    // so it is cut short.
    if (i + 2 >= s.size()) return false;
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Empty text passes, which is why "host:" is accepted with an empty port.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error Invalid(std::string_view text, std::string_view why) {
  return Error::New("parse \"" + std::string(text) + "\": " + std::string(why));
}

}  // namespace

Result<URLHost> ParseURLHost(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Invalid(text, "invalid control character in URL");
  }

  // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  std::string_view rest = text;
  bool has_scheme = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;  // no scheme
      continue;
    }
    if (c == ':') {
      if (i == 0) return Invalid(text, "missing protocol scheme");
      has_scheme = true;
      rest = text.substr(i + 1);
    }
    // The first character that cannot belong to a scheme ends the search, so the colon in "a/b:c"
    // does not make one.
    break;
  }

  // The fragment must go before the query, because a '?' after the '#' is part of the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  URLHost out;
  if (rest.substr(0, 2) == "//" && (has_scheme || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    std::string_view path;
    if (slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!ValidEscapes(path)) return Invalid(text, "invalid URL escape");
    // The last '@' ends the user part, so "a@b@host" still yields host. The user part is dropped.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port_part;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:5000" splits into
    // ::1 and :5000.
    if (!host.empty() && host.front() == '[') {
      const size_t close = host.find(']');
      if (close == std::string_view::npos) return Invalid(text, "missing ']' in host");
      port_part = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (!port_part.empty() && port_part.front() != ':') {
        return Invalid(text, "invalid port after host");
      }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      // The colon stays on for now, so both branches hand the same form to the port check below.
      port_part = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (!port_part.empty()) {
      port_part.remove_prefix(1);  // the ':'
      if (!AllDigits(port_part)) {
        return Invalid(text, "invalid port \":" + std::string(port_part) + "\" after host");
      }
    }
    if (!ValidEscapes(host)) return Invalid(text, "invalid URL escape");
    out.hostname = std::string(host);
    out.port = std::string(port_part);
    return out;
  }

  // No authority: the rest is a path.
  if (!has_scheme) {
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Invalid(text, "first path segment in URL cannot contain colon");
    }
  }
  if (!ValidEscapes(rest)) return Invalid(text, "invalid URL escape");
  return out;
}

}  // namespace quarndb::util
