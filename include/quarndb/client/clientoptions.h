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

///@{
/// Keepalive defaults: a ping after this long without a frame from the server while a call is
/// open (a watcher, a long stream), and the time its answer may take before the connection is
/// taken for dead. Five minutes is the least a server with the common default ping policy accepts
/// between pings on a connection that carries no data; a ping sooner counts as a strike there,
/// and a few strikes close the connection with "too_many_pings". The default keeps 30 seconds
/// above it, so timer slack on either side never turns a ping into a strike.
inline constexpr std::chrono::seconds kDefaultKeepaliveTime{330};
inline constexpr std::chrono::seconds kDefaultKeepaliveTimeout{20};
///@}

///@{
/// Reconnection defaults: after a connection fails or is lost, the client dials again after a
/// wait that starts at kInitialReconnectBackoff and grows by 1.6 per failed attempt up to the
/// ceiling kDefaultReconnectBackoff, each wait varied by up to 20% either way so that many clients
/// do not knock in step. With the one-second ceiling a client is connected again about a second
/// after its server accepts connections, however long the server was away.
inline constexpr std::chrono::milliseconds kInitialReconnectBackoff{100};
inline constexpr std::chrono::seconds kDefaultReconnectBackoff{1};
///@}

/// How calls that are safe to repeat are repeated when they fail with UNAVAILABLE (the server
/// could not be reached, or the connection broke under the call); see WithRetryPolicy. The wait
/// before attempt n+1 is a random time between zero and min(initialBackoff * multiplier^(n-1),
/// maxBackoff). A default-constructed policy suits most callers.
struct RetryPolicy {
  /// Attempts in all, the first one included: 2 to 5 (the framework repeats a call at most four
  /// times; a larger number counts as 5). 1 or less: calls are never repeated.
  int maxAttempts = 5;
  std::chrono::nanoseconds initialBackoff = std::chrono::milliseconds(100);  ///< first wait's cap
  std::chrono::nanoseconds maxBackoff = std::chrono::seconds(1);  ///< ceiling of every wait
  double multiplier = 2.0;  ///< growth of the cap per attempt; 1 or less: no growth
};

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
  /// The stall bound of streaming calls; zero or less: streams keep the whole-call deadline.
  std::chrono::nanoseconds streamIdleTimeout{0};
  /// HTTP/2 keepalive of the connection: the time without a frame before a ping; zero or less
  /// sends no pings.
  std::chrono::nanoseconds keepaliveTime = kDefaultKeepaliveTime;
  /// How long the answer to a keepalive ping may take before the connection is taken for dead.
  std::chrono::nanoseconds keepaliveTimeout = kDefaultKeepaliveTimeout;
  /// The ceiling of the wait between two connection attempts.
  std::chrono::nanoseconds reconnectBackoff = kDefaultReconnectBackoff;
  /// Calls wait for the connection (within their deadline) instead of failing while it is down.
  bool waitForReady = false;
  /// How calls safe to repeat are repeated; none: no call is ever repeated.
  std::optional<RetryPolicy> retry;
};

/// An option of NewClient: edits the record the client is built from.
using ClientOption = std::function<void(ClientRecord&)>;

/// Sets the server address from a URL: host name and port (57008 when none). A text that is not
/// a valid URL gives "127.0.0.1:57008". Scheme, user, path, query and fragment are ignored. An
/// IPv6 literal host is written in brackets ("[::1]:57008") so that the address can be dialled.
ClientOption ClientOptionsFromURL(std::string surl);

/// Sets the request time-out; zero or negative means no deadline.
///
/// Without WithStreamIdleTimeout the time-out is one deadline for the whole operation, every
/// message of a stream included: a backup that streams for longer than the time-out fails with
/// DEADLINE_EXCEEDED however healthy it is.
ClientOption WithTimeout(std::chrono::nanoseconds timeout);

/// Bounds streaming calls by their progress instead of their length: a stream fails with
/// DEADLINE_EXCEEDED ("no message moved on the stream for <idle> (stream idle time-out)") when it
/// waits longer than `idle` for one message to arrive or to be sent, however long the whole call
/// takes. A stream that keeps moving completes at any size; a stalled one fails within about
/// `idle`. The wait for the first message keeps the WithTimeout rule (the time-out from the start
/// of the operation, or `idle` when there is no time-out). Time the caller spends between
/// messages (a BackupDBTo sink writing a chunk, a RestoreDBFrom source reading a block) does not
/// count. Applies to BackupDB, BackupDBTo, RestoreDB, RestoreDBFrom, the reply of a finder's Run,
/// GetManyEx and SetMany; unary requests keep the WithTimeout deadline. Zero or negative (the
/// default): off, streams keep the whole-call deadline of WithTimeout.
ClientOption WithStreamIdleTimeout(std::chrono::nanoseconds idle);

/// Sets the connection's HTTP/2 keepalive: while a call is open (a watcher's subscription, a
/// stream), the client pings the server after `time` without a frame from it, and takes the
/// connection for dead when the answer has not come within `timeout`. The calls on a dead
/// connection then fail with UNAVAILABLE, and watchers subscribe again over a new connection.
/// Without pings a connection that silently stops carrying traffic (a dropped NAT entry, a host
/// that lost power) is never noticed: a watcher on it waits for ever.
///
/// Defaults: 5 minutes 30 seconds and 20 seconds (kDefaultKeepaliveTime,
/// kDefaultKeepaliveTimeout), which every server with the common default ping policy (at least
/// 5 minutes between pings) accepts with a margin. A shorter `time` detects a dead
/// connection sooner but must not be shorter than the server's minimum ping interval (the
/// reference server permits 10 s by default, --min-ping-interval-ms), or the server closes the
/// connection with "too_many_pings". A `time` of zero or less turns the pings off; a `timeout` of
/// zero or less keeps the default.
ClientOption WithKeepalive(std::chrono::nanoseconds time,
                           std::chrono::nanoseconds timeout = kDefaultKeepaliveTimeout);

/// Sets the ceiling of the wait between two attempts to connect after a connection failed or was
/// lost (kDefaultReconnectBackoff, one second, by default). The first wait is
/// kInitialReconnectBackoff (or the ceiling, when that is shorter); each wait is varied by up to
/// 20% either way. The ceiling bounds how long after its server comes back a client is connected
/// again. A longer ceiling dials a server that is away for long less often. Zero or less keeps
/// the default. This repeats no call; a call made while the connection is down fails at once with
/// UNAVAILABLE unless WithWaitForReady is given.
ClientOption WithReconnectBackoff(std::chrono::nanoseconds max);

/// Makes every call wait for the connection while it is down (being set up, or failed and waiting
/// to dial again) instead of failing at once with UNAVAILABLE: the call is sent as soon as the
/// connection is ready, or fails with DEADLINE_EXCEEDED when its deadline (WithTimeout) passes
/// first. Without a time-out such a call waits as long as the server is away. Off by default.
/// Watchers always wait for the connection, with or without this option.
///
/// Waiting repeats nothing: a call that broke with its connection still fails (see
/// WithRetryPolicy). A one-shot tool that should report an unreachable server at once leaves
/// this option out.
ClientOption WithWaitForReady();

/// Repeats the calls that are safe to repeat when they fail with UNAVAILABLE, with exponential
/// backoff and jitter as `policy` sets, within the call's deadline and `policy.maxAttempts`.
/// Without this option (the default) no call is ever repeated. Per operation:
///
/// - Repeated: Ping, SrvVer, ListDBs; Count of a collection or a database; Get, GetJSON,
///   GetMany, GetManyEx; a finder's Run and its other reads; HasIndex; DeleteMany (the server skips
///   identifiers already gone); Delete, where a repeat that finds the document gone reports
///   success (the attempt before it may have deleted it); BackupDB and BackupDBTo only
///   until the first chunk has arrived (nothing of it has reached the file or the sink); SetJSON
///   and the other single stores when the document names its `_id` and the mode is not
///   SetModeInsert; SetMany when every document names its `_id` and the mode is not
///   SetModeInsert (the whole batch is sent again).
/// - Never repeated once it may have reached the server: a store without `_id` (the server names
///   the document, and a second store would make a second one), a store in SetModeInsert, atomic
///   rule sets, shields (the unlock function keeps its own repeats of a failing release),
///   RestoreDB, EnsureIndexOn, Reindex and the drops.
/// - A call that never left the client (the connection was not up) may always be sent later;
///   the framework does that by itself, whatever the operation.
///
/// Retries alone do not ride out an outage: a call made while the connection is down fails its
/// attempts at once, within a second or two of backoff. WithWaitForReady makes each attempt wait
/// for the connection; the two together carry the calls that are safe to repeat across a restart
/// of the server, within the call's deadline.
ClientOption WithRetryPolicy(RetryPolicy policy);

/// Requests mutual TLS with the client certificate file `crt`, its private key file `key` and
/// the certificate-authority file `cacrt` (all PEM). The files are read and checked when the
/// option is applied; a failure is kept and makes NewClient fail without dialling. Once TLS is
/// requested the client never falls back to plaintext.
ClientOption WithTLSAuth(std::string crt, std::string key, std::string cacrt);

/// Sends the library's log lines to `logger`. Without this option the library logs nothing.
ClientOption WithLogger(LogFunc logger);

}  // namespace quarndb::client

#endif  // QUARNDB_CLIENT_CLIENTOPTIONS_H_
