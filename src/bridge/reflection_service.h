#pragma once

#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "util/status.h"

namespace google::protobuf {
class FileDescriptor;
}  // namespace google::protobuf

namespace fernmarch::bridge {

// Full names of the two versions of the reflection service.
inline constexpr std::string_view kReflectionV1ServiceName = "grpc.reflection.v1.ServerReflection";
inline constexpr std::string_view kReflectionV1AlphaServiceName =
    "grpc.reflection.v1alpha.ServerReflection";

// The standard gRPC server-reflection service, answering from the schemas
// compiled into this program (the generated descriptor pool). One template
// serves both protocol versions, whose messages are field for field the same;
// use ReflectionServiceV1 or ReflectionServiceV1Alpha.
//
// Every request on a stream gets exactly one response, in order, carrying
// the request's host and the request itself. File answers hold the file and
// its transitive imports, each serialized once per response; failures are
// answered with an error_response (NOT_FOUND for unknown files, symbols,
// types and extensions; UNIMPLEMENTED for an empty request) and the stream
// goes on.
//
// Owns the list of service names it reports. Safe for concurrent use: holds
// nothing mutable, and each stream is served on its caller's thread.
template <typename ServiceBase, typename Request, typename Response>
class ReflectionService final : public ServiceBase {
 public:
  // `serviceNames` are the full names list_services reports, in this order.
  explicit ReflectionService(std::vector<std::string> serviceNames);

  ReflectionService(const ReflectionService&) = delete;
  ReflectionService& operator=(const ReflectionService&) = delete;

  // Answers each request read from `stream` until the client half-closes or
  // the call ends; always returns OK.
  grpc::Status ServerReflectionInfo(grpc::ServerContext* context,
                                    grpc::ServerReaderWriter<Response, Request>* stream) override;

  // The response to one request, as the stream sends it.
  Response Answer(const Request& request) const;

  // The names list_services reports.
  const std::vector<std::string>& serviceNames() const { return serviceNames_; }

 private:
  util::Status fileByFilename(const std::string& filename, Response& response) const;
  util::Status fileContainingSymbol(const std::string& symbol, Response& response) const;
  util::Status fileContainingExtension(const std::string& containingType, int number,
                                       Response& response) const;
  util::Status allExtensionNumbersOfType(const std::string& typeName, Response& response) const;
  void listServices(Response& response) const;
  // Adds `file` and the files it imports, transitively, each once.
  void addFileWithDependencies(const google::protobuf::FileDescriptor* file,
                               Response& response) const;

  // Constant after construction.
  const std::vector<std::string> serviceNames_;
};

using ReflectionServiceV1 = ReflectionService<grpc::reflection::v1::ServerReflection::Service,
                                              grpc::reflection::v1::ServerReflectionRequest,
                                              grpc::reflection::v1::ServerReflectionResponse>;
using ReflectionServiceV1Alpha =
    ReflectionService<grpc::reflection::v1alpha::ServerReflection::Service,
                      grpc::reflection::v1alpha::ServerReflectionRequest,
                      grpc::reflection::v1alpha::ServerReflectionResponse>;

extern template class ReflectionService<grpc::reflection::v1::ServerReflection::Service,
                                        grpc::reflection::v1::ServerReflectionRequest,
                                        grpc::reflection::v1::ServerReflectionResponse>;
extern template class ReflectionService<grpc::reflection::v1alpha::ServerReflection::Service,
                                        grpc::reflection::v1alpha::ServerReflectionRequest,
                                        grpc::reflection::v1alpha::ServerReflectionResponse>;

// Both versions of the reflection service, reporting the same service names.
// Must outlive the server they are registered on. Safe for concurrent use.
class ReflectionServices {
 public:
  explicit ReflectionServices(const std::vector<std::string>& serviceNames)
      : v1_(serviceNames), v1alpha_(serviceNames) {}

  ReflectionServiceV1& v1() { return v1_; }
  ReflectionServiceV1Alpha& v1alpha() { return v1alpha_; }

 private:
  // Constant after construction.
  ReflectionServiceV1 v1_;
  ReflectionServiceV1Alpha v1alpha_;
};

// Registers both reflection services on `builder`. They report
// `serviceNames` followed by the two reflection services themselves (names
// already present are not repeated). The caller keeps the result alive until
// the server built from `builder` has shut down.
std::unique_ptr<ReflectionServices> AddReflection(grpc::ServerBuilder& builder,
                                                  std::vector<std::string> serviceNames);

}  // namespace fernmarch::bridge
