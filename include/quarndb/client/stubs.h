/// @file
/// The generated gRPC stubs a client is bound to, for callers who make requests of their own on
/// the client's connection. Unlike the other public headers, this one pulls in gRPC and the
/// generated protocol code (<quarndb/proto/quarndb.grpc.pb.h>, installed with the library); the
/// caller links gRPC and protobuf too.
///
/// Thread-safety: the stubs are safe for concurrent use, like the client.
#ifndef QUARNDB_CLIENT_STUBS_H_
#define QUARNDB_CLIENT_STUBS_H_

#include <memory>

#include <quarndb/client/client.h>
#include <quarndb/proto/quarndb.grpc.pb.h>

namespace quarndb::client {

/// Exported from a shared libquarndb, whose other symbols are hidden unless public (this header
/// is left out of the list that makes them visible, since it needs gRPC).
#pragma GCC visibility push(default)
/// The stub of the notification service, bound to the connection of `client`, which it shares;
/// the client keeps its own reference. Null when `client` was not made by NewClient.
std::shared_ptr<::NotificationService::Stub> PubSubCli(Client& client);
#pragma GCC visibility pop

}  // namespace quarndb::client

#endif  // QUARNDB_CLIENT_STUBS_H_
