#include "cli/s3client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace quarndb::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

std::string AmzDateNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string CanonicalQuery(const std::map<std::string, std::string>& query) {
  // std::map orders the names by their bytes, which for the unreserved characters S3 uses in
  // names is also the order of their encodings.
  std::string out;
  for (const auto& kv : query) {
    if (!out.empty()) out += '&';
    out += UriEncode(kv.first, false) + "=" + UriEncode(kv.second, false);
  }
  return out;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether a failed transfer may succeed when tried again: the connection broke, timed out or
// was refused, not a fault of TLS verification or of our request.
bool RetryableCurl(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

bool RetryableStatus(long status) { return status >= 500 || status == 429 || status == 408; }

// Where a response body goes: at most `limit` bytes, so that a store ignoring a range (or a
// response much larger than expected) cannot fill the memory.
struct BodySink {
  std::string* body;
  const std::map<std::string, std::string>* headers;
  size_t limit;
  bool overflow = false;
};

size_t OnBody(char* p, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->body->empty()) {
    // The whole body at once rather than by doubling, when its length is announced.
    auto length = sink->headers->find("content-length");
    if (length != sink->headers->end()) {
      sink->body->reserve(
          std::min<size_t>(sink->limit, std::strtoull(length->second.c_str(), nullptr, 10)));
    }
  }
  if (sink->body->size() + size * n > sink->limit) {
    sink->overflow = true;
    return 0;  // ends the transfer
  }
  sink->body->append(p, size * n);
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after a redirect or an interim answer)
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    (*headers)[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::atomic<bool>*>(user);
  return stop != nullptr && stop->load() ? 1 : 0;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void Add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
};

}  // namespace

std::string UriEncode(std::string_view s, bool keepSlash) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 15]);
    }
  }
  return out;
}

std::string HexSHA256(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return Hex(d, sizeof d);
}

std::string XmlText(std::string_view xml, std::string_view tag, size_t* from) {
  size_t start = from != nullptr ? *from : 0;
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t a = start == std::string_view::npos ? std::string_view::npos : xml.find(open, start);
  size_t b = a == std::string_view::npos ? a : xml.find(close, a + open.size());
  if (b == std::string_view::npos) {
    if (from != nullptr) *from = std::string_view::npos;
    return "";
  }
  if (from != nullptr) *from = b + close.size();
  std::string_view raw = xml.substr(a + open.size(), b - a - open.size());
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out.push_back(raw[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto& [name, ch] : kEntities) {
      if (raw.substr(i).starts_with(name)) {
        out.push_back(ch);
        i += name.size() - 1;
        done = true;
        break;
      }
    }
    if (!done && raw.substr(i).starts_with("&#")) {
      size_t semi = raw.find(';', i);
      if (semi != std::string_view::npos) {
        const bool hex = i + 2 < raw.size() && (raw[i + 2] == 'x' || raw[i + 2] == 'X');
        const std::string num(raw.substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2)));
        const long cp = std::strtol(num.c_str(), nullptr, hex ? 16 : 10);
        if (cp > 0 && cp < 0x80) {
          out.push_back(static_cast<char>(cp));
          i = semi;
          done = true;
        }
      }
    }
    if (!done) out.push_back('&');
  }
  return out;
}

std::string S3ErrorText(const S3Response& res) {
  std::string code = XmlText(res.body, "Code"), message = XmlText(res.body, "Message");
  if (code.empty()) {
    // A HEAD or a store that sends no error document: the status says what there is.
    switch (res.status) {
      case 403:
        code = "AccessDenied";
        break;
      case 404:
        code = "NotFound";
        break;
      default:
        code = "HTTP error";
        break;
    }
  }
  std::string out = code;
  if (!message.empty()) out += ": " + message;
  return out + " (HTTP " + std::to_string(res.status) + ")";
}

util::Result<S3Config> S3Config::FromEnvironment() {
  S3Config c;
  c.accessKey = Env("AWS_ACCESS_KEY_ID");
  c.secretKey = Env("AWS_SECRET_ACCESS_KEY");
  c.sessionToken = Env("AWS_SESSION_TOKEN");
  if (std::string r = Env("AWS_REGION"); !r.empty()) c.region = r;
  c.endpoint = Env("AWS_ENDPOINT_URL_S3");
  if (c.endpoint.empty()) c.endpoint = Env("AWS_ENDPOINT_URL");
  if (c.accessKey.empty() || c.secretKey.empty()) {
    return util::Error::New(
        "no credentials for the bucket: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  }
  while (c.endpoint.ends_with('/')) c.endpoint.pop_back();
  if (!c.endpoint.empty()) {
    const size_t scheme = c.endpoint.find("://");
    const std::string s = scheme == std::string::npos ? "" : Lower(c.endpoint.substr(0, scheme));
    if ((s != "http" && s != "https") || c.endpoint.size() == scheme + 3 ||
        c.endpoint.find('/', scheme + 3) != std::string::npos) {
      return util::Error::New("endpoint " + c.endpoint +
                              " is not an http:// or https:// URL of a host[:port]");
    }
  }
  return c;
}

std::string SigV4Authorization(const S3Config& cfg, const SigV4Request& r) {
  std::map<std::string, std::string> headers = r.headers;
  headers["host"] = r.host;
  headers["x-amz-content-sha256"] = r.payloadSHA256;
  headers["x-amz-date"] = r.amzDate;
  std::string canonHeaders, signedHeaders;
  for (const auto& kv : headers) {
    canonHeaders += kv.first + ":" + Trim(kv.second) + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += kv.first;
  }
  const std::string canonical = r.method + "\n" + r.path + "\n" + CanonicalQuery(r.query) + "\n" +
                                canonHeaders + "\n" + signedHeaders + "\n" + r.payloadSHA256;
  const std::string day = r.amzDate.substr(0, 8);
  const std::string scope = day + "/" + cfg.region + "/s3/aws4_request";
  const std::string toSign =
      "AWS4-HMAC-SHA256\n" + r.amzDate + "\n" + scope + "\n" + HexSHA256(canonical);
  std::string key = Hmac("AWS4" + cfg.secretKey, day);
  key = Hmac(key, cfg.region);
  key = Hmac(key, "s3");
  key = Hmac(key, "aws4_request");
  const std::string sig = Hmac(key, toSign);
  return "AWS4-HMAC-SHA256 Credential=" + cfg.accessKey + "/" + scope +
         ", SignedHeaders=" + signedHeaders +
         ", Signature=" + Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

S3Client::S3Client(S3Config cfg, S3RetryPolicy retry) : cfg_(std::move(cfg)), retry_(retry) {
  InitCurlOnce();
}

struct S3Connection::Impl {
  std::shared_ptr<const S3Client> client;
  const std::atomic<bool>* stop;
  CURL* curl = nullptr;
  std::mt19937_64 rng{std::random_device{}()};

  bool Stopped() const { return stop != nullptr && stop->load(); }

  // Sleeps `d`, waking early when the stop flag is raised.
  void Pause(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!Stopped() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The backoff before retry number `n` (from 0): doubling from the base up to the cap, a
  // random half of it as jitter so that parallel writers do not retry in step.
  std::chrono::milliseconds Backoff(int n) {
    const S3RetryPolicy& p = client->retry();
    const int64_t full = std::min<int64_t>(p.cap.count(), p.base.count() << std::min(n, 20));
    std::uniform_int_distribution<int64_t> half(full / 2, full);
    return std::chrono::milliseconds(half(rng));
  }
};

S3Connection::S3Connection(std::shared_ptr<const S3Client> client, const std::atomic<bool>* stop)
    : impl_(std::make_unique<Impl>()) {
  impl_->client = std::move(client);
  impl_->stop = stop;
  impl_->curl = curl_easy_init();
}

S3Connection::~S3Connection() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

util::Result<S3Response> S3Connection::Send(const std::string& method, const std::string& bucket,
                                            const std::string& key,
                                            const std::map<std::string, std::string>& query,
                                            std::map<std::string, std::string> headers,
                                            std::string_view body, size_t maxBody) {
  const S3Config& cfg = impl_->client->config();
  // Messages name the object, or for a listing the prefix listed.
  std::string what = "s3://" + bucket + (key.empty() ? "" : "/" + key);
  if (auto p = query.find("prefix"); key.empty() && p != query.end() && !p->second.empty()) {
    what += "/" + p->second;
    while (what.ends_with('/')) what.pop_back();
  }
  if (impl_->curl == nullptr) return util::Error::New(what + ": cannot start an HTTP client");

  std::string base, host, path;
  if (!cfg.endpoint.empty()) {
    // Path-style: ENDPOINT/BUCKET/KEY.
    const size_t scheme = cfg.endpoint.find("://");
    host = cfg.endpoint.substr(scheme + 3);
    base = cfg.endpoint;
    path = "/" + UriEncode(bucket, false) + (key.empty() ? "" : "/" + UriEncode(key, true));
  } else {
    host = bucket + ".s3." + cfg.region + ".amazonaws.com";
    base = "https://" + host;
    path = "/" + UriEncode(key, true);
  }
  const std::string q = CanonicalQuery(query);
  const std::string url = base + path + (q.empty() ? "" : "?" + q);
  if (!cfg.sessionToken.empty()) headers["x-amz-security-token"] = cfg.sessionToken;
  const std::string payloadHash = HexSHA256(body);

  const int attempts = std::max(1, impl_->client->retry().attempts);
  for (int attempt = 0;; ++attempt) {
    if (impl_->Stopped()) return util::Error::New(what + ": interrupted");
    SigV4Request sr{method, host, path, query, headers, payloadHash, AmzDateNow()};
    const std::string auth = SigV4Authorization(cfg, sr);

    CURL* c = impl_->curl;
    curl_easy_reset(c);
    CurlSlist list;
    list.Add("Host: " + host);
    list.Add("x-amz-date: " + sr.amzDate);
    list.Add("x-amz-content-sha256: " + payloadHash);
    for (const auto& kv : headers) list.Add(kv.first + ": " + kv.second);
    list.Add("Authorization: " + auth);
    list.Add("Expect:");  // no 100-continue round trip
    list.Add("Content-Type: application/octet-stream");
    S3Response res;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // The path goes out exactly as it was signed: no removal of "." and ".." segments.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    // A transfer that moves nothing for a minute is taken as a dropped connection.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (method == "PUT" || method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    BodySink sink{&res.body, &res.headers, maxBody};
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &res.headers);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, impl_->stop);

    const CURLcode rc = curl_easy_perform(c);
    const bool last = attempt + 1 >= attempts;
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK) return util::Error::New(what + ": interrupted");
      if (sink.overflow) {
        return util::Error::New(what + ": the store sent more than the " + std::to_string(maxBody) +
                                " bytes expected");
      }
      if (RetryableCurl(rc) && !last) {
        impl_->Pause(impl_->Backoff(attempt));
        continue;
      }
      return util::Error::New(
          what + ": " + curl_easy_strerror(rc) +
          (attempt > 0 ? " (after " + std::to_string(attempt + 1) + " attempts)" : ""));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
    // A completion or a copy may be answered 200 and still fail: the store sends the status
    // before it knows, and the error comes in the body. Such an error is retried like a 5xx.
    const bool errorIn200 =
        res.status == 200 &&
        ((method == "POST" && query.count("uploadId")) || headers.count("x-amz-copy-source")) &&
        res.body.find("<Error>") != std::string::npos;
    if ((RetryableStatus(res.status) || errorIn200) && !last) {
      impl_->Pause(impl_->Backoff(attempt));
      continue;
    }
    return res;
  }
}

}  // namespace quarndb::cli
