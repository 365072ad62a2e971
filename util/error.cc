#include <cstring>
#include <utility>

#include <quarndb/util/error.h>

namespace quarndb::util {

namespace {
const std::string kEmpty;
}  // namespace

Error Error::New(std::string message) { return Make(ErrorKind::kPlain, std::move(message)); }

Error Error::Make(ErrorKind kind, std::string message, int code, Error cause) {
  return Error(std::make_shared<const Node>(Node{kind, std::move(message), code, cause.node_}));
}

Error Error::Status(int code, std::string message) {
  return Make(ErrorKind::kStatus, std::move(message), code);
}

Error Error::System(int errnum, std::string_view op, std::string_view path) {
  std::string msg(op);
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

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

Code StatusCode(const Error& err) {
  if (!err) return kOk;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.kind() == ErrorKind::kStatus) return static_cast<Code>(e.code());
  }
  return kUnknown;
}

}  // namespace quarndb::util
