/*
 * Builds errors as chains of shared, constant nodes, and answers questions about them by walking
 * from the outermost node through its causes. An Error with no node means success, so the
 * accessors test for that first. Wrapping shares the cause's node instead of copying it.
 */
#include <cerrno>
#include <cstring>
#include <utility>

#include <quarndb/util/error.h>

namespace quarndb::util {

namespace {
// message() returns a reference, so success needs a string that outlives the call.
const std::string kEmpty;
}  // namespace

Error Error::New(std::string message) { return Make(ErrorKind::kPlain, std::move(message)); }

Error Error::Make(ErrorKind kind, std::string message, int code, Error cause) {
  return Error(std::make_shared<const Node>(Node{kind, std::move(message), code, cause.node_}));
}

Error Error::Coded(ErrorKind kind, Code canonical, std::string message, Error cause) {
  Node node{kind, std::move(message), 0, cause.node_};
  node.canonical = canonical;
  return Error(std::make_shared<const Node>(std::move(node)));
}

Error Error::Status(int code, std::string message) {
  return Make(ErrorKind::kStatus, std::move(message), code);
}

Error Error::System(int errnum, std::string_view op, std::string_view path) {
  std::string msg(op);
  // Gives "open /tmp/x: No such file or directory", or just "open: ..." when there is no path.
  if (!path.empty()) {
    msg += " ";
    msg += path;
  }
  msg += ": ";
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in `buf`.
  msg += strerror_r(errnum, buf, sizeof buf);
  return Make(ErrorKind::kSystem, std::move(msg), errnum);
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }

Error Error::Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

ErrorKind Error::kind() const { return node_ ? node_->kind : ErrorKind::kPlain; }

int Error::code() const { return node_ ? node_->code : 0; }

namespace {

// Anything not listed, such as EIO, becomes kUnknown.
Code CodeOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return kNotFound;
    case EACCES:
    case EPERM:
      return kPermissionDenied;
    case EEXIST:
      return kAlreadyExists;
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENOMEM:
      return kResourceExhausted;
    case EINVAL:
    case ENAMETOOLONG:
      return kInvalidArgument;
    case ETIMEDOUT:
      return kDeadlineExceeded;
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPIPE:
      return kUnavailable;
    default:
      return kUnknown;
  }
}

}  // namespace

Code Error::canonical_code() const {
  if (!node_) return kOk;
  // The outermost node able to answer decides. A plain node with a negative canonical is passed
  // over in favour of its cause.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->canonical >= 0) return static_cast<Code>(n->canonical);
    if (n->kind == ErrorKind::kStatus) return static_cast<Code>(n->code);
    if (n->kind == ErrorKind::kSystem) return CodeOfErrno(n->code);
  }
  return kUnknown;
}

int Error::sys_errno() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == ErrorKind::kSystem) return n->code;
  }
  return 0;
}

bool Is(const Error& err, const Error& target) {
  // An empty target stands for success, so only an empty err matches it.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

// Only kStatus nodes count here. Errno values are not mapped, so a lone ENOENT system error gives
// kUnknown.
Code StatusCode(const Error& err) {
  if (!err) return kOk;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.kind() == ErrorKind::kStatus) return static_cast<Code>(e.code());
  }
  return kUnknown;
}

bool IsNotFound(const Error& err) { return err.canonical_code() == kNotFound; }

}  // namespace quarndb::util
