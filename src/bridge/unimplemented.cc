/*
 * Builds the gRPC status UNIMPLEMENTED, with a message that names the given method.
 */
#include "bridge/unimplemented.h"

#include <fmt/format.h>

namespace fernmarch::bridge {

grpc::Status Unimplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      fmt::format("method {} not implemented", method));
}

}  // namespace fernmarch::bridge
