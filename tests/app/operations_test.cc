// Black-box tests of what an operator relies on: the gRPC health service
// across a start and a stop, and the health schema listed by reflection.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "google/protobuf/descriptor.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "testing/server_process.h"

namespace fernmarch {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using testing::FreePort;
using testing::ServerProcess;

constexpr char kBanner[] = "Fernmarch ecosystem server v0.1.0-pre.3 listening on ";

// A channel that retries a refused connection within 50 ms, for clients
// that start before the server listens.
std::shared_ptr<grpc::Channel> Channel(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 50);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

TEST(OperationsTest, HealthIsNotServingThenServingThenNotServingAcrossStartAndStop) {
  const int port = FreePort();
  ServerProcess process({"--port", std::to_string(port), "--no-web"});
  auto stub = Health::NewStub(Channel(port));

  // From the moment the process starts: no answer (still starting) or
  // NOT_SERVING, until SERVING; never anything else.
  std::vector<HealthCheckResponse::ServingStatus> seen;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.empty() || seen.back() != HealthCheckResponse::SERVING) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << process.Output();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    HealthCheckResponse response;
    if (stub->Check(&context, HealthCheckRequest(), &response).ok()) {
      seen.push_back(response.status());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i], HealthCheckResponse::NOT_SERVING) << i;
  }
  ASSERT_TRUE(process.WaitForLine(kBanner)) << process.Output();

  grpc::ClientContext watchContext;
  HealthCheckRequest bridge;
  bridge.set_service("fernmarch.v1.FernmarchService");
  auto watch = stub->Watch(&watchContext, bridge);
  HealthCheckResponse response;
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);

  // The stop: NOT_SERVING reaches the open watch, then the watch ends and
  // the graceful stop is not held by it.
  process.Signal(SIGTERM);
  ASSERT_TRUE(watch->Read(&response)) << process.Output();
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
  EXPECT_FALSE(watch->Read(&response));
  EXPECT_EQ(process.Wait(), 0) << process.Output();
}

TEST(OperationsTest, ReflectionDescribesTheHealthService) {
  const int port = FreePort();
  ServerProcess process({"--port", std::to_string(port), "--no-web"});
  ASSERT_TRUE(process.WaitForLine(kBanner)) << process.Output();
  auto stub = grpc::reflection::v1::ServerReflection::NewStub(Channel(port));
  grpc::ClientContext context;
  auto stream = stub->ServerReflectionInfo(&context);
  grpc::reflection::v1::ServerReflectionRequest request;
  request.set_file_containing_symbol("grpc.health.v1.Health");
  ASSERT_TRUE(stream->Write(request));
  grpc::reflection::v1::ServerReflectionResponse answer;
  ASSERT_TRUE(stream->Read(&answer));
  ASSERT_EQ(answer.file_descriptor_response().file_descriptor_proto_size(), 1);
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(answer.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), "grpc/health/v1/health.proto");
  ASSERT_EQ(file.service_size(), 1);
  EXPECT_EQ(file.service(0).method_size(), 2);
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

}  // namespace
}  // namespace fernmarch
