/// @file
/// The client: the root object of the library. It owns the one connection to the database
/// server, carries the client identifier sent with every request, the request time-out and the
/// transport security settings; it performs the version handshake, hands out database handles
/// and watchers, and backs up and restores whole databases.
///
/// The generated gRPC stubs the client is bound to are handed out by PubSubCli in
/// <quarndb/client/stubs.h>, apart, so that this header pulls in neither gRPC nor protobuf.
///
/// Thread-safety: safe for concurrent use; every operation may be called from several threads
/// at once.
#ifndef QUARNDB_CLIENT_CLIENT_H_
#define QUARNDB_CLIENT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quarndb/client/clientoptions.h>
#include <quarndb/client/clientwatcher.h>
#include <quarndb/client/database.h>
#include <quarndb/notification.h>
#include <quarndb/util/error.h>
#include <quarndb/util/queue.h>
#include <quarndb/util/result.h>
#include <quarndb/util/signal.h>

namespace quarndb::client {

/// The version text of this client library, sent in every handshake.
inline constexpr std::string_view kClientVersion = "4.10.3";
///@{
/// The oldest server data layout this client reads.
inline constexpr std::string_view kMinDataLayout = "4.0.0";
inline constexpr int32_t kObjStreamChunkSize = 8192;
inline constexpr int32_t kNotChanSize = 4096;
///@}

/// Versions reported by the server's handshake reply.
struct ServerVersion {
  std::string srvVer;    ///< version of the server
  std::string srvDLVer;  ///< version of its data layout
};

/// What Watch returns: the subscription identifier and the receive side of the queue.
struct WatchResult {
  std::string subID;                                 ///< the subscription identifier
  std::shared_ptr<NotificationQueue> notifications;  ///< the queue the watcher fills, to read
};

/// The root object of the library: the connection, the handshake, database handles,
/// watchers, backup and restore (see the file comment).
class Client {
 public:
  virtual ~Client() = default;

  /// Streams the server's backup of database `dbName` into the file `dest` (created with
  /// permission bits 0666 before the umask, or truncated), chunk by chunk, under one deadline
  /// for the whole stream, or, with WithStreamIdleTimeout, bounded by its progress instead (the
  /// time-out until the first chunk, then the idle bound between chunks). `collections` are
  /// passed to the server unchanged. Errors of the RPC framework and of the file system are
  /// returned unchanged: a refusal leaves an empty file, a broken stream or an expired deadline
  /// a partial one, and a destination that cannot be opened no file at all.
  [[nodiscard]] virtual util::Error BackupDB(std::string_view dbName, const std::string& dest,
                                             std::span<const std::string> collections) = 0;
  /// @overload
  [[nodiscard]] util::Error BackupDB(std::string_view dbName, const std::string& dest,
                                     std::initializer_list<std::string> collections = {}) {
    return BackupDB(dbName, dest, std::span<const std::string>(collections));
  }

  /// Receives the backup stream one chunk at a time, in order. An error it returns cancels the
  /// stream and is returned by BackupDBTo unchanged.
  using BackupSink = std::function<util::Error(std::string_view chunk)>;

  /// Streams the server's backup of database `dbName` to `sink` instead of a file, under the
  /// same deadline as BackupDB. Errors of the RPC framework and of the sink are returned
  /// unchanged; what the sink received before an error is only part of an archive.
  [[nodiscard]] virtual util::Error BackupDBTo(std::string_view dbName, const BackupSink& sink,
                                               std::span<const std::string> collections) = 0;

  /// Closes the closing signal, which tells the client's watchers to stop. The connection stays
  /// open and later requests are still sent. Calling it again does nothing. Returns null.
  virtual util::Error Close() = 0;

  /// The closing signal (receive side): closed by Close, for every present and future waiter.
  virtual std::shared_ptr<const util::Signal> ClosingChan() const = 0;

  /// A handle on database `dbName`. Sends nothing and never fails.
  virtual std::shared_ptr<Database> DB(std::string dbName) = 0;

  /// The client identifier: 27 base-62 characters, the same for every request of this client.
  virtual std::string ID() const = 0;

  /// The names of the databases on the server, in the server's order (empty when it sends
  /// none). RPC errors are returned unchanged.
  [[nodiscard]] virtual util::Result<std::vector<std::string>> ListDBs() = 0;

  /// The capacity of each watcher's notification queue: always 4096.
  virtual int64_t NotChanSize() const = 0;

  /// The largest number of documents sent in one message of a batch write: always 8192.
  virtual int64_t ObjStreamChunkSize() const = 0;

  /// Version handshake. Returns the RPC error unchanged when the call fails; otherwise stores the
  /// server's versions and returns "quarncli: server version X (data layout version Y) is not
  /// supported" when the data layout is not at least 4.0.0, or null.
  [[nodiscard]] virtual util::Error Ping() = 0;

  /// Sends the archive file `source` to the server in blocks of 32768 bytes, to be restored
  /// into database `dbName`, under the deadline or the stall bound as BackupDB (the server's
  /// answer after the last block, which may take long, is bounded by the keepalive only).
  /// Errors are returned unchanged.
  [[nodiscard]] virtual util::Error RestoreDB(std::string_view dbName, const std::string& source,
                                              std::span<const std::string> collections) = 0;
  /// @overload
  [[nodiscard]] util::Error RestoreDB(std::string_view dbName, const std::string& source,
                                      std::initializer_list<std::string> collections = {}) {
    return RestoreDB(dbName, source, std::span<const std::string>(collections));
  }

  /// Fills `buf` (of `size` bytes) with the next bytes of an archive and returns how many it
  /// wrote: fewer than `size` only at the end, 0 once the archive is over.
  using RestoreSource = std::function<util::Result<size_t>(char* buf, size_t size)>;

  /// Like RestoreDB, reading the archive from `source` instead of a file. An error of the
  /// source cancels the call and is returned unchanged.
  [[nodiscard]] virtual util::Error RestoreDBFrom(std::string_view dbName,
                                                  const RestoreSource& source,
                                                  std::span<const std::string> collections) = 0;

  /// The server's versions. Performs a Ping first when none has been answered yet (and returns
  /// its error, if any); afterwards sends nothing, even when the data layout was refused.
  [[nodiscard]] virtual util::Result<ServerVersion> SrvVer() = 0;

  /// Stops and removes the watcher `subID` and closes its queue: every reader waiting on it
  /// wakes at once (Pop and PopFor return nothing once the records still queued are taken).
  /// Errors: "watcher not found" when there is none (util::IsNotFound is true for it).
  [[nodiscard]] virtual util::Error Unwatch(std::string_view subID) = 0;

  /// Starts a watcher of changes to `coll` in `db` for event code `evt` (passed through).
  /// `onStatus`, when not empty, is told when its stream breaks and resumes (see
  /// WatchStatusFunc in <quarndb/client/clientwatcher.h>).
  [[nodiscard]] virtual util::Result<WatchResult> Watch(int32_t evt, std::string db,
                                                        std::string coll,
                                                        WatchStatusFunc onStatus = {}) = 0;
};

/// Builds a client from `opts`, applied once each in order. The connection is made in the
/// background; an unreachable server shows up as the failure of the first request. Fails with
/// "quarncli: cannot connect to database server at <addr>" (the cause says why) when TLS was
/// requested and its files could not be loaded, or the connection cannot be set up; nothing is
/// dialled then.
[[nodiscard]] util::Result<std::shared_ptr<Client>> NewClient(std::span<const ClientOption> opts);
/// @overload
[[nodiscard]] inline util::Result<std::shared_ptr<Client>> NewClient(
    std::initializer_list<ClientOption> opts = {}) {
  return NewClient(std::span<const ClientOption>(opts));
}

}  // namespace quarndb::client

#endif  // QUARNDB_CLIENT_CLIENT_H_
