/// @file
/// Errors as values. An Error is a cheap, immutable, nullable handle: a null Error means success.
/// A non-null Error holds the complete message, an optional wrapped cause and a kind that says
/// where it came from. Errors are compared by identity along the chain of causes (Is), so a
/// process-wide sentinel such as "not found" can be recognised however deeply it is wrapped.
///
/// Thread-safety: an Error never changes after it is made; copies may be used from any thread.
#ifndef QUARNDB_UTIL_ERROR_H_
#define QUARNDB_UTIL_ERROR_H_

#include <memory>
#include <string>
#include <string_view>

namespace quarndb::util {

/// The status codes of the RPC framework, with the framework's own numbers, so modules that do not
/// include it (util, quarndb, the server's storage) name a code instead of writing a number. The
/// client and the server convert to and from grpc::StatusCode in one place each; that the numbers
/// agree is checked at compile time there.
enum Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

/// Where an error came from.
enum class ErrorKind {
  kPlain,     ///< a message of its own
  kClient,    ///< made by the client ("quarncli: ...")
  kDatabase,  ///< made by documents and cursors ("quarndb: ...")
  kStatus,    ///< an RPC status; code() gives its gRPC code
  kSystem,    ///< an operating-system error; code() gives its errno
};

/// An error as a value: null means success (see the file comment).
class Error {
 public:
  /// The null error: success.
  Error() = default;

  /// A plain error with `message` and no cause.
  static Error New(std::string message);
  /// An error of `kind` with `message`, `code` (gRPC code or errno, 0 otherwise) and `cause`.
  static Error Make(ErrorKind kind, std::string message, int code = 0, Error cause = {});
  /// An error of `kind` with `message` and `cause` whose canonical code (canonical_code()) is
  /// `canonical`; code() is 0.
  static Error Coded(ErrorKind kind, Code canonical, std::string message, Error cause = {});
  /// An RPC status error, message unchanged. `code` is one of Code (kept an int so that a code
  /// read back with code() passes through unchanged).
  static Error Status(int code, std::string message);
  /// A system error for errno `errnum`: "<op> <path>: <strerror>", or "<op>: <strerror>"
  /// when `path` is empty.
  static Error System(int errnum, std::string_view op, std::string_view path = {});

  /// True when this is an error, false for success (null).
  explicit operator bool() const { return node_ != nullptr; }

  /// The complete message; empty for the null error.
  const std::string& message() const;
  ///@{
  /// The wrapped cause, or the null error.
  Error Unwrap() const;
  ErrorKind kind() const;
  ///@}
  /// gRPC status code for kStatus, errno for kSystem, 0 otherwise. Prefer canonical_code()
  /// and sys_errno(), which do not mix the two.
  int code() const;
  /// The one status code that says what went wrong, for every error (the codes of gRPC, with
  /// their meanings): kOk for the null error; otherwise the first of these along the chain of
  /// causes: a code given to Coded, the code of a status error, the code that the errno of a
  /// system error maps to (ENOENT: kNotFound; EACCES, EPERM: kPermissionDenied; EEXIST:
  /// kAlreadyExists; ENOSPC, EDQUOT, EMFILE, ENOMEM: kResourceExhausted; EINVAL, ENAMETOOLONG:
  /// kInvalidArgument; ETIMEDOUT: kDeadlineExceeded; ECONNREFUSED, ECONNRESET, EHOSTUNREACH,
  /// ENETUNREACH, EPIPE: kUnavailable; others: kUnknown); kUnknown when there is none.
  Code canonical_code() const;
  /// The errno of the first system error along the chain of causes; 0 when there is none.
  int sys_errno() const;

  /// Identity: two handles are equal when they name the same error node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    ErrorKind kind;
    std::string message;
    int code;
    std::shared_ptr<const Node> cause;
    int canonical = -1;  ///< set by Coded; -1: none of its own
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

/// True when `err` or any error in its chain of causes is `target` (by identity).
/// Is(x, Error()) is true only for a null x.
bool Is(const Error& err, const Error& target);

/// The status code of the first status error in the chain of `err`; kOk for the null error;
/// kUnknown when the chain holds no status error. err.canonical_code() also gives a code for
/// the library's own errors and for system errors.
Code StatusCode(const Error& err);

/// True for every "not found" the library returns: ErrNotFound from reads, a NOT_FOUND status
/// (Delete of an unknown document, an atomic rule set on one), "watcher not found" from
/// Unwatch, a missing file (ENOENT), also inside wrapped errors. The same as
/// err.canonical_code() == kNotFound.
bool IsNotFound(const Error& err);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_ERROR_H_
