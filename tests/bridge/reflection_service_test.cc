/*
 * Asks a real gRPC server on loopback what services and descriptors it offers, over both the v1
 * and the v1alpha reflection protocols. The typed tests run once per protocol version: a version
 * struct supplies the message and stub types, the fixture starts a server and opens a stub, a
 * request builder forms the question, and Ask sends it and collects the answers. Descriptor
 * answers are then parsed back into file protos, so the tests compare names and contents rather
 * than bytes. Two plain tests stand apart: one checks the list of service names without starting a
 * server, the other runs many streams in parallel.
 */
#include "bridge/reflection_service.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fernmarch.grpc.pb.h"

namespace {

using fernmarch::bridge::AddReflection;
using fernmarch::bridge::ReflectionServices;
using google::protobuf::FileDescriptorProto;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

// The protobuf full name, package plus service. It is both the name handed to AddReflection and
// the symbol looked up later, so the two uses cannot drift apart.
constexpr char kFernmarchService[] = "fernmarch.v1.FernmarchService";

// The generated base answers every call with UNIMPLEMENTED; enough for the
// reflection services to have something real to describe.
class TrivialFernmarchService final : public fernmarch::v1::FernmarchService::Service {};

// Gives the templates one set of names for the v1 types. The two protocol packages generate
// unrelated C++ classes whose accessors have the same names, so code written against Request,
// Response and Stub compiles for either.
struct V1 {
  using Request = grpc::reflection::v1::ServerReflectionRequest;
  using Response = grpc::reflection::v1::ServerReflectionResponse;
  using Stub = grpc::reflection::v1::ServerReflection::Stub;
  static std::unique_ptr<Stub> NewStub(const std::shared_ptr<grpc::Channel>& channel) {
    return grpc::reflection::v1::ServerReflection::NewStub(channel);
  }
};

// Must offer the same members as V1, because Ask and the typed fixture take whichever struct they
// are given.
struct V1Alpha {
  using Request = grpc::reflection::v1alpha::ServerReflectionRequest;
  using Response = grpc::reflection::v1alpha::ServerReflectionResponse;
  using Stub = grpc::reflection::v1alpha::ServerReflection::Stub;
  static std::unique_ptr<Stub> NewStub(const std::shared_ptr<grpc::Channel>& channel) {
    return grpc::reflection::v1alpha::ServerReflection::NewStub(channel);
  }
};

// A real server on a loopback port with the bridge service and both
// reflection services, as the program registers them.
class ReflectionServer {
 public:
  ReflectionServer() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The chosen
    // number is written to port_ during BuildAndStart, not here.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&fernmarch_);
    // The builder keeps plain pointers to registered services and takes no ownership. The returned
    // object is therefore held in a member that outlives the server, and the call has to come
    // before BuildAndStart.
    reflection_ = AddReflection(builder, {kFernmarchService});
    server_ = builder.BuildAndStart();
  }
  // BuildAndStart returns null when it fails, so the pointer is checked before the shutdown.
  ~ReflectionServer() {
    if (server_ != nullptr) server_->Shutdown();
  }

  // Both halves matter before a channel is made: a null server means the start failed, and a port
  // still at 0 means nothing was bound.
  bool started() const { return server_ != nullptr && port_ != 0; }
  // Reads port_, so it gives a usable address only after a successful start. The insecure
  // credentials have to match those of the listening port.
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                               grpc::InsecureChannelCredentials());
  }

 private:
  int port_ = 0;
  TrivialFernmarchService fernmarch_;
  std::unique_ptr<ReflectionServices> reflection_;
  std::unique_ptr<grpc::Server> server_;  // Declared last: shut down first.
};

// Sends `requests` on one reflection stream and returns what came back.
template <typename Version>
std::vector<typename Version::Response> Ask(typename Version::Stub& stub,
                                            const std::vector<typename Version::Request>& requests,
                                            grpc::Status* finish = nullptr) {
  // A ClientContext serves a single call, so each stream gets a new one.
  grpc::ClientContext context;
  // A safety net against a hung server, not a timing assertion.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto stream = stub.ServerReflectionInfo(&context);
  std::vector<typename Version::Response> responses;
  // Works in lockstep: one write, then one read, before the next request goes out. Answer i
  // therefore belongs to request i, and a broken stream shows up as a result shorter than
  // `requests`, which callers check by size.
  for (const auto& request : requests) {
    if (!stream->Write(request)) break;
    typename Version::Response response;
    if (!stream->Read(&response)) break;
    responses.push_back(response);
  }
  // Tells the server that no more requests follow. Without it the server would go on waiting for
  // input and Finish would block until the deadline.
  stream->WritesDone();
  grpc::Status status = stream->Finish();
  if (finish != nullptr) *finish = status;
  return responses;
}

// Request builders, one per kind of question.
template <typename Request>
Request ListServices() {
  // The kinds of question form a oneof in the request, so setting one field is what selects the
  // question, here and in the builders below.
  Request request;
  request.set_list_services("*");
  return request;
}
template <typename Request>
Request FileByFilename(const std::string& name) {
  Request request;
  request.set_file_by_filename(name);
  return request;
}
template <typename Request>
Request FileContainingSymbol(const std::string& symbol) {
  Request request;
  request.set_file_containing_symbol(symbol);
  return request;
}
template <typename Request>
Request FileContainingExtension(const std::string& type, int number) {
  // The first mutable call creates the submessage and the second returns the same one, so both
  // values end up in a single question.
  Request request;
  request.mutable_file_containing_extension()->set_containing_type(type);
  request.mutable_file_containing_extension()->set_extension_number(number);
  return request;
}
template <typename Request>
Request AllExtensionNumbersOfType(const std::string& type) {
  Request request;
  request.set_all_extension_numbers_of_type(type);
  return request;
}

// Each file arrives as serialized bytes and is parsed here. If the response holds an error
// instead, the accessor yields an empty default and the result is empty. A parse failure is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value.
template <typename Response>
std::vector<FileDescriptorProto> Files(const Response& response) {
  std::vector<FileDescriptorProto> files;
  for (const std::string& bytes : response.file_descriptor_response().file_descriptor_proto()) {
    FileDescriptorProto file;
    EXPECT_TRUE(file.ParseFromString(bytes));
    files.push_back(file);
  }
  return files;
}

// Keeps the order of the answer, which the test for the requested file coming first relies on.
template <typename Response>
std::vector<std::string> FileNames(const Response& response) {
  std::vector<std::string> names;
  for (const FileDescriptorProto& file : Files(response)) names.push_back(file.name());
  return names;
}

template <typename Version>
class ReflectionServiceTest : public ::testing::Test {
 protected:
  using Request = typename Version::Request;
  using Response = typename Version::Response;

  // The start check sits in SetUp because a fatal failure here makes gtest skip the test body, so
  // no test runs with a null stub_.
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    stub_ = Version::NewStub(server_.Channel());
  }

  // One request on a stream of its own; fails the test if nothing came back.
  Response AskOne(const Request& request) {
    std::vector<Response> responses = Ask<Version>(*stub_, {request});
    EXPECT_EQ(responses.size(), 1u);
    // An empty result becomes a default response, so the caller's own checks fail normally instead
    // of front() being called on an empty vector.
    return responses.empty() ? Response() : responses.front();
  }

  // Each test has its own fixture object and so its own server. The stub is declared after it and
  // is destroyed first.
  ReflectionServer server_;
  std::unique_ptr<typename Version::Stub> stub_;
};

using Versions = ::testing::Types<V1, V1Alpha>;
TYPED_TEST_SUITE(ReflectionServiceTest, Versions);

// The match is exact apart from order, so an extra or repeated service fails as well. Asking
// through either version must list both versions. The fixture is a template here, which is why its
// members are reached through `this->`.
TYPED_TEST(ReflectionServiceTest, ListsRegisteredServicesAndBothReflectionVersions) {
  using Request = typename TypeParam::Request;
  auto response = this->AskOne(ListServices<Request>());

  ASSERT_TRUE(response.has_list_services_response());
  std::vector<std::string> names;
  for (const auto& service : response.list_services_response().service()) {
    names.push_back(service.name());
  }
  EXPECT_THAT(names, UnorderedElementsAre(kFernmarchService, "grpc.reflection.v1.ServerReflection",
                                          "grpc.reflection.v1alpha.ServerReflection"));
}

TYPED_TEST(ReflectionServiceTest, FileContainingServiceDescribesAllSeventeenMethods) {
  using Request = typename TypeParam::Request;
  auto response = this->AskOne(FileContainingSymbol<Request>(kFernmarchService));

  // Printing the response shows the error answer when the lookup fails, which the bare check would
  // hide.
  ASSERT_TRUE(response.has_file_descriptor_response()) << response.DebugString();
  std::vector<FileDescriptorProto> files = Files(response);
  ASSERT_EQ(files.size(), 1u);  // fernmarch.proto imports nothing.
  const FileDescriptorProto& file = files.front();
  EXPECT_EQ(file.name(), "fernmarch.proto");
  EXPECT_EQ(file.package(), "fernmarch.v1");
  EXPECT_EQ(file.syntax(), "proto3");
  EXPECT_EQ(file.options().csharp_namespace(), "Fernmarch.Proto");
  ASSERT_EQ(file.service_size(), 1);
  const auto& service = file.service(0);
  EXPECT_EQ(service.name(), "FernmarchService");

  std::vector<std::string> methods;
  std::vector<std::string> streaming;
  for (const auto& method : service.method()) {
    methods.push_back(method.name());
    EXPECT_FALSE(method.client_streaming()) << method.name();
    if (method.server_streaming()) streaming.push_back(method.name());
  }
  // Compared in order, which is the order of declaration in the proto file. Adding, renaming or
  // moving a method there means changing this list too.
  EXPECT_THAT(methods,
              ElementsAreArray({"Handshake", "Heartbeat", "ChunkLoaded", "ChunkUnloaded",
                                "SyncEntities", "EntityEvent", "UpdatePlayers", "ExportTerrain",
                                "QueryEntities", "QueryPopulation", "QueryTerrain",
                                "ExportRegionData", "QueryPatches", "SyncSettlements",
                                "CreateWorkOrder", "ReportConstructionProgress", "EventStream"}));
  EXPECT_THAT(streaming, ElementsAre("EventStream"));
}

TYPED_TEST(ReflectionServiceTest, EverySymbolKindResolvesToItsFile) {
  using Request = typename TypeParam::Request;
  struct Case {
    const char* symbol;
    const char* file;
  };
  // An enum value is scoped beside its enum, not inside it, so SIM_ABSTRACT sits directly under
  // the package. PopulationsEntry is the nested message that protobuf generates for the map field
  // `populations`.
  const Case kCases[] = {
      {"fernmarch.v1.FernmarchService.EventStream", "fernmarch.proto"},  // method
      {"fernmarch.v1.SpeciesConfig", "fernmarch.proto"},                 // message
      {"fernmarch.v1.SpeciesConfig.lifecycle", "fernmarch.proto"},       // field
      {"fernmarch.v1.PatchInfo.PopulationsEntry", "fernmarch.proto"},    // map entry
      {"fernmarch.v1.SimTier", "fernmarch.proto"},                       // enum
      {"fernmarch.v1.SIM_ABSTRACT", "fernmarch.proto"},                  // enum value
      {"grpc.reflection.v1.ServerReflection", "grpc/reflection/v1/reflection.proto"},
      {"grpc.reflection.v1alpha.ServerReflection", "grpc/reflection/v1alpha/reflection.proto"},
  };
  for (const Case& c : kCases) {
    auto response = this->AskOne(FileContainingSymbol<Request>(c.symbol));
    EXPECT_THAT(FileNames(response), ElementsAre(c.file)) << c.symbol;
  }
}

TYPED_TEST(ReflectionServiceTest, FileByFilenameSendsEachImportOnce) {
  using Request = typename TypeParam::Request;
  EXPECT_THAT(FileNames(this->AskOne(FileByFilename<Request>("fernmarch.proto"))),
              ElementsAre("fernmarch.proto"));

  // api.proto imports source_context.proto and type.proto, and type.proto
  // imports source_context.proto again: it must still come only once, and
  // the requested file comes first.
  auto response = this->AskOne(FileByFilename<Request>("google/protobuf/api.proto"));
  // fernmarch.proto does not import api.proto, so this also shows that lookup by file name reaches
  // beyond the files of the listed services.
  std::vector<std::string> names = FileNames(response);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "google/protobuf/api.proto");
  EXPECT_THAT(names, UnorderedElementsAre(
                         "google/protobuf/api.proto", "google/protobuf/source_context.proto",
                         "google/protobuf/type.proto", "google/protobuf/any.proto"));
}

// A failed lookup is an answer inside the stream that carries a gRPC status code as a number; the
// call itself does not fail. A known type without the asked extension gives the same code as an
// unknown type, while a request with no question set gives UNIMPLEMENTED.
TYPED_TEST(ReflectionServiceTest, UnknownNamesAnswerWithErrorResponse) {
  using Request = typename TypeParam::Request;
  struct Case {
    const char* name;
    Request request;
    grpc::StatusCode code;
  };
  const Case kCases[] = {
      {"unknown symbol", FileContainingSymbol<Request>("fernmarch.v1.NoSuchThing"),
       grpc::StatusCode::NOT_FOUND},
      {"empty symbol", FileContainingSymbol<Request>(""), grpc::StatusCode::NOT_FOUND},
      {"unknown file", FileByFilename<Request>("no/such.proto"), grpc::StatusCode::NOT_FOUND},
      {"extension of unknown type", FileContainingExtension<Request>("no.such.Type", 100),
       grpc::StatusCode::NOT_FOUND},
      {"unknown extension number",
       FileContainingExtension<Request>("fernmarch.v1.HandshakeRequest", 100),
       grpc::StatusCode::NOT_FOUND},
      {"extension numbers of unknown type", AllExtensionNumbersOfType<Request>("no.such.Type"),
       grpc::StatusCode::NOT_FOUND},
      {"no question at all", Request(), grpc::StatusCode::UNIMPLEMENTED},
  };
  for (const Case& c : kCases) {
    auto response = this->AskOne(c.request);
    ASSERT_TRUE(response.has_error_response()) << c.name << ": " << response.DebugString();
    EXPECT_EQ(response.error_response().error_code(), static_cast<int>(c.code)) << c.name;
    EXPECT_FALSE(response.error_response().error_message().empty()) << c.name;
    // Protobuf messages have no equality operator, so the echoed request is compared in serialized
    // form.
    EXPECT_EQ(response.original_request().SerializeAsString(), c.request.SerializeAsString())
        << c.name;
  }
}

// A known type without extensions is a successful answer with zero numbers, unlike an unknown
// type, which gets NOT_FOUND.
TYPED_TEST(ReflectionServiceTest, ExtensionNumbersOfKnownTypeNameTheType) {
  using Request = typename TypeParam::Request;
  auto response = this->AskOne(AllExtensionNumbersOfType<Request>("fernmarch.v1.HandshakeRequest"));

  ASSERT_TRUE(response.has_all_extension_numbers_response()) << response.DebugString();
  EXPECT_EQ(response.all_extension_numbers_response().base_type_name(),
            "fernmarch.v1.HandshakeRequest");
  EXPECT_EQ(response.all_extension_numbers_response().extension_number_size(), 0);
}

TYPED_TEST(ReflectionServiceTest, StreamAnswersEveryRequestInOrderAndEchoesIt) {
  using Request = typename TypeParam::Request;
  std::vector<Request> requests = {
      ListServices<Request>(), FileContainingSymbol<Request>("fernmarch.v1.NoSuchThing"),
      FileByFilename<Request>("fernmarch.proto"), ListServices<Request>()};
  // Set on one request so that the test can see the host come back in valid_host.
  requests[2].set_host("bridge.example");

  grpc::Status finish;
  auto responses = Ask<TypeParam>(*this->stub_, requests, &finish);

  EXPECT_TRUE(finish.ok()) << finish.error_message();
  // Fatal on purpose, since the lines below index into `responses`.
  ASSERT_EQ(responses.size(), requests.size());
  EXPECT_TRUE(responses[0].has_list_services_response());
  EXPECT_TRUE(responses[1].has_error_response());  // An error does not end the stream.
  EXPECT_TRUE(responses[2].has_file_descriptor_response());
  EXPECT_EQ(responses[2].valid_host(), "bridge.example");
  EXPECT_TRUE(responses[3].has_list_services_response());
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(responses[i].original_request().SerializeAsString(), requests[i].SerializeAsString())
        << i;
  }
}

// The names are readable without building a server. The caller's two names keep their order and
// just the absent v1alpha name is appended, giving three rather than four.
TEST(AddReflectionTest, DoesNotRepeatReflectionNamesTheCallerGave) {
  grpc::ServerBuilder builder;
  auto services =
      AddReflection(builder, {kFernmarchService, "grpc.reflection.v1.ServerReflection"});

  EXPECT_THAT(services->v1().serviceNames(),
              ElementsAre(kFernmarchService, "grpc.reflection.v1.ServerReflection",
                          "grpc.reflection.v1alpha.ServerReflection"));
  EXPECT_EQ(services->v1alpha().serviceNames(), services->v1().serviceNames());
}

// Many clients at once on both versions: the services share the descriptor
// pool, which loads files lazily on first lookup.
TEST(ReflectionServiceConcurrencyTest, ParallelStreamsOnBothVersionsGetFullAnswers) {
  ReflectionServer server;
  ASSERT_TRUE(server.started());
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  // One vector per thread, so the threads need no lock. The main thread reads them after the
  // joins.
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The references stay valid
    // because the threads are joined before the test ends.
    threads.emplace_back([&server, &failures, t] {
      auto channel = server.Channel();
      auto v1 = V1::NewStub(channel);
      auto v1alpha = V1Alpha::NewStub(channel);
      for (int round = 0; round < kRounds; ++round) {
        if (t % 2 == 0) {
          auto responses = Ask<V1>(*v1, {FileContainingSymbol<V1::Request>(kFernmarchService),
                                         FileByFilename<V1::Request>("google/protobuf/type.proto"),
                                         ListServices<V1::Request>()});
          // The size test comes first and short-circuits, so a broken stream is reported instead
          // of being indexed out of range. type.proto comes with source_context.proto and
          // any.proto, hence 3 files.
          if (responses.size() != 3 || FileNames(responses[0]).size() != 1 ||
              FileNames(responses[1]).size() != 3 ||
              responses[2].list_services_response().service_size() != 3) {
            failures[t].push_back("v1 round " + std::to_string(round));
          }
        } else {
          auto responses = Ask<V1Alpha>(
              *v1alpha, {FileContainingSymbol<V1Alpha::Request>("fernmarch.v1.SpeciesConfig"),
                         FileByFilename<V1Alpha::Request>("google/protobuf/api.proto"),
                         ListServices<V1Alpha::Request>()});
          // api.proto brings type.proto and that file's two imports, hence 4 files. The 3 services
          // are the bridge service and the two reflection services.
          if (responses.size() != 3 || FileNames(responses[0]).size() != 1 ||
              FileNames(responses[1]).size() != 4 ||
              responses[2].list_services_response().service_size() != 3) {
            failures[t].push_back("v1alpha round " + std::to_string(round));
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_THAT(failures[t], ::testing::IsEmpty()) << t;
}

}  // namespace
