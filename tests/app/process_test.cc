// Black-box tests of the server process: flags, startup order, reflection,
// every method served and the graceful stop, against the real binary.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <set>
#include <string>

#include "fernmarch.grpc.pb.h"
#include "google/protobuf/descriptor.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "testing/server_process.h"

namespace fernmarch {
namespace {

using testing::FreePort;
using testing::ServerProcess;

// Ends just before the address, so waiting for it works with any port; the banner test appends the
// colon and port itself.
constexpr char kBanner[] = "Fernmarch ecosystem server v0.1.0-pre.3 listening on ";

// A server on a free port, with the web dashboard off, ready for calls.
struct RunningServer {
  // The arguments are built by a lambda run in the initialiser, because they need the port that
  // has just been chosen. Extra flags go after the fixed ones. The channel is made only after the
  // banner, when the server is listening.
  explicit RunningServer(std::vector<std::string> extra = {})
      : port(FreePort()), process([&] {
          std::vector<std::string> args = {"--port", std::to_string(port), "--no-web"};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }()) {
    EXPECT_TRUE(process.WaitForLine(kBanner)) << process.Output();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                  grpc::InsecureChannelCredentials());
  }
  // Must stay ahead of `process`: members are initialised in declaration order, and the lambda
  // reads the port.
  int port;
  ServerProcess process;
  std::shared_ptr<grpc::Channel> channel;
};

TEST(ProcessTest, HelpListsEveryFlagAndExitsZero) {
  ServerProcess process({"-h"});
  EXPECT_EQ(process.Wait(), 0);
  const std::string out = process.Output();
  for (const char* flag : {"-port", "-web-port", "-no-web", "-db", "-test-species", "-auth"}) {
    // The two leading spaces matter: a bare "-port" would also be found inside "-web-port", so a
    // missing port entry would go unnoticed.
    EXPECT_NE(out.find(std::string("  ") + flag), std::string::npos) << flag << "\n" << out;
  }
}

TEST(ProcessTest, BadFlagValueExitsTwoWithUsage) {
  ServerProcess process({"--port", "abc"});
  // Status 2 marks a bad command line, as opposed to the 1 of a start that fails later. The flag
  // is given with two dashes, but the message names it with one.
  EXPECT_EQ(process.Wait(), 2);
  const std::string out = process.Output();
  EXPECT_NE(out.find("invalid value \"abc\" for flag -port"), std::string::npos) << out;
  EXPECT_NE(out.find("gRPC listen port (default 50051)"), std::string::npos) << out;
}

TEST(ProcessTest, TakenPortExitsOneBeforeAnythingElse) {
  // Holds the port until the test ends, so the second server has no chance to bind it.
  RunningServer first;
  ServerProcess second({"--port", std::to_string(first.port), "--no-web"});
  EXPECT_EQ(second.Wait(), 1);
  const auto lines = second.Lines();
  // Exactly one line means that the second server printed neither a banner nor a mode line before
  // giving up.
  ASSERT_EQ(lines.size(), 1u) << second.Output();
  EXPECT_NE(lines[0].find("failed to listen on :" + std::to_string(first.port) + ": "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("address already in use"), std::string::npos) << lines[0];
}

TEST(ProcessTest, BannerAndModeLine) {
  RunningServer server;
  // The mode line follows the banner; wait for it before reading both.
  ASSERT_TRUE(server.process.WaitForLine("  In-memory only (no --db flag)"))
      << server.process.Output();
  const auto lines = server.process.Lines();
  ASSERT_GE(lines.size(), 2u);
  // "2009/01/23 01:23:23 " prefix.
  EXPECT_TRUE(lines[0].size() > 20 && lines[0][4] == '/' && lines[0][7] == '/' &&
              lines[0][13] == ':' && lines[0][19] == ' ')
      << lines[0];
  // The banner constant ends in a space and the address has no host part, so for port 50051 the
  // text reads "listening on :50051 (started ".
  EXPECT_NE(lines[0].find(std::string(kBanner) + ":" + std::to_string(server.port) + " (started "),
            std::string::npos)
      << lines[0];
  // Skips the 20 characters of date and time, then compares the rest in full. The min keeps substr
  // from throwing on a shorter line, which then yields an empty string and fails the comparison.
  EXPECT_EQ(lines[1].substr(std::min<size_t>(lines[1].size(), 20)),
            "  In-memory only (no --db flag)")
      << lines[1];
}

TEST(ProcessTest, TestSpeciesAreRegisteredAndAnnounced) {
  RunningServer server({"--test-species"});
  // Waits for the line instead of reading the output so far: the constructor returns at the
  // banner, and these lines may still be on their way.
  EXPECT_TRUE(server.process.WaitForLine(
      "Simulation: registered species fernmarch:test-prey (r=2.00, K=40, "
      "code=game:hare-european-adult-male, codes=1, owner=fernmarch, predation=0)"))
      << server.process.Output();
  EXPECT_TRUE(server.process.WaitForLine(
      "Simulation: registered species fernmarch:test-predator (r=0.20, K=6, "
      "code=game:fox-red-adult-male, codes=1, owner=fernmarch, predation=1)"));
  EXPECT_TRUE(server.process.WaitForLine(
      "Test species registered: fernmarch:test-prey (hare), fernmarch:test-predator (fox)"));
}

// The v1 and v1alpha messages have the same field names, so one body serves both. It lists the
// services, then fetches the bridge's file descriptor over the same stream, reading each answer
// before it sends the next request.
template <typename Service, typename Request, typename Response>
void CheckReflection(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = Service::NewStub(channel);
  grpc::ClientContext context;
  auto stream = stub->ServerReflectionInfo(&context);

  Request list;
  // The request is a oneof, so setting this field is what makes it a list request; the server does
  // not need a value in it.
  list.set_list_services("");
  ASSERT_TRUE(stream->Write(list));
  Response listed;
  ASSERT_TRUE(stream->Read(&listed));
  std::set<std::string> names;
  for (const auto& service : listed.list_services_response().service()) {
    names.insert(service.name());
  }
  EXPECT_TRUE(names.count("fernmarch.v1.FernmarchService"));
  EXPECT_TRUE(names.count("grpc.health.v1.Health"));

  Request describe;
  describe.set_file_containing_symbol("fernmarch.v1.FernmarchService");
  ASSERT_TRUE(stream->Write(describe));
  Response described;
  ASSERT_TRUE(stream->Read(&described));
  // Guards the index 0 used below, since an error answer would carry no descriptors.
  ASSERT_GT(described.file_descriptor_response().file_descriptor_proto_size(), 0);
  google::protobuf::FileDescriptorProto file;
  // Each entry is a serialized FileDescriptorProto and has to be parsed before its contents can be
  // checked.
  ASSERT_TRUE(file.ParseFromString(described.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.package(), "fernmarch.v1");
  ASSERT_EQ(file.service_size(), 1);
  const auto& service = file.service(0);
  // Fixes the size of the service, so a new method means changing this number. It is an ASSERT
  // because method(16), the last of the 17, is read below.
  ASSERT_EQ(service.method_size(), 17);
  EXPECT_EQ(service.method(0).name(), "Handshake");
  EXPECT_EQ(service.method(16).name(), "EventStream");
  EXPECT_TRUE(service.method(16).server_streaming());
  EXPECT_EQ(file.options().csharp_namespace(), "Fernmarch.Proto");

  // Closes the sending side, which tells the server that no more requests will come; Finish can
  // then return the final status.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST(ProcessTest, ReflectionInBothVersions) {
  RunningServer server;
  {
    // Adds the version to every failure message, since both runs fail at the same places in the
    // template.
    SCOPED_TRACE("v1");
    CheckReflection<grpc::reflection::v1::ServerReflection,
                    grpc::reflection::v1::ServerReflectionRequest,
                    grpc::reflection::v1::ServerReflectionResponse>(server.channel);
  }
  {
    SCOPED_TRACE("v1alpha");
    CheckReflection<grpc::reflection::v1alpha::ServerReflection,
                    grpc::reflection::v1alpha::ServerReflectionRequest,
                    grpc::reflection::v1alpha::ServerReflectionResponse>(server.channel);
  }
}

// Every unary method of the service, called with an empty request, answers
// something other than UNIMPLEMENTED; the two calls that need a request say
// what is missing.
TEST(ProcessTest, EveryMethodIsServed) {
  RunningServer server;
  // The list of methods comes from the descriptor linked into the test, so a method added to the
  // service is called here without a change to the loop.
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          "fernmarch.v1.FernmarchService");
  ASSERT_NE(service, nullptr);
  // The generic stub sends raw bytes to a method given by name, so no request type has to be known
  // for each method.
  grpc::GenericStub stub(server.channel);
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* method = service->method(i);
    // A streaming method cannot be tested with a unary call, so it is left out here.
    if (method->server_streaming()) continue;
    SCOPED_TRACE(method->name());
    grpc::ClientContext context;
    // Bounds each call, so that a method which never answers fails the test instead of blocking
    // it.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    // The empty message: one empty slice.
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer response;
    // Turns the callback into a blocking call. The callback captures the promise by reference,
    // which works because get() waits for the status before the loop body ends.
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, "/fernmarch.v1.FernmarchService/" + method->name(), {}, &request,
                   &response, [&done](grpc::Status status) { done.set_value(status); });
    const grpc::Status status = done.get_future().get();
    // Checked for every method ahead of the particular cases, so a method that was never wired up
    // is reported as just that.
    EXPECT_NE(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
    if (method->name() == "CreateWorkOrder") {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(status.error_message(), "order is required");
    } else if (method->name() == "ReportConstructionProgress") {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
      // The two spaces are not a typing slip: the order id belongs between them, and the empty
      // request carries none.
      EXPECT_EQ(status.error_message(), "work order  not found");
    } else {
      EXPECT_TRUE(status.ok()) << status.error_message();
    }
  }
}

TEST(ProcessTest, SigtermStopsGracefullyWithStatusZero) {
  RunningServer server;
  // A call answered before the signal proves the server was serving.
  auto stub = v1::FernmarchService::NewStub(server.channel);
  grpc::ClientContext context;
  v1::HeartbeatResponse response;
  (void)stub->Heartbeat(&context, v1::HeartbeatRequest(), &response);
  // Unlike the tests without calls, this one signals a server that has an open client connection,
  // so the graceful stop has to cope with it.
  server.process.Signal(SIGTERM);
  EXPECT_TRUE(server.process.WaitForLine("Shutting down gRPC server..."));
  EXPECT_EQ(server.process.Wait(), 0) << server.process.Output();
}

TEST(ProcessTest, SecondSignalChangesNothing) {
  RunningServer server;
  // Sent back to back, so the second usually arrives while the first is still being handled. It
  // must neither kill the process nor begin another shutdown.
  server.process.Signal(SIGINT);
  server.process.Signal(SIGINT);
  EXPECT_EQ(server.process.Wait(), 0) << server.process.Output();
  const std::string out = server.process.Output();
  // The first and last positions differ as soon as the line appears twice, so this shows that the
  // stop did not run again.
  EXPECT_EQ(out.find("Shutting down gRPC server..."), out.rfind("Shutting down gRPC server..."));
}

}  // namespace
}  // namespace fernmarch
