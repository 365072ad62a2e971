// A small client of S3-compatible object stores: requests signed with Signature Version 4 by
// our own code (OpenSSL's HMAC and SHA-256) and sent over HTTP(S) by libcurl, retried with
// exponential backoff and jitter where the store or the network says a retry may succeed.
//
// Configuration comes from the usual environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// AWS_SESSION_TOKEN (optional), AWS_REGION (default us-east-1), and AWS_ENDPOINT_URL_S3 or
// AWS_ENDPOINT_URL for S3-compatible stores, which are addressed path-style
// (ENDPOINT/BUCKET/KEY). Without an endpoint the bucket is addressed as a virtual host of the
// region's public endpoint, over TLS.
//
// Secrets never leave this file: messages name the bucket and key, the store's error code and
// message, never the secret key, the session token or an Authorization header. TLS peers are
// always verified.
//
// Thread-safety: an S3Client is immutable after creation and safe for concurrent use; each
// request uses a connection of its own caller (S3Connection, one thread at a time).
#ifndef QUARNDB_CLI_S3CLIENT_H_
#define QUARNDB_CLI_S3CLIENT_H_

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <quarndb/util/result.h>

namespace quarndb::cli {

struct S3Config {
  std::string endpoint;  // "scheme://host[:port]"; empty: the region's public endpoint
  std::string region = "us-east-1";
  std::string accessKey, secretKey, sessionToken;

  // Reads the environment. Errors: no access key or secret key, an endpoint that is not an
  // http or https URL.
  [[nodiscard]] static util::Result<S3Config> FromEnvironment();
};

// One request to sign: the path is already URI-encoded, the query is given decoded (it is
// encoded and sorted here), the headers are those to sign besides host, x-amz-date and
// x-amz-content-sha256 (lower-case names).
struct SigV4Request {
  std::string method, host, path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
  std::string payloadSHA256;  // hexadecimal
  std::string amzDate;        // "20130524T000000Z"
};

// The value of the Authorization header for `r` under `cfg` (region, keys; the session token,
// when there is one, must be among r.headers as x-amz-security-token).
std::string SigV4Authorization(const S3Config& cfg, const SigV4Request& r);

// `s` URI-encoded as Signature V4 wants it: every byte but A-Z a-z 0-9 - _ . ~ as %XX, and
// '/' kept when `keepSlash`.
std::string UriEncode(std::string_view s, bool keepSlash);

// The text of the first element <tag> of `xml` at or after `*from` (XML entities decoded), and
// `*from` moved past it; empty (and `*from` npos) when there is none.
std::string XmlText(std::string_view xml, std::string_view tag, size_t* from = nullptr);

// The lower-case hexadecimal SHA-256 of `data`.
std::string HexSHA256(std::string_view data);

// The longest response body taken by default: listings, error documents, manifests.
inline constexpr size_t kMaxSmallBody = 64 << 20;

struct S3Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// A store's answer that is an error, in one line: "<code>: <message> (HTTP <status>)".
std::string S3ErrorText(const S3Response& res);

// Retry policy: attempts per request and the backoff before the n-th retry.
struct S3RetryPolicy {
  int attempts = 6;
  std::chrono::milliseconds base{200}, cap{5000};
};

class S3Client {
 public:
  explicit S3Client(S3Config cfg, S3RetryPolicy retry = {});
  const S3Config& config() const { return cfg_; }
  const S3RetryPolicy& retry() const { return retry_; }

 private:
  S3Config cfg_;
  S3RetryPolicy retry_;
};

// A connection (a libcurl handle, kept alive between requests) of one thread.
class S3Connection {
 public:
  // `stop`, when not null, ends requests (and their retries) early once it is true.
  S3Connection(std::shared_ptr<const S3Client> client, const std::atomic<bool>* stop);
  ~S3Connection();
  S3Connection(const S3Connection&) = delete;
  S3Connection& operator=(const S3Connection&) = delete;

  // Sends `method` to BUCKET/KEY (key may be empty: the bucket) with `query` and extra
  // `headers`, retrying as the policy allows (a 5xx, 429 or 408; a completion or copy answered
  // 200 with an error document); returns the final answer, whatever its status. The path is
  // sent exactly as signed ("." and ".." segments untouched).
  // A response body longer than `maxBody` ends the request with an error. Errors: the network
  // failed on every attempt, the stop flag was raised, the body was too long.
  [[nodiscard]] util::Result<S3Response> Send(const std::string& method, const std::string& bucket,
                                              const std::string& key,
                                              const std::map<std::string, std::string>& query,
                                              std::map<std::string, std::string> headers,
                                              std::string_view body,
                                              size_t maxBody = kMaxSmallBody);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_S3CLIENT_H_
