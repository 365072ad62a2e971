#include "client/internal/rpc.h"

#include "util/grpccode.h"

namespace quarndb::client::internal {

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

util::Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return {};
  std::string msg = "rpc error: code = ";
  msg += CodeName(status.error_code());
  msg += " desc = ";
  msg += status.error_message();
  return util::Error::Make(util::ErrorKind::kStatus, std::move(msg),
                           util::FromGrpcCode(status.error_code()));
}

util::Error DeadlineExceeded() {
  return FromStatus(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"));
}

}  // namespace quarndb::client::internal
