#include "server/http/console.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "server/archive/backup.h"
#include "server/http/assets.h"
#include "server/logger.h"
#include "server/rpc/broker.h"
#include "server/rpc/query.h"
#include "server/rpc/shields.h"
#include "server/server.h"
#include "server/storage/envelope.h"
#include "server/storage/names.h"
#include "server/storage/store.h"
#include <quarndb/documentsorter.h>
#include <quarndb/util/json.h>
#include <quarndb/util/uid.h>

namespace quarndb::server::http {
namespace {

using Clock = std::chrono::steady_clock;

// The header the page sends with every request that changes something.
constexpr char kConsoleHeader[] = "X-QuarnDB-Console";
// The cookie that carries the token after a login, followed by the console's port: cookies are
// not kept apart by port, so consoles on one host each need a name of their own.
constexpr char kTokenCookie[] = "quarndb_console_";
// Live-change streams open at once; each holds one of the handler threads.
constexpr int kMaxLiveStreams = 8;
// Documents in one page of a list when the request names no limit, and at most.
constexpr int64_t kDefaultPage = 50;
constexpr int64_t kMaxPage = 1000;
// Past this size the page's document view reads a document as stored, not indented.
constexpr size_t kLargeDoc = 64 << 10;

constexpr char kCSP[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; worker-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors "
    "'none'";

// The host and port of an address "host:port" or "[v6]:port"; the host without brackets. A bare
// port ("57889" or ":57889") means loopback.
util::Result<std::pair<std::string, int>> SplitAddr(std::string addr) {
  if (!addr.empty() && addr.find_first_not_of("0123456789") == std::string::npos) addr = ":" + addr;
  if (addr.starts_with(":")) addr = "127.0.0.1" + addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) {
    return util::Error::New("console address " + addr + " is not host:port");
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return util::Error::New("console address " + addr + ": write an IPv6 host as [host]:port");
  }
  int port = 0;
  std::string_view p = std::string_view(addr).substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535) {
    return util::Error::New("console address " + addr + " has no valid port");
  }
  if (host.empty()) return util::Error::New("console address " + addr + " names no host");
  return std::make_pair(host, port);
}

bool IsWildcardHost(std::string_view host) { return host == "0.0.0.0" || host == "::"; }

// The HTTP status for an error of the store, names or limits.
int HttpStatus(const util::Error& err) {
  if (err.kind() != util::ErrorKind::kStatus) return 500;
  switch (util::StatusCode(err)) {
    case util::kInvalidArgument:
    case util::kOutOfRange:
      return 400;
    case util::kNotFound:
      return 404;
    case util::kAlreadyExists:
    case util::kAborted:
    case util::kFailedPrecondition:
      return 409;
    case util::kResourceExhausted:
      return 413;
    case util::kPermissionDenied:
      return 403;
    case util::kUnauthenticated:
      return 401;
    case util::kUnavailable:
    case util::kCancelled:
      return 503;
    default:
      return 500;
  }
}

void SendJSON(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, "application/json; charset=utf-8");
}

void SendError(httplib::Response& res, int status, std::string_view msg) {
  SendJSON(res, status, "{\"error\":" + util::JSONQuote(msg) + "}");
}

void SendError(httplib::Response& res, const util::Error& err) {
  SendError(res, HttpStatus(err), err.message());
}

// Reads a non-negative integer query parameter; `def` when absent.
bool IntParam(const httplib::Request& req, const char* name, int64_t def, int64_t& out) {
  out = def;
  if (!req.has_param(name)) return true;
  std::string v = req.get_param_value(name);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size() && out >= 0;
}

// One document as lists show it: its identifier and its envelope (metadata and document).
void AppendDoc(std::string& out, const StoredDoc& d) {
  out += "{\"id\":";
  util::JSONQuoteTo(out, d.id);
  out += ",\"env\":";
  out += d.envelope;
  out += '}';
}

// One document alone: as in lists, with its JSON indented by two spaces as "pretty", the text
// the page shows and edits (numbers exactly as stored, which a browser's JSON.parse would round).
// With `meta_only` the envelope holds the metadata alone: the page reads the document from
// "pretty" and a large one is not sent (and parsed) twice; a document larger than
// kLargeDoc is then sent as stored, as "text", instead of indented (half the bytes to read).
std::string OneDoc(const StoredDoc& d, bool meta_only) {
  std::string out;
  if (meta_only) {
    out = "{\"id\":";
    util::JSONQuoteTo(out, d.id);
    out += ",\"env\":{";
    if (util::PathResult meta = util::JSONGet(d.envelope, "meta"); meta.Exists()) {
      out += "\"meta\":" + meta.raw;
    }
    out += "}}";
  } else {
    AppendDoc(out, d);
  }
  out.pop_back();
  if (meta_only && d.doc().size() > kLargeDoc) {
    out += ",\"text\":";
    util::JSONQuoteTo(out, d.doc());
    out += '}';
    return out;
  }
  util::Result<std::string> pretty = util::JSONIndent(d.doc());
  out += ",\"pretty\":";
  util::JSONQuoteTo(out, pretty.ok() ? *pretty : d.doc());
  out += '}';
  return out;
}

// {"total":N,"docs":[...]} with the documents of `docs` from `skip`, at most `limit`.
std::string DocPage(const std::vector<DocPtr>& docs, int64_t skip, int64_t limit) {
  std::string out = "{\"total\":" + std::to_string(docs.size()) + ",\"docs\":[";
  size_t from = static_cast<size_t>(std::min<int64_t>(skip, std::ssize(docs)));
  size_t to = std::min(docs.size(), from + static_cast<size_t>(limit));
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    AppendDoc(out, *docs[i]);
  }
  out += "]}";
  return out;
}

// Compares two texts in constant time for texts of the same length.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of cookie `name` in a Cookie header, or empty.
std::string CookieValue(const std::string& header, std::string_view name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=') {
      return std::string(item.substr(name.size() + 1));
    }
  }
  return {};
}

// Percent-encodes `s` for a filename* parameter (RFC 8187).
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// A random token of 32 hexadecimal digits.
util::Result<std::string> NewToken() {
  util::Result<std::string> a = util::UID();
  if (!a.ok()) return a.error();
  util::Result<std::string> b = util::UID();
  if (!b.ok()) return b.error();
  return *a + *b;
}

}  // namespace

// The connection layer: types that Console::Impl holds, so not in the unnamed namespace.
namespace conn {

using Clock = std::chrono::steady_clock;

// ---- connections: accepted, bounded and pre-read here, served by the HTTP library ----

// One accepted connection. While it waits for a request it belongs to the pre-reader, which
// reads its head into `buf` (never more than the limits allow); a handler thread then serves
// that one request through a ConnStream and gives the connection back, or closes it.
struct Conn {
  int fd = -1;
  std::string peer_ip, local_ip;
  int peer_port = 0, local_port = 0;
  std::string buf;      // bytes read and not yet consumed; the head of the next request first
  size_t head_len = 0;  // the head's length in `buf` once complete, else 0
  int64_t body_len = 0;
  Clock::time_point last_active;    // accepted, or the last byte read or request served
  Clock::time_point head_start;     // the first byte of the head
  Clock::time_point head_done;      // the head was complete
  Clock::time_point closing_until;  // > epoch: draining after a refusal, closed at this time

  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

// The peer's or the local address of `fd` as text, and its port.
void SocketAddress(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
}

// Waits until `fd` is ready for `events` or `deadline` passes (then false); wakes every second
// to look at `stopping`.
bool WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stopping) {
  for (;;) {
    if (stopping) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, MillisLeft(deadline));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
    if (rc == 0 && Clock::now() >= deadline) return false;
  }
}

// The stream the HTTP library reads one request from and writes its answer to: the checked head
// and what was read with it first, then the rest of the body from the socket, never past the
// request's end, each read within the body's deadline.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Conn& c, const ConsoleLimits& limits, const std::atomic<bool>& stopping)
      : c_(c), limits_(limits), stopping_(stopping) {
    left_ = static_cast<int64_t>(c.head_len) + c.body_len;
    deadline_ =
        c.head_done + std::chrono::milliseconds(limits.body_grace_ms) +
        std::chrono::milliseconds(c.body_len * 1000 / std::max<int64_t>(1, limits.body_rate));
  }

  // Bytes of the request the library did not read (a body refused before it was read).
  int64_t unread() const { return left_; }
  // Drops from the connection's buffer what the library read of it.
  void Consumed() {
    c_.buf.erase(0, pos_);
    pos_ = 0;
  }
  bool failed() const { return failed_; }

  bool is_readable() const override {
    return left_ > 0 && (pos_ < c_.buf.size() || WaitFor(c_.fd, POLLIN, deadline_, stopping_));
  }
  bool is_writable() const override {
    return !failed_ &&
           WaitFor(c_.fd, POLLOUT, Clock::now() + std::chrono::milliseconds(limits_.write_ms),
                   stopping_);
  }
  ssize_t read(char* ptr, size_t size) override {
    size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), left_));
    if (size == 0) return 0;
    // The library reads a head a byte at a time: the buffer is read from an offset, and what
    // was read is dropped once the request is served (Consumed).
    if (pos_ < c_.buf.size()) {
      size_t n = std::min(size, c_.buf.size() - pos_);
      std::memcpy(ptr, c_.buf.data() + pos_, n);
      pos_ += n;
      left_ -= static_cast<int64_t>(n);
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      ssize_t n = ::recv(c_.fd, ptr, size, 0);
      if (n > 0) {
        left_ -= n;
        return n;
      }
      if (n == 0) return fail();
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
          !WaitFor(c_.fd, POLLIN, deadline_, stopping_)) {
        return fail();
      }
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits_.write_ms);
    for (;;) {
      ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
          !WaitFor(c_.fd, POLLOUT, deadline, stopping_)) {
        return fail();
      }
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peer_ip;
    port = c_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd; }

 private:
  ssize_t fail() {
    failed_ = true;
    return -1;
  }

  Conn& c_;
  const ConsoleLimits& limits_;
  const std::atomic<bool>& stopping_;
  int64_t left_ = 0;
  size_t pos_ = 0;  // read so far of c_.buf
  Clock::time_point deadline_;
  bool failed_ = false;
};

// The HTTP library's server, used for its routing and answers only: the connections are the
// console's, each request handed over through Serve.
class HttpCore : public httplib::Server {
 public:
  bool Serve(httplib::Stream& strm, bool close, bool& closed) {
    return process_request(strm, close, closed, nullptr);
  }
  // Chunked answers (live streams, downloads) go on while this holds a socket.
  void SetRunning(bool on) { svr_sock_ = on ? 0 : INVALID_SOCKET; }
};

// Why the pre-reader refused a request head; empty when it may be served.
struct HeadCheck {
  int status = 0;
  std::string why;
  int64_t body_len = 0;
};

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Checks the framing of a complete head (`head` ends with an empty line): its body's length
// must be one non-negative number within `max_body`, and no other framing is accepted.
HeadCheck CheckHead(std::string_view head, int64_t max_body) {
  HeadCheck out;
  bool have_length = false;
  size_t pos = head.find("\r\n") + 2;  // past the request line
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {400, "a header line without a colon", 0};
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (IEquals(name, "Transfer-Encoding")) return {411, "send the body with a Content-Length", 0};
    if (!IEquals(name, "Content-Length")) continue;
    int64_t n = -1;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || value.front() < '0' || value.front() > '9' || ec != std::errc() ||
        p != value.data() + value.size() || (have_length && n != out.body_len)) {
      return {400, "the Content-Length is not one whole number of bytes", 0};
    }
    have_length = true;
    out.body_len = n;
  }
  if (out.body_len > max_body) {
    return {413,
            "the request body is larger than the server's limit of " + std::to_string(max_body) +
                " bytes",
            0};
  }
  return out;
}

const char* StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Service Unavailable";
  }
}

}  // namespace conn

namespace {

using conn::CheckHead;
using conn::Conn;
using conn::ConnStream;
using conn::HeadCheck;
using conn::HttpCore;
using conn::SocketAddress;
using conn::StatusText;

// The 16 bytes of an IP address written as text (IPv6 with or without brackets), IPv4 ones as
// IPv4-mapped IPv6; nullopt for a name.
std::optional<std::array<unsigned char, 16>> ParseIP(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string h(host);
  std::array<unsigned char, 16> out{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, h.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

// An authority "host:port" or "[v6]:port" split; the port is -1 when absent or not a number.
std::pair<std::string, int> SplitAuthority(std::string_view a) {
  int port = -1;
  size_t colon = a.rfind(':');
  if (colon != std::string_view::npos && a.find(']', colon) == std::string_view::npos) {
    std::string_view p = a.substr(colon + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || p.empty()) port = -2;
    a = a.substr(0, colon);
  }
  std::string host(a);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return {host, port};
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  std::optional<std::array<unsigned char, 16>> ip = ParseIP(host);
  if (!ip) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(kMapped, kMapped + 12, ip->data())) return (*ip)[12] == 127;
  return std::equal(kLoop6, kLoop6 + 16, ip->data());
}

struct Console::Impl {
  ConsoleDeps deps;
  ConsoleLimits limits;
  std::string host;  // as bound, without brackets
  int port = 0;
  std::string token;      // empty: none needed
  std::string cookie;     // the token cookie's name
  bool any_host = false;  // a wildcard address: any Host header names the console
  std::optional<std::array<unsigned char, 16>> bound_ip;  // the bound address, when one
  HttpCore http;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // a pipe that wakes the pre-reader
  std::thread prereader;
  std::vector<std::thread> handlers;
  std::atomic<bool> stopping{false};
  std::atomic<int> live{0};  // open live-change streams
  std::atomic<int> open{0};  // open connections

  std::mutex mu;
  std::condition_variable ready_cv;
  std::deque<std::unique_ptr<Conn>> ready;  // heads checked, waiting for a handler
  std::vector<std::unique_ptr<Conn>> back;  // served, given back to the pre-reader
  std::set<int> busy;                       // sockets of the connections being served

  explicit Impl(const ConsoleDeps& d) : deps(d) {}
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  const ServerOptions& opt() const { return *deps.options; }

  std::string HostPort() const { return HostPort(port); }
  // The console's host with port `p`, as a URL names them.
  std::string HostPort(int p) const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(p);
  }

  int64_t MaxBody() const { return std::max(opt().max_message_bytes, opt().max_restore_bytes); }

  // Whether an authority of a Host or Origin header names this console: its port, and the bound
  // address (compared as an address, so [::ffff:7f00:1] is 127.0.0.1), a loopback address or
  // "localhost" for a console on loopback, or the bound name; any host on a wildcard address.
  bool NamesUs(std::string_view authority) const {
    auto [h, p] = SplitAuthority(authority);
    if (p != port || h.empty()) return false;
    if (any_host) return true;
    std::optional<std::array<unsigned char, 16>> ip = ParseIP(h);
    if (ip && bound_ip && *ip == *bound_ip) return true;
    if (IsLoopbackHost(host) && IsLoopbackHost(h)) return true;
    return !ip && h == host;
  }

  // Whether two authorities name the same host and port (addresses compared as addresses).
  static bool SameAuthority(std::string_view a, std::string_view b) {
    auto [ha, pa] = SplitAuthority(a);
    auto [hb, pb] = SplitAuthority(b);
    if (pa != pb) return false;
    std::optional<std::array<unsigned char, 16>> ia = ParseIP(ha), ib = ParseIP(hb);
    return ia && ib ? *ia == *ib : ha == hb;
  }

  // Refuses what must not reach a handler; returns whether it answered. The pre-reader has
  // already bounded the head and checked the body's framing.
  bool Guard(const httplib::Request& req, httplib::Response& res) const {
    // A refused body is not read: the connection is closed after the answer.
    const bool body = req.get_header_value("Content-Length") != "" &&
                      req.get_header_value("Content-Length") != "0";
    auto refuse = [&](int status, const std::string& msg) {
      SendError(res, status, msg);
      if (body) res.set_header("Connection", "close");
      return true;
    };
    const std::string host_header = req.get_header_value("Host");
    if (!NamesUs(host_header)) {
      return refuse(421, "the Host header does not name this console");
    }
    // Browsers name the page that sent a request; only the console's own page may.
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() &&
        (!origin.starts_with("http://") || !SameAuthority(origin.substr(7), host_header))) {
      return refuse(403, "requests from another origin are refused");
    }
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") {
      return refuse(403, "requests from another site are refused");
    }
    if (!token.empty() && req.path != "/login") {
      std::string given = CookieValue(req.get_header_value("Cookie"), cookie);
      const std::string auth = req.get_header_value("Authorization");
      if (auth.starts_with("Bearer ")) given = auth.substr(7);
      if (!SameSecret(given, token)) {
        return refuse(401,
                      "this console needs its token: open the address the server printed at start");
      }
    }
    const bool changes = req.method != "GET" && req.method != "HEAD";
    if (changes && req.get_header_value(kConsoleHeader) != "1") {
      return refuse(
          403, std::string("requests that change data need the header ") + kConsoleHeader + ": 1");
    }
    const int64_t limit =
        req.path == "/api/restore" ? opt().max_restore_bytes : opt().max_message_bytes;
    const std::string length = req.get_header_value("Content-Length");
    int64_t n = 0;
    if (!length.empty()) {
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
      if (ec != std::errc() || end != length.data() + length.size() || n < 0) {
        return refuse(400, "the Content-Length is not one whole number of bytes");
      }
      if (n > limit) {
        return refuse(413, "the request body is larger than the server's limit of " +
                               std::to_string(limit) + " bytes");
      }
    }
    return false;
  }

  // ---- connections ----

  void Wake() {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake[1], &b, 1);
  }

  // Answers a refused head at once and lets the peer read it: the socket is shut for writing
  // and what still arrives is read and dropped (into a fixed buffer) for a second.
  void Refuse(Conn& c, int status, const std::string& why) {
    const std::string body = "{\"error\":" + util::JSONQuote(why) + "}";
    const std::string out = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                            "\r\nContent-Type: application/json; charset=utf-8\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\nContent-Security-Policy: " + kCSP +
                            "\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY"
                            "\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store"
                            "\r\nConnection: close\r\n\r\n" +
                            body;
    [[maybe_unused]] ssize_t n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c.fd, SHUT_WR);
    std::string().swap(c.buf);
    c.closing_until = Clock::now() + std::chrono::seconds(1);
    if (deps.log->Enabled(LogLevel::kInfo)) {
      deps.log->Log(LogLevel::kInfo, "console refused a request from " + QuoteName(c.peer_ip) +
                                         " status=" + std::to_string(status) +
                                         " reason=" + QuoteName(why));
    }
  }

  enum class Next { kWait, kServe, kClose };

  // Looks at what a waiting connection has sent: a head still short of its end, one to refuse,
  // or a request to serve (with its body too when that is small).
  Next Examine(Conn& c, Clock::time_point now) {
    if (c.head_len == 0) {
      size_t end = c.buf.find("\r\n\r\n");
      size_t upto = end == std::string::npos ? c.buf.size() : end + 2;
      if (std::count(c.buf.begin(), c.buf.begin() + static_cast<std::ptrdiff_t>(upto), '\n') >
          limits.header_lines) {
        Refuse(
            c, 431,
            "the request has more than " + std::to_string(limits.header_lines) + " header lines");
        return Next::kWait;
      }
      if (end == std::string::npos || end + 4 > limits.head_bytes) {
        if (c.buf.size() < limits.head_bytes) return Next::kWait;
        Refuse(c, 431,
               "the request head is larger than " + std::to_string(limits.head_bytes) + " bytes");
        return Next::kWait;
      }
      HeadCheck check = CheckHead(std::string_view(c.buf).substr(0, end + 4), MaxBody());
      if (check.status != 0) {
        Refuse(c, check.status, check.why);
        return Next::kWait;
      }
      c.head_len = end + 4;
      c.body_len = check.body_len;
      c.head_done = now;
    }
    if (c.body_len <= static_cast<int64_t>(limits.small_body) &&
        c.buf.size() < c.head_len + static_cast<size_t>(c.body_len)) {
      return Next::kWait;
    }
    return Next::kServe;
  }

  // Reads what a waiting connection sent, into its bounded buffer.
  Next OnReadable(Conn& c, Clock::time_point now) {
    char tmp[16 << 10];
    if (c.closing_until != Clock::time_point()) {
      ssize_t n = ::recv(c.fd, tmp, sizeof tmp, 0);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ? Next::kClose : Next::kWait;
    }
    size_t cap = c.head_len == 0 ? limits.head_bytes : c.head_len + static_cast<size_t>(c.body_len);
    if (c.buf.size() >= cap) return Next::kWait;
    ssize_t n = ::recv(c.fd, tmp, std::min(sizeof tmp, cap - c.buf.size()), 0);
    if (n == 0) return Next::kClose;
    if (n < 0) return errno == EAGAIN || errno == EINTR ? Next::kWait : Next::kClose;
    if (c.buf.empty() && c.head_len == 0) c.head_start = now;
    c.buf.append(tmp, static_cast<size_t>(n));
    c.last_active = now;
    return Examine(c, now);
  }

  // What the clock does to a waiting connection: a head or a small body past its deadline is
  // refused, a connection idle too long closed, a refused one closed after its second.
  Next OnClock(Conn& c, Clock::time_point now) {
    using std::chrono::milliseconds;
    if (c.closing_until != Clock::time_point()) {
      return now >= c.closing_until ? Next::kClose : Next::kWait;
    }
    if (c.head_len > 0) {
      if (now > c.head_done + milliseconds(limits.body_grace_ms) +
                    milliseconds(c.body_len * 1000 / std::max<int64_t>(1, limits.body_rate))) {
        Refuse(c, 408, "the request body came too slowly");
      }
    } else if (!c.buf.empty()) {
      if (now > c.head_start + milliseconds(limits.head_ms)) {
        Refuse(c, 408,
               "the request head took longer than " + std::to_string(limits.head_ms) + " ms");
      }
    } else if (now > c.last_active + milliseconds(limits.idle_ms)) {
      return Next::kClose;
    }
    return Next::kWait;
  }

  void Hand(std::unique_ptr<Conn> c) {
    {
      std::scoped_lock lock(mu);
      ready.push_back(std::move(c));
    }
    ready_cv.notify_one();
  }

  // Takes the new connections; past the limit the connection that has waited longest for a
  // request of its own is closed to make room, and when every one is being served the new one
  // is told so and closed.
  void Accept(std::vector<std::unique_ptr<Conn>>& waiting, Clock::time_point now) {
    for (int i = 0; i < 64; ++i) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->last_active = now;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SocketAddress(fd, true, c->peer_ip, c->peer_port);
      SocketAddress(fd, false, c->local_ip, c->local_port);
      if (open.load() >= limits.connections) {
        auto oldest =
            std::min_element(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
              if (!a) return false;
              if (!b) return true;
              return a->last_active < b->last_active;
            });
        if (oldest != waiting.end() && *oldest) {
          oldest->reset();
          open.fetch_sub(1);
        } else {
          const char kBusy[] =
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          [[maybe_unused]] ssize_t n =
              ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          continue;  // c closes the socket
        }
      }
      open.fetch_add(1);
      waiting.push_back(std::move(c));
    }
  }

  // The pre-reader: one thread that accepts connections and reads every request head.
  void PreRead() {
    std::vector<std::unique_ptr<Conn>> waiting;
    std::vector<pollfd> fds;
    auto drop = [this](std::unique_ptr<Conn>& c) {
      c.reset();
      open.fetch_sub(1);
    };
    while (!stopping) {
      const auto now = Clock::now();
      {
        std::scoped_lock lock(mu);
        for (auto& c : back) {
          // A connection given back may hold the start of its next request already.
          if (!c->buf.empty() && Examine(*c, now) == Next::kServe) {
            ready.push_back(std::move(c));
            ready_cv.notify_one();
          } else {
            waiting.push_back(std::move(c));
          }
        }
        back.clear();
      }
      std::erase(waiting, nullptr);
      for (auto& c : waiting) {
        if (OnClock(*c, now) == Next::kClose) drop(c);
      }
      std::erase(waiting, nullptr);
      fds.clear();
      fds.push_back({listen_fd, POLLIN, 0});
      fds.push_back({wake[0], POLLIN, 0});
      for (auto& c : waiting) fds.push_back({c->fd, POLLIN, 0});
      int rc = ::poll(fds.data(), fds.size(), 100);
      if (rc <= 0) continue;
      if (fds[1].revents) {
        char tmp[64];
        while (::read(wake[0], tmp, sizeof tmp) > 0) {
        }
      }
      const auto t = Clock::now();
      for (size_t i = 0; i < waiting.size(); ++i) {
        if (fds[i + 2].revents == 0) continue;
        Next next = OnReadable(*waiting[i], t);
        if (next == Next::kClose) drop(waiting[i]);
        if (next == Next::kServe) Hand(std::move(waiting[i]));
      }
      if (fds[0].revents) Accept(waiting, t);
    }
    for (auto& c : waiting) {
      if (c) drop(c);
    }
  }

  // Serves one request of `c`; whether the connection may carry another.
  bool Serve(Conn& c) {
    ConnStream strm(c, limits, stopping);
    bool closed = false;
    const bool ok = http.Serve(strm, stopping.load(), closed);
    strm.Consumed();
    if (c.buf.empty()) std::string().swap(c.buf);  // an idle connection holds no buffer
    if (!ok || closed || strm.failed() || strm.unread() > 0 || stopping) return false;
    c.head_len = 0;
    c.body_len = 0;
    c.last_active = Clock::now();
    c.head_start = c.last_active;
    return true;
  }

  void Handle() {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::unique_lock lock(mu);
        ready_cv.wait(lock, [this] { return stopping || !ready.empty(); });
        if (stopping) return;
        c = std::move(ready.front());
        ready.pop_front();
        busy.insert(c->fd);
      }
      const bool keep = Serve(*c);
      {
        std::scoped_lock lock(mu);
        busy.erase(c->fd);
        if (keep && !stopping) back.push_back(std::move(c));
      }
      if (c) {
        c.reset();
        open.fetch_sub(1);
      } else {
        Wake();
      }
    }
  }

  // Binds the listening socket (non-blocking) and returns the port bound, or an error.
  util::Result<int> Listen(int want_port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(want_port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
      return util::Error::New("console: cannot resolve " + QuoteName(host) + ": " +
                              gai_strerror(rc));
    }
    std::string why = "no address";
    for (addrinfo* ai = found; ai && listen_fd < 0; ai = ai->ai_next) {
      int fd =
          ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
        listen_fd = fd;
      } else {
        why = std::strerror(errno);
        ::close(fd);
      }
    }
    ::freeaddrinfo(found);
    if (listen_fd < 0)
      return util::Error::New("console: cannot listen on " + HostPort(want_port) + ": " + why);
    std::string ip;
    int bound = 0;
    SocketAddress(listen_fd, false, ip, bound);
    return bound;
  }

  // The database and collection named by the query parameters, checked; false after answering.
  bool Names(const httplib::Request& req, httplib::Response& res, std::string& db,
             std::string* coll) const {
    db = req.get_param_value("db");
    if (util::Error err = CheckName("database", db)) {
      SendError(res, err);
      return false;
    }
    if (coll) {
      *coll = req.get_param_value("coll");
      if (util::Error err = CheckName("collection", *coll)) {
        SendError(res, err);
        return false;
      }
    }
    return true;
  }

  void ListDBs(const httplib::Request&, httplib::Response& res) const {
    std::string out = "{\"dbs\":[";
    bool first_db = true;
    for (const std::string& db : deps.store->ListDBs()) {
      util::Result<std::vector<std::string>> colls = deps.store->CollNames(db);
      if (!colls.ok()) continue;  // dropped meanwhile
      out += first_db ? "{\"name\":" : ",{\"name\":";
      first_db = false;
      util::JSONQuoteTo(out, db);
      out += ",\"colls\":[";
      bool first = true;
      for (const std::string& c : *colls) {
        util::Result<int64_t> n = deps.store->Count(db, c);
        out += first ? "{\"name\":" : ",{\"name\":";
        first = false;
        util::JSONQuoteTo(out, c);
        out += ",\"count\":" + std::to_string(n.ok() ? *n : 0) + "}";
      }
      out += "]}";
    }
    out += "]}";
    SendJSON(res, 200, out);
  }

  void ListDocs(const httplib::Request& req, httplib::Response& res) const {
    std::string db, coll;
    if (!Names(req, res, db, &coll)) return;
    int64_t skip = 0, limit = 0;
    if (!IntParam(req, "skip", 0, skip) || !IntParam(req, "limit", kDefaultPage, limit) ||
        limit > kMaxPage) {
      SendError(res, 400, "skip and limit must be whole numbers, limit at most 1000");
      return;
    }
    util::Result<std::vector<DocPtr>> docs = deps.store->Scan(db, coll);
    if (!docs.ok()) return SendError(res, docs.error());
    SendJSON(res, 200, DocPage(*docs, skip, limit));
  }

  void GetDoc(const httplib::Request& req, httplib::Response& res) const {
    std::string db, coll;
    if (!Names(req, res, db, &coll)) return;
    util::Result<DocPtr> doc = deps.store->Get(db, coll, req.get_param_value("id"));
    if (!doc.ok()) return SendError(res, doc.error());
    SendJSON(res, 200, OneDoc(**doc, req.get_param_value("form") == "view"));
  }

  // Stores the document of the body; with an id parameter, replaces that existing document
  // (keeping its metadata), whose identifier the body must keep.
  void PutDoc(const httplib::Request& req, httplib::Response& res) const {
    std::string db, coll;
    if (!Names(req, res, db, &coll)) return;
    util::Result<DocPtr> doc = MakeDoc(req.body, WriteMeta{util::Time::NowUTC(), 0, {}});
    if (!doc.ok()) return SendError(res, doc.error());
    if (!req.has_param("id")) {
      util::Result<std::vector<std::string>> ids = deps.store->Put(db, coll, {*doc});
      if (!ids.ok()) return SendError(res, ids.error());
      return SendJSON(res, 201, "{\"id\":" + util::JSONQuote(ids->front()) + "}");
    }
    const std::string id = req.get_param_value("id");
    if ((*doc)->id != id) {
      return SendError(res, 400, "the document's _id must stay " + util::JSONQuote(id));
    }
    util::Result<DocPtr> updated =
        deps.store->Update(db, coll, id, [&](const StoredDoc& old) -> util::Result<DocPtr> {
          return ReplaceDoc(old, (*doc)->doc(), std::nullopt, std::nullopt);
        });
    if (!updated.ok()) return SendError(res, updated.error());
    SendJSON(res, 200, OneDoc(**updated, false));
  }

  void DeleteDoc(const httplib::Request& req, httplib::Response& res) const {
    std::string db, coll;
    if (!Names(req, res, db, &coll)) return;
    if (util::Error err = deps.store->Delete(db, coll, req.get_param_value("id"))) {
      return SendError(res, err);
    }
    SendJSON(res, 200, "{}");
  }

  void DropColl(const httplib::Request& req, httplib::Response& res) const {
    std::string db, coll;
    if (!Names(req, res, db, &coll)) return;
    if (util::Error err = deps.store->DropColl(db, coll)) return SendError(res, err);
    SendJSON(res, 200, "{}");
  }

  // The body: {"conds":[...], "all":true, "skip":0, "limit":50, "sort":"field", "desc":false},
  // every member optional. Answers the matching documents as ListDocs does.
  void Query(const httplib::Request& req, httplib::Response& res) const {
    std::string db, coll;
    if (!Names(req, res, db, &coll)) return;
    const std::string& body = req.body.empty() ? std::string("{}") : req.body;
    if (util::Error err = util::JSONValidate(body, util::JSONCheck::Strict())) {
      return SendError(res, 400, "the query is not valid JSON: " + err.message());
    }
    if (body.find_first_not_of(" \t\r\n") == std::string::npos ||
        body[body.find_first_not_of(" \t\r\n")] != '{') {
      return SendError(res, 400, "the query must be a JSON object");
    }
    auto member = [&](const char* name) { return util::JSONGet(body, name); };
    const util::PathResult conds = member("conds"), all = member("all"), skip = member("skip"),
                           limit = member("limit"), sort = member("sort"), desc = member("desc");
    auto whole = [](const util::PathResult& r, int64_t def, int64_t max, int64_t& out) {
      if (!r.Exists()) {
        out = def;
        return true;
      }
      if (r.kind != util::JSONKind::kNumber || r.num < 0 || r.num > static_cast<double>(max) ||
          r.num != static_cast<double>(static_cast<int64_t>(r.num))) {
        return false;
      }
      out = static_cast<int64_t>(r.num);
      return true;
    };
    int64_t from = 0, count = 0;
    if (!whole(skip, 0, INT32_MAX, from) || !whole(limit, kDefaultPage, kMaxPage, count)) {
      return SendError(res, 400, "skip and limit must be whole numbers, limit at most 1000");
    }
    if (sort.Exists() && sort.kind != util::JSONKind::kString) {
      return SendError(res, 400, "sort must be a field name");
    }
    for (const auto& [name, flag] : {std::pair{"all", &all}, std::pair{"desc", &desc}}) {
      if (flag->Exists() && flag->kind != util::JSONKind::kTrue &&
          flag->kind != util::JSONKind::kFalse) {
        return SendError(res, 400, std::string(name) + " must be true or false");
      }
    }
    // A pattern that does not compile would match nothing: say so instead.
    if (conds.Exists() && conds.kind == util::JSONKind::kJSON) {
      std::string bad;
      int index = 0;
      util::JSONAnyElement(conds.raw, [&](const util::PathResult& c) {
        ++index;
        if (util::JSONGet(c.raw, "op").str != "$regex") return false;
        const util::PathResult val = util::JSONGet(c.raw, "val");
        if (val.kind != util::JSONKind::kString) {
          bad = "condition " + std::to_string(index) + ": $regex needs a text pattern";
          return true;
        }
        RE2 re(val.str, RE2::Quiet);
        if (!re.ok()) {
          bad =
              "condition " + std::to_string(index) + ": invalid regular expression: " + re.error();
        }
        return !bad.empty();
      });
      if (!bad.empty()) return SendError(res, 400, bad);
    }
    util::Result<server::Query> q = server::Query::Parse(conds.Exists() ? conds.raw : std::string(),
                                                         all.kind != util::JSONKind::kFalse);
    if (!q.ok()) return SendError(res, q.error());
    util::Result<std::vector<DocPtr>> docs = deps.store->Scan(db, coll);
    if (!docs.ok()) return SendError(res, docs.error());
    std::vector<DocPtr> hits;
    for (DocPtr& d : *docs) {
      if (q->Matches(d->doc())) hits.push_back(std::move(d));
    }
    if (sort.Exists() && !sort.str.empty()) {
      // Each document's value read once, then a stable sort in the library's cursor order.
      std::vector<std::pair<util::PathResult, DocPtr>> keyed;
      keyed.reserve(hits.size());
      for (DocPtr& d : hits) keyed.emplace_back(util::JSONGet(d->doc(), sort.str), std::move(d));
      const bool down = desc.raw == "true";
      std::stable_sort(keyed.begin(), keyed.end(), [down](const auto& a, const auto& b) {
        return down ? PathResultLess(b.first, a.first) : PathResultLess(a.first, b.first);
      });
      hits.clear();
      for (auto& k : keyed) hits.push_back(std::move(k.second));
    }
    SendJSON(res, 200, DocPage(hits, from, count));
  }

  void Locks(const httplib::Request&, httplib::Response& res) const {
    std::string out = "{\"shields\":[";
    bool first = true;
    auto names = [&out](const std::vector<std::string>& v) {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        util::JSONQuoteTo(out, v[i]);
      }
      out += ']';
    };
    for (const Shields::Info& s : deps.shields->List()) {
      out += first ? "{\"db\":" : ",{\"db\":";
      first = false;
      util::JSONQuoteTo(out, s.db);
      out += ",\"owner\":";
      util::JSONQuoteTo(out, s.owner);
      out += ",\"exclusive\":";
      names(s.exclusive);
      out += ",\"shared\":";
      names(s.shared);
      out += ",\"heldMs\":" + std::to_string(s.held.count()) + "}";
    }
    out += "],\"subscriptions\":[";
    first = true;
    for (const Broker::SubInfo& s : deps.broker->List()) {
      out += first ? "{\"client\":" : ",{\"client\":";
      first = false;
      util::JSONQuoteTo(out, s.client);
      out += ",\"db\":";
      util::JSONQuoteTo(out, s.db);
      out += ",\"coll\":";
      util::JSONQuoteTo(out, s.coll);
      out += ",\"event\":" + std::to_string(s.event) +
             ",\"attached\":" + (s.attached ? "true" : "false") +
             ",\"queued\":" + std::to_string(s.queued) +
             ",\"queuedBytes\":" + std::to_string(s.queued_bytes) + "}";
    }
    out += "]}";
    SendJSON(res, 200, out);
  }

  // Server-sent events: one "data:" line of {"db","coll","id","evt"} per change of the
  // database (and collection, when named), fed by a broker subscription of its own that ends
  // with the connection.
  void Events(const httplib::Request& req, httplib::Response& res) {
    std::string db = req.get_param_value("db"), coll = req.get_param_value("coll");
    if (!db.empty()) {
      if (util::Error err = CheckName("database", db)) return SendError(res, err);
    }
    if (!coll.empty()) {
      if (util::Error err = CheckName("collection", coll)) return SendError(res, err);
    }
    if (live.fetch_add(1) >= kMaxLiveStreams) {
      live.fetch_sub(1);
      return SendError(res, 429, "too many live-change streams are open");
    }
    util::Result<std::string> uid = util::UID();
    if (!uid.ok()) {
      live.fetch_sub(1);
      return SendError(res, 500, "cannot make a subscription identifier");
    }
    const std::string sub_id = "console-" + *uid;
    util::Result<Broker::Attachment> att =
        deps.broker->Attach(sub_id, db, coll, EvtAny, "console " + req.remote_addr);
    if (!att.ok()) {
      live.fetch_sub(1);
      return SendError(res, 429, att.error().message());  // the broker's subscription limits
    }
    auto attachment = std::make_shared<Broker::Attachment>(std::move(*att));
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, attachment, opened = false](size_t, httplib::DataSink& sink) mutable {
          std::string out;
          if (!opened) {
            out = "retry: 1000\n: open\n\n";  // lets the page know at once that it is live
            opened = true;
          }
          Broker::End end = Broker::End::kOpen;
          std::vector<ChangeEvent> events =
              stopping ? std::vector<ChangeEvent>()
                       : attachment->sub->Next(attachment->gen, std::chrono::seconds(1), end);
          for (const ChangeEvent& e : events) {
            out += "data: {\"db\":";
            util::JSONQuoteTo(out, e.db);
            out += ",\"coll\":";
            util::JSONQuoteTo(out, e.coll);
            out += ",\"id\":";
            util::JSONQuoteTo(out, e.id);
            out += ",\"evt\":" + std::to_string(e.op) + "}\n\n";
          }
          // A comment when idle, so a closed connection is noticed within a second.
          if (out.empty()) out = ":\n\n";
          if (!sink.write(out.data(), out.size())) return false;
          if (stopping || end != Broker::End::kOpen) sink.done();
          return true;
        },
        [this, attachment, sub_id](bool) {
          deps.broker->Detach(*attachment, {});
          (void)deps.broker->Unsubscribe(sub_id);
          live.fetch_sub(1);
        });
  }

  // The database's backup archive, streamed as it is made (the same archive as BackupDB).
  void Backup(const httplib::Request& req, httplib::Response& res) const {
    std::string db;
    if (!Names(req, res, db, nullptr)) return;
    util::Result<std::vector<CollDocs>> colls = deps.store->ScanColls(db, {});
    if (!colls.ok()) return SendError(res, colls.error());
    auto snapshot = std::make_shared<std::vector<CollDocs>>(std::move(*colls));
    res.set_header("Content-Disposition", "attachment; filename=\"backup.zip\"; filename*=UTF-8''" +
                                              PercentEncode(db) + ".zip");
    res.set_header("Cache-Control", "no-store");
    int threads = opt().backup_threads;
    if (threads <= 0) {
      threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
    }
    ZipStreamWriter::Options zip{
        .level = opt().backup_level, .chunk_size = 64 << 10, .threads = threads};
    res.set_chunked_content_provider("application/zip", [this, snapshot, zip, db](
                                                            size_t, httplib::DataSink& sink) {
      util::Error err = WriteArchive(*snapshot, zip, [&](std::string_view piece) {
        return sink.write(piece.data(), piece.size()) ? util::Error()
                                                      : util::Error::New("the browser went away");
      });
      if (err) {
        // Ending without the last chunk makes the download fail instead of leaving a
        // truncated archive.
        deps.log->Log(LogLevel::kWarn,
                      "console backup of " + QuoteName(db) + " failed: " + err.message());
        return false;
      }
      sink.done();
      return true;
    });
  }

  // Replaces the collections held in the uploaded archive. Without force=1 a database that
  // holds documents is refused with 409, so the page can ask first.
  void Restore(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader) const {
    std::string db;
    if (!Names(req, res, db, nullptr)) return;
    const bool force = req.get_param_value("force") == "1";
    int64_t held = 0;
    if (!force) {
      util::Result<std::vector<std::string>> colls = deps.store->CollNames(db);
      for (const std::string& c : colls.ok() ? *colls : std::vector<std::string>()) {
        util::Result<int64_t> n = deps.store->Count(db, c);
        held += n.ok() ? *n : 0;
      }
    }
    util::Result<TempFile> tmp = TempFile::Create(opt().tmp_dir);
    if (!tmp.ok()) return SendError(res, tmp.error());
    int64_t total = 0;
    util::Error err;
    // The body is read in every case (the Guard has bounded it), so the connection stays usable.
    reader([&](const char* data, size_t n) {
      total += static_cast<int64_t>(n);
      if (held > 0 || err || total > opt().max_restore_bytes) return true;
      err = tmp->Append(std::string_view(data, n));
      return true;
    });
    if (held > 0) {
      return SendError(res, 409,
                       "database " + db + " holds " + std::to_string(held) +
                           " documents; restore with force=1 to replace its collections");
    }
    if (total > opt().max_restore_bytes) {
      return SendError(res, 413,
                       "restore upload is larger than the server's limit of " +
                           std::to_string(opt().max_restore_bytes) + " bytes");
    }
    if (err) return SendError(res, err);
    util::Result<std::vector<CollDocs>> archive =
        ReadArchive(tmp->path(), {},
                    {.max_bytes = static_cast<uint64_t>(opt().max_archive_bytes),
                     .max_line = static_cast<size_t>(opt().max_line_bytes)});
    if (!archive.ok()) return SendError(res, archive.error());
    if (util::Error e = deps.store->ReplaceColls(db, *archive)) return SendError(res, e);
    std::string out = "{\"colls\":[";
    for (size_t i = 0; i < archive->size(); ++i) {
      out += i ? ",{\"name\":" : "{\"name\":";
      util::JSONQuoteTo(out, (*archive)[i].first);
      out += ",\"count\":" + std::to_string((*archive)[i].second.size()) + "}";
    }
    out += "]}";
    SendJSON(res, 200, out);
  }

  // GET /login?token=T: keeps the token in a cookie of this origin only and opens the page.
  void Login(const httplib::Request& req, httplib::Response& res) const {
    if (token.empty()) {
      res.set_redirect("/", 303);
      return;
    }
    if (!SameSecret(req.get_param_value("token"), token)) {
      return SendError(res, 401, "wrong console token");
    }
    res.set_header("Set-Cookie", cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect("/", 303);
  }

  void Routes() {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    http.set_pre_routing_handler([this](Req req, Res res) {
      return Guard(req, res) ? httplib::Server::HandlerResponse::Handled
                             : httplib::Server::HandlerResponse::Unhandled;
    });
    http.Get("/login", [this](Req req, Res res) { Login(req, res); });
    http.Get("/api/dbs", [this](Req req, Res res) { ListDBs(req, res); });
    http.Get("/api/docs", [this](Req req, Res res) { ListDocs(req, res); });
    http.Get("/api/doc", [this](Req req, Res res) { GetDoc(req, res); });
    http.Post("/api/doc", [this](Req req, Res res) { PutDoc(req, res); });
    http.Put("/api/doc", [this](Req req, Res res) { PutDoc(req, res); });
    http.Delete("/api/doc", [this](Req req, Res res) { DeleteDoc(req, res); });
    http.Delete("/api/coll", [this](Req req, Res res) { DropColl(req, res); });
    http.Post("/api/query", [this](Req req, Res res) { Query(req, res); });
    http.Get("/api/locks", [this](Req req, Res res) { Locks(req, res); });
    http.Get("/api/events", [this](Req req, Res res) { Events(req, res); });
    http.Get("/api/backup", [this](Req req, Res res) { Backup(req, res); });
    http.Post("/api/restore", [this](Req req, Res res, const httplib::ContentReader& reader) {
      Restore(req, res, reader);
    });
    http.Get(R"(/[A-Za-z0-9_.\-]*)", [](Req req, Res res) {
      const Asset* a = FindAsset(req.path);
      if (!a) return SendError(res, 404, "no such page");
      res.set_content(std::string(a->body), std::string(a->type));
    });
    http.set_error_handler([](Req, Res res) {
      if (res.body.empty()) SendError(res, res.status, "request refused");
    });
    http.set_exception_handler(
        [](Req, Res res, std::exception_ptr) { SendError(res, 500, "internal error"); });
    // Every answer: no framing, no sniffing, no referrer, the strict policy, no caching of data.
    http.set_post_routing_handler([](Req req, Res res) {
      res.set_header("Content-Security-Policy", kCSP);
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("Referrer-Policy", "no-referrer");
      if (req.path.starts_with("/api/") && !res.has_header("Cache-Control")) {
        res.set_header("Cache-Control", "no-store");
      }
    });
    http.set_logger([this](Req req, const httplib::Response& res) {
      // One line per API call, as the gRPC service logs its calls: method, path, names and
      // status, never document identifiers or contents, nor the token. The page's files only
      // at debug level.
      const bool api = req.path.starts_with("/api/");
      const LogLevel level = !api                ? LogLevel::kDebug
                             : res.status >= 500 ? LogLevel::kWarn
                                                 : LogLevel::kInfo;
      if (!deps.log->Enabled(level)) return;
      // Every text from the request is quoted, control characters escaped: a path cannot
      // forge a line of its own.
      std::string line = "console " + QuoteName(req.method) + " " + QuoteName(req.path);
      for (const char* name : {"db", "coll"}) {
        if (req.has_param(name)) {
          line += std::string(" ") + name + "=" + QuoteName(req.get_param_value(name));
        }
      }
      deps.log->Log(level, line + " status=" + std::to_string(res.status));
    });
  }
};

Console::Console(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Console::~Console() { Stop(); }

int Console::port() const { return impl_->port; }

const std::string& Console::token() const { return impl_->token; }

std::string Console::base_url() const { return "http://" + impl_->HostPort() + "/"; }

std::string Console::url() const {
  return impl_->token.empty() ? base_url() : base_url() + "login?token=" + impl_->token;
}

util::Result<std::unique_ptr<Console>> Console::Start(const ConsoleDeps& deps,
                                                      const ConsoleOptions& options,
                                                      const ConsoleLimits& limits) {
  util::Result<std::pair<std::string, int>> addr = SplitAddr(options.addr);
  if (!addr.ok()) return addr.error();
  auto impl = std::make_unique<Impl>(deps);
  impl->limits = limits;
  impl->host = addr->first;
  if (!IsLoopbackHost(impl->host)) {
    impl->token = options.token;
    if (impl->token.empty()) {
      util::Result<std::string> t = NewToken();
      if (!t.ok()) return t.error();
      impl->token = *t;
    }
  }
  impl->any_host = IsWildcardHost(impl->host);
  impl->bound_ip = ParseIP(impl->host);
  httplib::Server& http = impl->http;
  http.set_payload_max_length(static_cast<size_t>(impl->MaxBody()));
  impl->Routes();
  util::Result<int> port = impl->Listen(addr->second);
  if (!port.ok()) return port.error();
  impl->port = *port;
  impl->cookie = kTokenCookie + std::to_string(impl->port);
  if (::pipe2(impl->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    return util::Error::New(std::string("console: cannot make a pipe: ") + std::strerror(errno));
  }
  impl->http.SetRunning(true);
  Impl* p = impl.get();
  auto console = std::unique_ptr<Console>(new Console(std::move(impl)));
  try {
    p->prereader = std::thread([p] { p->PreRead(); });
    for (int i = 0; i < std::max(1, limits.handler_threads); ++i) {
      p->handlers.emplace_back([p] { p->Handle(); });
    }
  } catch (const std::system_error& e) {
    console->Stop();
    return util::Error::New(std::string("console: cannot start its threads: ") + e.what());
  }
  return console;
}

void Console::Stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  s.http.SetRunning(false);
  {
    // Wakes the handlers, and those serving a connection out of their reads and writes.
    std::scoped_lock lock(s.mu);
    for (int fd : s.busy) ::shutdown(fd, SHUT_RDWR);
  }
  s.ready_cv.notify_all();
  if (s.wake[1] >= 0) s.Wake();
  if (s.prereader.joinable()) s.prereader.join();
  for (std::thread& t : s.handlers) {
    if (t.joinable()) t.join();
  }
}

}  // namespace quarndb::server::http
