/// @file
/// Options that configure a client while NewClient builds it. Each option is a small callable
/// that edits the client record under construction; options are applied once each, in order, so
/// a later option overrides what an earlier one set.
#ifndef QUARNDB_CLIENT_CLIENTOPTIONS_H_
#define QUARNDB_CLIENT_CLIENTOPTIONS_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <quarndb/util/error.h>

namespace quarndb::client {

///@{
/// Default port when a URL names none, and the address used when the URL is not valid.
inline constexpr std::string_view kDefaultPort = "57008";
inline constexpr std::string_view kFallbackAddress = "127.0.0.1:57008";
///@}

/// Mutual TLS material loaded by WithTLSAuth: PEM texts, already checked to parse and match.
struct TLSConfig {
  std::string rootCAs;     ///< the CA file's content (the pool for server and client checks)
  std::string certChain;   ///< client certificate chain, PEM
  std::string privateKey;  ///< its private key, PEM
};

/// Receives the library's rare log lines (a complete sentence, no trailing newline), for
/// instance when a shield could not be released. Called from the thread that met the problem;
/// it must not call back into the client.
using LogFunc = std::function<void(std::string_view line)>;

/// How long the unlock function of a shield keeps retrying a failing release.
inline constexpr std::chrono::minutes kUnlockRetryLimit{10};

/// The settings a client is built from; options edit it.
struct ClientRecord {
  std::chrono::nanoseconds timeout{0};  ///< request time-out; zero or less means no deadline
  bool secure = false;                  ///< TLS was requested
  std::optional<TLSConfig> tlscfg;      ///< present when WithTLSAuth loaded its files
  util::Error tlsErr;                   ///< what WithTLSAuth met while loading its files
  std::string srvAddr;                  ///< "host:port"
  LogFunc logger;                       ///< where log lines go; none: the library logs nothing
  /// How long a shield release is retried before it gives up. No option sets it; tests shorten
  /// it by editing the record.
  std::chrono::nanoseconds unlockRetryLimit = kUnlockRetryLimit;
};

/// An option of NewClient: edits the record the client is built from.
using ClientOption = std::function<void(ClientRecord&)>;

/// Sets the server address from a URL: host name and port (57008 when none). A text that is not
/// a valid URL gives "127.0.0.1:57008". Scheme, user, path, query and fragment are ignored. An
/// IPv6 literal host is written in brackets ("[::1]:57008") so that the address can be dialled.
ClientOption ClientOptionsFromURL(std::string surl);

/// Sets the request time-out; zero or negative means no deadline.
ClientOption WithTimeout(std::chrono::nanoseconds timeout);

/// Requests mutual TLS with the client certificate file `crt`, its private key file `key` and
/// the certificate-authority file `cacrt` (all PEM). The files are read and checked when the
/// option is applied; a failure is kept and makes NewClient fail without dialling. Once TLS is
/// requested the client never falls back to plaintext.
ClientOption WithTLSAuth(std::string crt, std::string key, std::string cacrt);

/// Sends the library's log lines to `logger`. Without this option the library logs nothing.
ClientOption WithLogger(LogFunc logger);

}  // namespace quarndb::client

#endif  // QUARNDB_CLIENT_CLIENTOPTIONS_H_
