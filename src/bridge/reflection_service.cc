/*
 * Answers reflection requests by looking names up in the generated descriptor pool and serializing
 * the files found. The stream loop passes each request to Answer, which picks one helper by the
 * kind of request; a helper either fills the response or returns a status that Answer turns into
 * an error response. The template bodies live here and are instantiated at the end for both
 * protocol versions, and AddReflection creates and registers the pair.
 */
#include "bridge/reflection_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace fernmarch::bridge {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// The pool belongs to protobuf and lives as long as the process, so the descriptor pointers taken
// from it need no owner here.
const DescriptorPool& pool() { return *DescriptorPool::generated_pool(); }

// Adds `file` and, depth first, every file it imports that `seen` does not
// hold yet, so that each file appears once in `out`.
template <typename FileDescriptorResponse>
void addFileOnce(const FileDescriptor* file, std::unordered_set<std::string>& seen,
                 FileDescriptorResponse& out) {
  // The name is marked before the imports are visited, so a shared import is written once. If a
  // imports b and c, and both import d, the output order is a, b, d, c.
  if (!seen.insert(file->name()).second) return;
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // Serializes straight into the new element of the repeated bytes field, with no temporary string
  // in between.
  proto.SerializeToString(out.add_file_descriptor_proto());
  for (int i = 0; i < file->dependency_count(); ++i) {
    addFileOnce(file->dependency(i), seen, out);
  }
}

}  // namespace

template <typename ServiceBase, typename Request, typename Response>
ReflectionService<ServiceBase, Request, Response>::ReflectionService(
    std::vector<std::string> serviceNames)
    : serviceNames_(std::move(serviceNames)) {}

// Strictly alternates one read with one write, which keeps the answers in request order. A failed
// lookup travels inside a response and does not end the loop; only a failed read or write does.
template <typename ServiceBase, typename Request, typename Response>
grpc::Status ReflectionService<ServiceBase, Request, Response>::ServerReflectionInfo(
    grpc::ServerContext* /*context*/, grpc::ServerReaderWriter<Response, Request>* stream) {
  Request request;
  while (stream->Read(&request)) {
    // A failed write means the client is gone; there is no one left to tell.
    if (!stream->Write(Answer(request))) break;
  }
  return grpc::Status::OK;
}

// Builds the whole response from the request and constant data, so it can be called without a
// stream and from several threads at once.
template <typename ServiceBase, typename Request, typename Response>
Response ReflectionService<ServiceBase, Request, Response>::Answer(const Request& request) const {
  Response response;
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;

  util::Status status;
  switch (request.message_request_case()) {
    case Request::kFileByFilename:
      status = fileByFilename(request.file_by_filename(), response);
      break;
    case Request::kFileContainingSymbol:
      status = fileContainingSymbol(request.file_containing_symbol(), response);
      break;
    case Request::kFileContainingExtension:
      status =
          fileContainingExtension(request.file_containing_extension().containing_type(),
                                  request.file_containing_extension().extension_number(), response);
      break;
    case Request::kAllExtensionNumbersOfType:
      status = allExtensionNumbersOfType(request.all_extension_numbers_of_type(), response);
      break;
    // Listing cannot fail, so status keeps its initial OK value and no error is added below.
    case Request::kListServices:
      listServices(response);
      break;
    // Reached when the request has none of its alternatives set, or one that this switch does not
    // name.
    default:
      status = util::UnimplementedError("The request is not supported.");
      break;
  }
  // The lookup helpers return their errors before they touch the response, so an error never
  // replaces a half-filled answer.
  if (!status.ok()) {
    // util::StatusCode follows the gRPC numbering.
    auto* error = response.mutable_error_response();
    error->set_error_code(static_cast<int>(status.code()));
    error->set_error_message(status.message());
  }
  return response;
}

template <typename ServiceBase, typename Request, typename Response>
util::Status ReflectionService<ServiceBase, Request, Response>::fileByFilename(
    const std::string& filename, Response& response) const {
  const FileDescriptor* file = pool().FindFileByName(filename);
  if (file == nullptr) return util::NotFoundError("File not found.");
  addFileWithDependencies(file, response);
  return util::Status::Ok();
}

template <typename ServiceBase, typename Request, typename Response>
util::Status ReflectionService<ServiceBase, Request, Response>::fileContainingSymbol(
    const std::string& symbol, Response& response) const {
  const FileDescriptor* file = pool().FindFileContainingSymbol(symbol);
  if (file == nullptr) return util::NotFoundError("Symbol not found.");
  addFileWithDependencies(file, response);
  return util::Status::Ok();
}

// Needs two lookups, as an extension is identified by the type it extends plus its number. The
// file sent is the one that declares the extension, which can differ from the one that declares
// the type.
template <typename ServiceBase, typename Request, typename Response>
util::Status ReflectionService<ServiceBase, Request, Response>::fileContainingExtension(
    const std::string& containingType, int number, Response& response) const {
  const Descriptor* type = pool().FindMessageTypeByName(containingType);
  if (type == nullptr) return util::NotFoundError("Type not found.");
  const FieldDescriptor* extension = pool().FindExtensionByNumber(type, number);
  if (extension == nullptr) return util::NotFoundError("Extension not found.");
  addFileWithDependencies(extension->file(), response);
  return util::Status::Ok();
}

template <typename ServiceBase, typename Request, typename Response>
util::Status ReflectionService<ServiceBase, Request, Response>::allExtensionNumbersOfType(
    const std::string& typeName, Response& response) const {
  const Descriptor* type = pool().FindMessageTypeByName(typeName);
  if (type == nullptr) return util::NotFoundError("Type not found.");
  std::vector<const FieldDescriptor*> extensions;
  pool().FindAllExtensions(type, &extensions);
  // Created before the loop, so a known type without extensions gets an answer with its name and
  // an empty list, not an error.
  auto* out = response.mutable_all_extension_numbers_response();
  out->set_base_type_name(type->full_name());
  for (const FieldDescriptor* extension : extensions) {
    out->add_extension_number(extension->number());
  }
  return util::Status::Ok();
}

template <typename ServiceBase, typename Request, typename Response>
void ReflectionService<ServiceBase, Request, Response>::listServices(Response& response) const {
  auto* out = response.mutable_list_services_response();
  for (const std::string& name : serviceNames_) {
    out->add_service()->set_name(name);
  }
}

template <typename ServiceBase, typename Request, typename Response>
void ReflectionService<ServiceBase, Request, Response>::addFileWithDependencies(
    const FileDescriptor* file, Response& response) const {
  // A fresh set for each response: a later request on the same stream gets the full list of files
  // again, even those already sent.
  std::unordered_set<std::string> seen;
  addFileOnce(file, seen, *response.mutable_file_descriptor_response());
}

// Callers see only the declarations in the header, so these instantiations supply the code they
// link to. Each one pairs with an extern template line there; support for another protocol version
// needs both.
template class ReflectionService<grpc::reflection::v1::ServerReflection::Service,
                                 grpc::reflection::v1::ServerReflectionRequest,
                                 grpc::reflection::v1::ServerReflectionResponse>;
template class ReflectionService<grpc::reflection::v1alpha::ServerReflection::Service,
                                 grpc::reflection::v1alpha::ServerReflectionRequest,
                                 grpc::reflection::v1alpha::ServerReflectionResponse>;

// Works on its own copy of the names. A list holding just "a.B" becomes "a.B", then the v1 name,
// then the v1alpha name; a list that already has the v1 name keeps it in place and gains only the
// other.
std::unique_ptr<ReflectionServices> AddReflection(grpc::ServerBuilder& builder,
                                                  std::vector<std::string> serviceNames) {
  for (std::string_view own : {kReflectionV1ServiceName, kReflectionV1AlphaServiceName}) {
    if (std::find(serviceNames.begin(), serviceNames.end(), own) == serviceNames.end()) {
      serviceNames.emplace_back(own);
    }
  }
  // Both services copy the completed list, so each version also reports the other.
  auto services = std::make_unique<ReflectionServices>(serviceNames);
  // The builder stores the address of the service, not a copy. The pair sits on the heap, so
  // handing the unique_ptr to the caller leaves these addresses valid.
  builder.RegisterService(&services->v1());
  builder.RegisterService(&services->v1alpha());
  return services;
}

}  // namespace fernmarch::bridge
