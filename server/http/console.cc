#include "server/http/console.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "server/backup.h"
#include "server/broker.h"
#include "server/envelope.h"
#include "server/http/assets.h"
#include "server/logger.h"
#include "server/names.h"
#include "server/query.h"
#include "server/server.h"
#include "server/shields.h"
#include "server/store.h"
#include <quarndb/documentsorter.h>
#include <quarndb/util/json.h>
#include <quarndb/util/uid.h>

namespace quarndb::server::http {
namespace {

using Clock = std::chrono::steady_clock;

// The header the page sends with every request that changes something.
constexpr char kConsoleHeader[] = "X-QuarnDB-Console";
// The cookie that carries the token after a login.
constexpr char kTokenCookie[] = "quarndb_console";
// Live-change streams open at once; each holds one of the handler threads.
constexpr int kMaxLiveStreams = 8;
constexpr int kHandlerThreads = kMaxLiveStreams + 8;
// Documents in one page of a list when the request names no limit, and at most.
constexpr int64_t kDefaultPage = 50;
constexpr int64_t kMaxPage = 1000;

constexpr char kCSP[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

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
std::string OneDoc(const StoredDoc& d) {
  std::string out;
  AppendDoc(out, d);
  util::Result<std::string> pretty = util::JSONIndent(d.doc());
  out.pop_back();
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

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, kLoop6);
  }
  return false;
}

struct Console::Impl {
  ConsoleDeps deps;
  std::string host;  // as bound, without brackets
  int port = 0;
  std::string token;               // empty: none needed
  std::vector<std::string> hosts;  // accepted Host headers; empty: any (wildcard address)
  httplib::Server http;
  std::thread listener;
  std::atomic<bool> listened{false};  // the listener's loop has returned
  std::atomic<bool> stopping{false};
  std::atomic<int> live{0};  // open live-change streams

  explicit Impl(const ConsoleDeps& d) : deps(d) {}

  const ServerOptions& opt() const { return *deps.options; }

  std::string HostPort() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
  }

  // Refuses what must not reach a handler; returns whether it answered.
  bool Guard(const httplib::Request& req, httplib::Response& res) const {
    const std::string host_header = req.get_header_value("Host");
    if (!hosts.empty() && std::find(hosts.begin(), hosts.end(), host_header) == hosts.end()) {
      SendError(res, 421, "the Host header does not name this console");
      return true;
    }
    // Browsers name the page that sent a request; only the console's own page may.
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != "http://" + host_header) {
      SendError(res, 403, "requests from another origin are refused");
      return true;
    }
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") {
      SendError(res, 403, "requests from another site are refused");
      return true;
    }
    if (!token.empty() && req.path != "/login") {
      std::string given = CookieValue(req.get_header_value("Cookie"), kTokenCookie);
      const std::string auth = req.get_header_value("Authorization");
      if (auth.starts_with("Bearer ")) given = auth.substr(7);
      if (!SameSecret(given, token)) {
        SendError(res, 401,
                  "this console needs its token: open the address the server printed at start");
        return true;
      }
    }
    const bool changes = req.method != "GET" && req.method != "HEAD";
    if (changes && req.get_header_value(kConsoleHeader) != "1") {
      SendError(res, 403,
                std::string("requests that change data need the header ") + kConsoleHeader + ": 1");
      return true;
    }
    if (req.has_header("Transfer-Encoding")) {
      SendError(res, 411, "send the body with a Content-Length");
      res.set_header("Connection", "close");  // the body was not read
      return true;
    }
    const int64_t limit =
        req.path == "/api/restore" ? opt().max_restore_bytes : opt().max_message_bytes;
    const std::string length = req.get_header_value("Content-Length");
    int64_t n = 0;
    if (!length.empty()) {
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
      if (ec != std::errc() || end != length.data() + length.size() || n > limit) {
        SendError(res, 413,
                  "the request body is larger than the server's limit of " + std::to_string(limit) +
                      " bytes");
        return true;
      }
    }
    return false;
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
    SendJSON(res, 200, OneDoc(**doc));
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
    SendJSON(res, 200, OneDoc(**updated));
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
    util::Result<server::Query> q =
        server::Query::Parse(conds.Exists() ? conds.raw : std::string(), all.raw != "false");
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
    res.set_header("Set-Cookie",
                   std::string(kTokenCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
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
      std::string line = "console " + req.method + " " + req.path;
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
                                                      const ConsoleOptions& options) {
  util::Result<std::pair<std::string, int>> addr = SplitAddr(options.addr);
  if (!addr.ok()) return addr.error();
  auto impl = std::make_unique<Impl>(deps);
  impl->host = addr->first;
  if (!IsLoopbackHost(impl->host)) {
    impl->token = options.token;
    if (impl->token.empty()) {
      util::Result<std::string> t = NewToken();
      if (!t.ok()) return t.error();
      impl->token = *t;
    }
  }
  httplib::Server& http = impl->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(kHandlerThreads); };
  http.set_keep_alive_timeout(2);  // how long Stop may wait for an idle connection
  http.set_read_timeout(30);
  http.set_write_timeout(30);
  http.set_payload_max_length(static_cast<size_t>(
      std::max(deps.options->max_message_bytes, deps.options->max_restore_bytes)));
  impl->Routes();
  if (addr->second == 0) {
    impl->port = http.bind_to_any_port(impl->host);
  } else if (http.bind_to_port(impl->host, addr->second)) {
    impl->port = addr->second;
  }
  if (impl->port <= 0) return util::Error::New("console: cannot listen on " + options.addr);
  if (!IsWildcardHost(impl->host)) {
    std::string p = ":" + std::to_string(impl->port);
    impl->hosts.push_back(impl->HostPort());
    if (IsLoopbackHost(impl->host)) {
      for (const char* h : {"localhost", "127.0.0.1", "[::1]"}) impl->hosts.push_back(h + p);
    }
  }
  try {
    impl->listener = std::thread([p = impl.get()] {
      p->http.listen_after_bind();
      p->listened = true;
    });
  } catch (const std::system_error& e) {
    return util::Error::New(std::string("console: cannot start its thread: ") + e.what());
  }
  return std::unique_ptr<Console>(new Console(std::move(impl)));
}

void Console::Stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  // stop() closes the listening socket, and the listener then joins the handler threads; it
  // does nothing before the loop has begun, so it is repeated until the loop has returned.
  if (s.listener.joinable()) {
    while (!s.listened) {
      s.http.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    s.listener.join();
  }
}

}  // namespace quarndb::server::http
