// A scripted gRPC server for tests: a real grpc::Server on 127.0.0.1 (ephemeral port unless one
// is given) implementing both services from the generated classes. It records every request it
// receives, with the deadline the call carried, and answers from a per-test script: unary
// replies or error statuses, and for streaming methods a list of chunks, a delay before each,
// and a final status (an error status with no chunks is a refusal at open).
//
// Thread-safety: configure the script before the calls it concerns; the recorded requests may
// be read from any thread.
#ifndef QUARNDB_TESTS_FAKESERVER_H_
#define QUARNDB_TESTS_FAKESERVER_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarndb.grpc.pb.h"

namespace quarndb::testing {

// Server-side TLS material (PEM texts): the server presents cert/key and requires a client
// certificate signed by `clientCA`.
struct ServerTLS {
  std::string cert;
  std::string key;
  std::string clientCA;
};

// The answer of a streaming method.
struct StreamScript {
  std::vector<std::string> chunks;      // sent in order
  std::chrono::milliseconds delay{0};   // slept before each chunk (ends early on cancel)
  grpc::Status end = grpc::Status::OK;  // sent after the chunks
  int64_t repeat = 1;                   // the chunk list is sent this many times
};

// One request as the server received it.
struct Recorded {
  std::string method;  // "Ping", "BackupDB", ...
  std::shared_ptr<google::protobuf::Message> request;
  std::optional<std::chrono::nanoseconds> deadline;  // time left when it arrived; none if unset
};

class FakeServer {
 public:
  // Starts listening on 127.0.0.1:`port` (0 = any free port), plaintext or with `tls`.
  explicit FakeServer(int port = 0, std::optional<ServerTLS> tls = std::nullopt);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool started() const { return server_ != nullptr; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "quarndb://" + address(); }

  // Unary replies and statuses by method name. The default reply is empty (all fields zero),
  // except Ping, which answers srvVer "4.10.0", srvDLVer "4.1.0".
  void SetReply(const std::string& method, const google::protobuf::Message& reply);
  void SetStatus(const std::string& method, grpc::Status status);
  // Answers the next `times` calls of `method` with `status`, before SetStatus or the reply.
  void FailNext(const std::string& method, grpc::Status status, int times);
  // Delay before a unary method answers (ends early when the call is cancelled).
  void SetDelay(const std::string& method, std::chrono::milliseconds delay);

  // Streaming answers: BackupDB keyed by database name, Find, GetMany and Subscribe by
  // "db/coll" (Subscribe chunks are serialized Notification messages). Without a script a
  // stream ends at once with OK and no chunk, except Subscribe, which stays open until the
  // client cancels it or the server stops. SetMany, keyed by the "db/coll" of its first message
  // ("/" when none came), plays its chunks (serialized SetManyRes) once the client has sent
  // everything; without a script it answers with the unary-style reply and status of "SetMany".
  void SetStream(const std::string& method, const std::string& key, StreamScript script);

  // SetMany answers every message as soon as it arrives, with the message's texts as the
  // identifiers, and waits `readDelay` before reading the next message: a server that replies
  // at once and reads slowly. Replaces the script of SetMany.
  void EchoSetMany(std::chrono::milliseconds readDelay);

  // Subscribe streams open right now (started and not yet ended on the server).
  int OpenSubscriptions() const;

  // Every request received so far, in arrival order.
  std::vector<Recorded> Requests() const;
  // The requests of one method.
  std::vector<Recorded> Requests(const std::string& method) const;
  // The request messages of one method, as their generated type.
  template <typename T>
  std::vector<T> RequestsOf(const std::string& method) const {
    std::vector<T> out;
    for (const Recorded& r : Requests(method)) out.push_back(static_cast<const T&>(*r.request));
    return out;
  }

  // Internal to the fixture: used by the service implementations.
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<QuarnDBService::Service> db_service_;
  std::unique_ptr<NotificationService::Service> notification_service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// The stored form of the document text `doc` (an envelope with a fixed time stamp), as the
// server's read methods answer it.
std::string Envelope(const std::string& doc);

// A Find result text: a JSON array of the base64 forms of `texts` (envelopes, or anything else).
std::string ResultText(const std::vector<std::string>& texts);

}  // namespace quarndb::testing

#endif  // QUARNDB_TESTS_FAKESERVER_H_
