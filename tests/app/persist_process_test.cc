// The server process with a database, against the real binary and a real
// PostgreSQL cluster: start-up failures, the final flush at SIGINT, a restart
// that keeps the world, and a kill in the middle of a flush.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fernmarch.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "testing/pg_cluster.h"
#include "testing/server_process.h"
#include "testing/test_bridge.h"

namespace fernmarch {
namespace {

using testing::FreePort;
using testing::PgCluster;
using testing::PgQuery;
using testing::ServerProcess;
using testing::TestBridge;
namespace v1 = ::fernmarch::v1;

constexpr char kBanner[] = "Fernmarch ecosystem server v0.1.0-pre.3 listening on ";

// The index of the first line containing `text`, or -1.
int LineOf(const std::vector<std::string>& lines, const std::string& text) {
  // Matches by substring, not equality, because the server's log lines begin with a date and time.
  // The first hit wins, so a later repeat of the same text does not move the index.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// The server over database `conn`, web dashboard off, ready for calls.
struct PersistentServer {
  // Returns once the persistence line is out, so a test can make calls at once. A failed wait is
  // recorded with EXPECT because a gtest ASSERT returns from the function, which a constructor
  // does not allow; the test body then runs on.
  explicit PersistentServer(const std::string& conn)
      : port(FreePort()), process({"--port", std::to_string(port), "--no-web", "--db", conn}) {
    EXPECT_TRUE(process.WaitForLine("  PostgreSQL persistence enabled")) << process.Output();
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    stub = v1::FernmarchService::NewStub(channel);
  }
  // The ASSERT leaves only this helper when the call fails: the failure is recorded, but the
  // calling test continues with its next step.
  void Handshake(const std::string& id) {
    grpc::ClientContext context;
    v1::HandshakeResponse response;
    ASSERT_TRUE(
        stub->Handshake(&context, TestBridge::MakeHandshake(id, "testmod:hare"), &response).ok());
  }
  // The uuid goes in twice, as the event's own argument and spliced raw into the JSON data, so it
  // must hold nothing that JSON would need to escape. For "e-1" the data begins
  // {"uuid":"e-1","species_id":"testmod:hare".
  void SpawnTest(const std::string& uuid) {
    grpc::ClientContext context;
    v1::EntityEventResponse response;
    ASSERT_TRUE(stub->EntityEvent(&context,
                                  TestBridge::MakeEntityEvent(
                                      uuid, "spawn-test", "", 1,
                                      R"({"uuid":")" + uuid +
                                          R"(","species_id":"testmod:hare","x":10,"y":64,"z":-5})"),
                                  &response)
                    .ok());
  }
  // Ends the client's connection, so that the graceful stop has none to
  // wait for, then sends `signal`.
  void Signal(int signal) {
    // The constructor's channel variable is long gone, so the stub holds this side's last
    // reference to the channel. No call may be made through the stub afterwards; a second Signal
    // finds it already empty and only sends.
    stub.reset();
    process.Signal(signal);
  }
  // Declared before `process` because members are initialised in declaration order and the process
  // arguments read it.
  int port;
  ServerProcess process;
  std::unique_ptr<v1::FernmarchService::Stub> stub;
};

std::string Value(const std::string& conn, const std::string& sql) {
  testing::PgRows rows = PgQuery(conn, sql);
  if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0].has_value()) return "<none>";
  return *rows[0][0];
}

// A port just reported free has no listener, so the connection should be refused at once;
// connect_timeout bounds the start if it is not. Wait comes before Lines so that the output is
// complete when its last line is read.
TEST(PersistProcessTest, AnUnreachableDatabaseEndsTheStartWithStatusOne) {
  ServerProcess process({"--port", std::to_string(FreePort()), "--no-web", "--db",
                         "host=127.0.0.1 port=" + std::to_string(FreePort()) +
                             " user=x dbname=x sslmode=disable connect_timeout=5"});
  EXPECT_EQ(process.Wait(), 1);
  const std::vector<std::string> lines = process.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("failed to connect to database: "), std::string::npos)
      << process.Output();
}

TEST(PersistProcessTest, AFailedMigrationEndsTheStartWithStatusOneAndChangesNothing) {
  FERNMARCH_REQUIRE_CLUSTER();
  const std::string conn = PgCluster::Shared().NewDatabase();
  // A work_orders table without order_id: the work_zones key cannot refer to it.
  PgQuery(conn, "CREATE TABLE work_orders (x INT)");
  ServerProcess process({"--port", std::to_string(FreePort()), "--no-web", "--db", conn});
  EXPECT_EQ(process.Wait(), 1);
  EXPECT_NE(process.Lines().back().find("failed to run migrations: "), std::string::npos)
      << process.Output();
  // The count is 0 whether the table was never created or was created and rolled back; either way
  // the failed start leaves no entities table behind.
  EXPECT_EQ(Value(conn,
                  "SELECT count(*) FROM information_schema.tables WHERE "
                  "table_name='entities'"),
            "0");
}

TEST(PersistProcessTest, SigintFlushesStopsClosesAndARestartKeepsTheWorld) {
  FERNMARCH_REQUIRE_CLUSTER();
  const std::string conn = PgCluster::Shared().NewDatabase();
  {
    PersistentServer server(conn);
    server.Handshake("world-1");
    server.SpawnTest("e-1");
    server.SpawnTest("e-2");
    server.Signal(SIGINT);
    // A second signal changes nothing.
    server.Signal(SIGINT);
    // Wait for the exit before taking the lines: the close message is among the last ones, and an
    // earlier snapshot could miss it.
    EXPECT_EQ(server.process.Wait(), 0) << server.process.Output();
    const std::vector<std::string> lines = server.process.Lines();
    const int shutdown = LineOf(lines, "Shutdown: performing final flush...");
    const int flushed = LineOf(lines, "Persist: flushed 2 entities");
    const int work = LineOf(lines, "Flushed 0 work orders to database");
    const int stopping = LineOf(lines, "Shutting down gRPC server...");
    const int closed = LineOf(lines, "Persist: connection closed");
    // A missing line has index -1 and breaks the chain: with `shutdown` at 0 or more, a `flushed`
    // of -1 fails `shutdown < flushed`, and so on down to `closed`. One condition thus checks both
    // presence and order.
    EXPECT_TRUE(shutdown >= 0 && shutdown < flushed && flushed < work && work < stopping &&
                stopping < closed)
        << server.process.Output();
  }
  EXPECT_EQ(Value(conn, "SELECT count(*) FROM entities"), "2");
  {
    PersistentServer server(conn);
    // Read without a wait, so this holds only if the load is logged before the persistence line
    // that the constructor has waited for.
    EXPECT_NE(LineOf(server.process.Lines(), "Loaded 2 entities from database"), -1)
        << server.process.Output();
    // The same world id as in the first run; the check below that no world change was logged
    // depends on it.
    server.Handshake("world-1");
    grpc::ClientContext context;
    v1::QueryEntitiesRequest query;
    // The box spans -1000 to 1000 on both axes, well around the x=10, z=-5 where SpawnTest puts
    // every entity.
    query.set_min_x(-1000);
    query.set_min_z(-1000);
    query.set_max_x(1000);
    query.set_max_z(1000);
    v1::QueryEntitiesResponse answer;
    ASSERT_TRUE(server.stub->QueryEntities(&context, query, &answer).ok());
    EXPECT_EQ(answer.entities_size(), 2);
    EXPECT_EQ(LineOf(server.process.Lines(), "World change detected"), -1);
    // The first run ended by SIGINT, this one by SIGTERM: both must give status 0.
    server.Signal(SIGTERM);
    EXPECT_EQ(server.process.Wait(), 0);
  }
}

TEST(PersistProcessTest, AKillInTheMiddleOfAFlushLeavesThePreviousRows) {
  FERNMARCH_REQUIRE_CLUSTER();
  const std::string conn = PgCluster::Shared().NewDatabase();
  {
    // The first run stores the two rows that the killed flush must leave in place.
    PersistentServer server(conn);
    server.Handshake("world-1");
    server.SpawnTest("e-1");
    server.SpawnTest("e-2");
    server.Signal(SIGINT);
    ASSERT_EQ(server.process.Wait(), 0);
  }
  ASSERT_EQ(Value(conn, "SELECT count(*) FROM entities"), "2");

  PGconn* holder = PQconnectdb(conn.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  {
    PersistentServer server(conn);
    // This entity exists only in the second server's memory, so finding it in the table later
    // would mean that the interrupted flush had committed.
    server.SpawnTest("e-3");
    // Another session holds one row (taken after the start, whose migration
    // locks the tables), so the final flush's DELETE waits for it inside the
    // flush transaction.
    PQclear(PQexec(holder, "BEGIN"));
    // The row lock lasts as long as the holder's transaction. A DELETE of the whole table has to
    // lock e-1 too, so it stops there with its own transaction still open.
    PQclear(PQexec(holder, "SELECT * FROM entities WHERE uuid='e-1' FOR UPDATE"));
    server.Signal(SIGINT);
    ASSERT_TRUE(server.process.WaitForLine("Shutdown: performing final flush..."));
    bool waiting = false;
    for (int i = 0; i < 200 && !waiting; ++i) {
      // The activity view shows a session's current statement, so a lock wait on exactly this
      // DELETE proves the flush is under way. The poll cannot count itself, since its own text is
      // a SELECT. It gives up after 200 rounds of 25 ms, about 5 s.
      waiting = Value(conn,
                      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type='Lock' "
                      "AND query='DELETE FROM entities'") == "1";
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(waiting) << server.process.Output();
    // SIGKILL cannot be caught, so none of the server's own shutdown or rollback code runs; only
    // PostgreSQL can undo the open transaction.
    server.process.Signal(SIGKILL);
    // A death by signal is reported the way a shell does it: 128 + 9 = 137.
    EXPECT_EQ(server.process.Wait(), 128 + SIGKILL);
  }
  // Frees the row so that the orphaned session can get past its lock wait, notice that its client
  // is gone and end.
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  // The server's session ends with its process; its transaction never
  // committed.
  for (int i = 0; i < 200; ++i) {
    if (Value(conn, "SELECT count(*) FROM pg_stat_activity WHERE query='DELETE FROM entities'") ==
        "0") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(Value(conn, "SELECT string_agg(uuid, ',' ORDER BY uuid) FROM entities"), "e-1,e-2");
}

// The health service says NOT_SERVING from the signal on, through the final
// flush, while bridge calls are still answered; SERVING before it.
TEST(PersistProcessTest, HealthIsNotServingThroughTheFinalFlush) {
  FERNMARCH_REQUIRE_CLUSTER();
  using grpc::health::v1::HealthCheckResponse;
  const std::string conn = PgCluster::Shared().NewDatabase();
  PersistentServer server(conn);
  server.Handshake("world-1");
  server.SpawnTest("e-1");
  // A channel of the test's own, kept open through the shutdown. The signal below therefore goes
  // straight to the process and not through server.Signal, which would drop the stub.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port),
                                     grpc::InsecureChannelCredentials());
  auto health = grpc::health::v1::Health::NewStub(channel);
  auto bridge = v1::FernmarchService::NewStub(channel);
  // Each check needs a new ClientContext, as gRPC does not allow one to be reused. The 10 s
  // deadline turns an unanswered check into a failure instead of a hang.
  auto check = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    HealthCheckResponse response;
    EXPECT_TRUE(health->Check(&context, grpc::health::v1::HealthCheckRequest(), &response).ok());
    return response.status();
  };
  EXPECT_EQ(check(), HealthCheckResponse::SERVING);

  // Another session holds the entities table, so the final flush waits.
  PGconn* holder = PQconnectdb(conn.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  // This mode conflicts with every other table lock, so the flush stops at its first statement on
  // entities. It is taken only after the server has started, since loading needs the table as
  // well.
  PQclear(PQexec(holder, "LOCK TABLE entities IN ACCESS EXCLUSIVE MODE"));
  server.process.Signal(SIGTERM);
  ASSERT_TRUE(server.process.WaitForLine("Shutdown: performing final flush..."));
  EXPECT_EQ(check(), HealthCheckResponse::NOT_SERVING);
  {
    grpc::ClientContext context;
    v1::HeartbeatResponse response;
    EXPECT_TRUE(bridge->Heartbeat(&context, TestBridge::MakeHeartbeat(5), &response).ok());
  }
  // Checked after the answered calls: the stop had not begun by then, so they were served while
  // the flush was still blocked.
  EXPECT_EQ(LineOf(server.process.Lines(), "Shutting down gRPC server..."), -1);

  // Must come before Wait: the server cannot exit until its flush gets the table.
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  EXPECT_EQ(server.process.Wait(), 0) << server.process.Output();
}

}  // namespace
}  // namespace fernmarch
