/*
 * Runs a HealthService behind a real gRPC server on loopback and checks what Check and Watch
 * report as it starts, shuts down and ends its watches. Tests change the state by calling health_
 * directly and read the result through stub_, so each status crosses the wire. The fixture is
 * built anew for each test, so the service begins as NOT_SERVING. Open watches have to end before
 * the server can stop gracefully, which shapes both the teardown and the last test.
 */
#include "bridge/health_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace fernmarch::bridge {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

constexpr char kBridge[] = "fernmarch.v1.FernmarchService";

// The health service alone on a loopback port, with a client.
class HealthServiceTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port. BuildAndStart writes the chosen number to port_, so
  // the channel can only be created after it.
  HealthServiceTest() : health_({kBridge}) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&health_);
    server_ = builder.BuildAndStart();
    stub_ = Health::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                                grpc::InsecureChannelCredentials()));
  }
  ~HealthServiceTest() override {
    // Shutdown without a deadline waits for calls in progress, so a watch still open here would
    // block it. EndWatches may already have run in the test body and must bear a second call.
    health_.EndWatches();
    server_->Shutdown();
  }

  grpc::Status Check(const std::string& service, HealthCheckResponse* response) {
    grpc::ClientContext context;
    // A server that never answers fails the call after 10 seconds instead of hanging the test.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    HealthCheckRequest request;
    request.set_service(service);
    return stub_->Check(&context, request, response);
  }

  // Declared before server_, so destroyed after it: the server keeps a plain pointer to the
  // service.
  HealthService health_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Health::Stub> stub_;
};

TEST_F(HealthServiceTest, CheckFollowsStartAndShutdownForServerAndNamedService) {
  struct Case {
    const char* service;
    grpc::StatusCode code;
  };
  constexpr Case kCases[] = {{"", grpc::StatusCode::OK},
                             {kBridge, grpc::StatusCode::OK},
                             {"no.such.Service", grpc::StatusCode::NOT_FOUND}};
  auto expectAll = [&](HealthCheckResponse::ServingStatus want) {
    for (const Case& c : kCases) {
      HealthCheckResponse response;
      const grpc::Status status = Check(c.service, &response);
      EXPECT_EQ(status.error_code(), c.code) << c.service;
      // A NOT_FOUND reply carries no status to compare.
      if (status.ok()) {
        EXPECT_EQ(response.status(), want) << c.service;
      }
    }
  };
  expectAll(HealthCheckResponse::NOT_SERVING);
  health_.SetServing();
  expectAll(HealthCheckResponse::SERVING);
  health_.BeginShutdown();
  expectAll(HealthCheckResponse::NOT_SERVING);
  // Start-up finishing after the signal does not bring SERVING back.
  health_.SetServing();
  expectAll(HealthCheckResponse::NOT_SERVING);
}

TEST_F(HealthServiceTest, WatchSendsEachChangeAndEndsWithTheWatches) {
  grpc::ClientContext context;
  HealthCheckRequest request;
  request.set_service(kBridge);
  auto reader = stub_->Watch(&context, request);
  HealthCheckResponse response;
  // The first message is the current status, sent without any change. Reading it before SetServing
  // makes sure the watch is open and sees the change.
  ASSERT_TRUE(reader->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);

  health_.SetServing();
  ASSERT_TRUE(reader->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);

  // The shutdown's change arrives before the stream ends.
  health_.BeginShutdown();
  health_.EndWatches();
  ASSERT_TRUE(reader->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
  EXPECT_FALSE(reader->Read(&response));
  // OK shows that the server ended the stream itself.
  EXPECT_TRUE(reader->Finish().ok());

  // A watch opened after EndWatches gets the status and ends.
  grpc::ClientContext late;
  auto lateReader = stub_->Watch(&late, request);
  ASSERT_TRUE(lateReader->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
  EXPECT_FALSE(lateReader->Read(&response));
}

TEST_F(HealthServiceTest, WatchOfUnknownServiceSaysSoAndEndsWhenCancelled) {
  grpc::ClientContext context;
  HealthCheckRequest request;
  request.set_service("no.such.Service");
  auto reader = stub_->Watch(&context, request);
  HealthCheckResponse response;
  ASSERT_TRUE(reader->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVICE_UNKNOWN);
  health_.SetServing();  // not a change for an unknown service
  context.TryCancel();
  EXPECT_FALSE(reader->Read(&response));
  // CANCELLED shows the stream was still open after SERVICE_UNKNOWN, until the client gave up.
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// A cancelled watch frees its call, so that a graceful stop does not wait
// for it.
TEST_F(HealthServiceTest, CancelledWatchLetsTheServerStop) {
  auto context = std::make_unique<grpc::ClientContext>();
  auto reader = stub_->Watch(context.get(), HealthCheckRequest());
  HealthCheckResponse response;
  ASSERT_TRUE(reader->Read(&response));
  context->TryCancel();
  const auto start = std::chrono::steady_clock::now();
  // Calls left at the deadline are cancelled by force, so a watch that kept its call would take
  // the full 20 seconds. Finishing in under 10 shows it was released earlier.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace fernmarch::bridge
