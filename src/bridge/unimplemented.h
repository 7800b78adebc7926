#pragma once

#include <grpcpp/support/status.h>

#include <string_view>

namespace fernmarch::bridge {

// The answer of a method the service does not provide, in the words of the
// generated service base: "method Handshake not implemented".
grpc::Status Unimplemented(std::string_view method);

}  // namespace fernmarch::bridge
