// Errors as values. An Error is a cheap, immutable, nullable handle: a null Error means success.
// A non-null Error holds the complete message, an optional wrapped cause and a kind that says
// where it came from. Errors are compared by identity along the chain of causes (Is), so a
// process-wide sentinel such as "not found" can be recognised however deeply it is wrapped.
//
// Thread-safety: an Error never changes after it is made; copies may be used from any thread.
#ifndef QUARNDB_UTIL_ERROR_H_
#define QUARNDB_UTIL_ERROR_H_

#include <memory>
#include <string>
#include <string_view>

namespace quarndb::util {

// Where an error came from.
enum class ErrorKind {
  kPlain,     // a message of its own
  kClient,    // made by the client ("quarncli: ...")
  kDatabase,  // made by documents and cursors ("quarndb: ...")
  kStatus,    // an RPC status; code() gives its gRPC code
  kSystem,    // an operating-system error; code() gives its errno
};

class Error {
 public:
  // The null error: success.
  Error() = default;

  // A plain error with `message` and no cause.
  static Error New(std::string message);
  // An error of `kind` with `message`, `code` (gRPC code or errno, 0 otherwise) and `cause`.
  static Error Make(ErrorKind kind, std::string message, int code = 0, Error cause = {});
  // An RPC status error, message unchanged.
  static Error Status(int grpc_code, std::string message);
  // A system error for errno `errnum`: "<op> <path>: <strerror>", or "<op>: <strerror>"
  // when `path` is empty.
  static Error System(int errnum, std::string_view op, std::string_view path = {});

  explicit operator bool() const { return node_ != nullptr; }

  // The complete message; empty for the null error.
  const std::string& message() const;
  // The wrapped cause, or the null error.
  Error Unwrap() const;
  ErrorKind kind() const;
  // gRPC status code for kStatus, errno for kSystem, 0 otherwise.
  int code() const;

  // Identity: two handles are equal when they name the same error node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    ErrorKind kind;
    std::string message;
    int code;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// True when `err` or any error in its chain of causes is `target` (by identity).
// Is(x, Error()) is true only for a null x.
bool Is(const Error& err, const Error& target);

// The gRPC status code of the first status error in the chain of `err`; 0 (OK) for the null
// error; 2 (UNKNOWN) when the chain holds no status error.
int StatusCode(const Error& err);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_ERROR_H_
