// Conversion between util::Code and the RPC framework's grpc::StatusCode. Header-only, for the
// modules that link the framework (the client and the server); util itself never includes it.
#ifndef QUARNDB_UTIL_GRPCCODE_H_
#define QUARNDB_UTIL_GRPCCODE_H_

#include <grpcpp/support/status_code_enum.h>

#include <utility>

#include <quarndb/util/error.h>

namespace quarndb::util {

namespace grpccode_internal {
// Code carries the framework's numbers, so a status passes through as its number.
constexpr std::pair<grpc::StatusCode, Code> kCodes[] = {
    {grpc::StatusCode::OK, kOk},
    {grpc::StatusCode::CANCELLED, kCancelled},
    {grpc::StatusCode::UNKNOWN, kUnknown},
    {grpc::StatusCode::INVALID_ARGUMENT, kInvalidArgument},
    {grpc::StatusCode::DEADLINE_EXCEEDED, kDeadlineExceeded},
    {grpc::StatusCode::NOT_FOUND, kNotFound},
    {grpc::StatusCode::ALREADY_EXISTS, kAlreadyExists},
    {grpc::StatusCode::PERMISSION_DENIED, kPermissionDenied},
    {grpc::StatusCode::RESOURCE_EXHAUSTED, kResourceExhausted},
    {grpc::StatusCode::FAILED_PRECONDITION, kFailedPrecondition},
    {grpc::StatusCode::ABORTED, kAborted},
    {grpc::StatusCode::OUT_OF_RANGE, kOutOfRange},
    {grpc::StatusCode::UNIMPLEMENTED, kUnimplemented},
    {grpc::StatusCode::INTERNAL, kInternal},
    {grpc::StatusCode::UNAVAILABLE, kUnavailable},
    {grpc::StatusCode::DATA_LOSS, kDataLoss},
    {grpc::StatusCode::UNAUTHENTICATED, kUnauthenticated}};
constexpr bool SameNumbers() {
  for (const auto& [g, u] : kCodes) {
    if (static_cast<int>(g) != static_cast<int>(u)) return false;
  }
  return true;
}
static_assert(SameNumbers());
}  // namespace grpccode_internal

inline grpc::StatusCode ToGrpcCode(Code code) { return static_cast<grpc::StatusCode>(code); }
inline Code FromGrpcCode(grpc::StatusCode code) { return static_cast<Code>(code); }

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_GRPCCODE_H_
