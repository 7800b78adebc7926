// Black-box tests of the dashboard: real HTTP against the server binary.

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fernmarch.grpc.pb.h"
#include "testing/http_client.h"
#include "testing/server_process.h"

namespace fernmarch {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::HttpFetch;
using testing::HttpReply;
using testing::RawConnection;
using testing::ServerProcess;

// The login test splices this into a JSON string without escaping, so it must hold no quote or
// backslash.
constexpr char kPassword[] = "correct horse";
// Both names must be files the server really has: an unknown path still gets status 200 with the
// application page, so a stale name shows up in the content type, not in the status.
constexpr char kScript[] = "/assets/index-D_4sMtAl.js";
constexpr char kStyle[] = "/assets/index-BU84vPEv.css";

// The server binary with its dashboard on a free port, ready for requests.
struct Dashboard {
  explicit Dashboard(std::vector<std::string> extra = {})
      : grpcPort(FreePort()), webPort(FreePort()), process([&] {
          std::vector<std::string> args = {"--port", std::to_string(grpcPort), "--web-port",
                                           std::to_string(webPort)};
          // Extra flags follow the two port flags, so a suite can add `--auth` without repeating
          // them.
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }()) {
    // A failed expectation does not stop the constructor; the object is still built and the
    // server's output is added to the failure message.
    EXPECT_TRUE(
        process.WaitForLine("Web UI available at http://localhost:" + std::to_string(webPort)))
        << process.Output();
    // The printed line alone is not taken as proof that the port accepts, so connections are tried
    // every 10 ms. Running out of the 10 seconds reports nothing here; the first request of a test
    // then fails instead.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!RawConnection(webPort).connected() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  HttpReply Get(const std::string& target, const std::vector<std::string>& headers = {}) const {
    return HttpFetch(webPort, "GET", target, headers);
  }
  // Members are initialised in declaration order, and the lambda that builds the arguments for
  // `process` reads both ports, so they must stay declared above it.
  int grpcPort;
  int webPort;
  ServerProcess process;
};

// Returns a bool instead of asserting, so that a caller looping over paths can name the one that
// failed.
bool IsAppPage(const HttpReply& reply) {
  return reply.status == 200 && reply.Header("content-type") == "text/html; charset=utf-8" &&
         reply.body.find("<div id=\"root\">") != std::string::npos;
}

// `message` is given without the newline that ends the body. The checks are non-fatal, so one bad
// reply shows all its differences at once.
void ExpectPlainError(const HttpReply& reply, int status, const std::string& message) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, message + "\n");
  EXPECT_EQ(reply.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff");
}

// ---- Without a password -----------------------------------------------------

class OpenDashboardTest : public ::testing::Test {
 protected:
  // One server process serves the whole suite. Tests that compare against an empty world rely on
  // no other test in the suite storing anything.
  static void SetUpTestSuite() { dashboard_ = new Dashboard(); }
  static void TearDownTestSuite() {
    delete dashboard_;
    dashboard_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite; outside them the pointer is null.
  static Dashboard& dashboard() { return *dashboard_; }
  static Dashboard* dashboard_;
};
Dashboard* OpenDashboardTest::dashboard_ = nullptr;

TEST_F(OpenDashboardTest, OptionsOnAnApiRouteAnswers204WithTheCrossOriginHeaders) {
  const HttpReply reply = HttpFetch(dashboard().webPort, "OPTIONS", "/api/status");
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(reply.Header("access-control-allow-methods"), "GET, OPTIONS");
  EXPECT_EQ(reply.Header("access-control-allow-headers"), "Content-Type");
  // Any other method is answered as GET.
  const HttpReply post = HttpFetch(dashboard().webPort, "POST", "/api/status");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.Header("content-type"), "application/json");
}

TEST_F(OpenDashboardTest, PathsOutsideTheTableGetTheApplicationPage) {
  // Routes match exactly, so `/api/status/` with its trailing slash is not the API route. A
  // missing `.js` file also gets the page with status 200, not a 404.
  for (const char* path : {"/", "/species", "/events", "/api/status/", "/api/nothing",
                           "/api/auth/login", "/api/auth/logout", "/assets/", "/no/such/file.js"}) {
    EXPECT_TRUE(IsAppPage(dashboard().Get(path))) << path;
  }
}

TEST_F(OpenDashboardTest, AssetsCarryTheirContentTypes) {
  const HttpReply script = dashboard().Get(kScript);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(script.body.empty());
  EXPECT_EQ(dashboard().Get(kStyle).Header("content-type"), "text/css; charset=utf-8");
}

TEST_F(OpenDashboardTest, StaticFilesAnswerRedirectsRangesAndConditionsAsAFileServer) {
  const HttpReply index = dashboard().Get("/index.html");
  EXPECT_EQ(index.status, 301);
  // Locations are relative: `./` resolved against `/index.html` gives `/`, and `assets/` against
  // `/assets` gives `/assets/`, which is answered with the application page.
  EXPECT_EQ(index.Header("location"), "./");
  const HttpReply folder = dashboard().Get("/assets");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.Header("location"), "assets/");
  // The path must reach the server with its dots intact. Cleaning drops `a/..` and leaves
  // `/api/status`, and the query has to survive the redirect.
  const HttpReply unclean = dashboard().Get("/a/../api/status?x=1");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.Header("location"), "/api/status?x=1");

  const HttpReply whole = dashboard().Get(kScript);
  // The tag value includes its own quotes, so it is pasted unchanged into the request headers
  // below.
  const std::string etag = whole.Header("etag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(whole.Header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.Header("last-modified"), "");
  const size_t size = whole.body.size();

  // If-None-Match compares weakly, so the `W/` prefix does not prevent a match.
  const HttpReply notModified = dashboard().Get(kScript, {"If-None-Match: W/" + etag});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  EXPECT_EQ(dashboard().Get(kScript, {"If-None-Match: \"other\""}).status, 200);
  EXPECT_EQ(dashboard().Get(kScript, {"If-Match: \"other\""}).status, 412);

  // Both ends of a byte range are inclusive: 3-7 means bytes 3, 4, 5, 6 and 7, hence `substr(3,
  // 5)`.
  const HttpReply part = dashboard().Get(kScript, {"Range: bytes=3-7"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.body.substr(3, 5));
  EXPECT_EQ(part.Header("content-range"), "bytes 3-7/" + std::to_string(size));
  // A range without a start counts from the end, so this asks for the last four bytes.
  const HttpReply suffix = dashboard().Get(kScript, {"Range: bytes=-4"});
  EXPECT_EQ(suffix.body, whole.body.substr(size - 4));

  const HttpReply two = dashboard().Get(kScript, {"Range: bytes=0-1,5-6"});
  EXPECT_EQ(two.status, 206);
  // `rfind(prefix, 0) == 0` is a starts-with test. The boundary after the prefix is left open, as
  // the server chooses it.
  EXPECT_EQ(two.Header("content-type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(two.body.find("Content-Range: bytes 5-6/" + std::to_string(size)), std::string::npos);

  // The last valid offset is `size - 1`, so a range starting at `size` is the first that cannot be
  // satisfied.
  const HttpReply beyond = dashboard().Get(kScript, {"Range: bytes=" + std::to_string(size) + "-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("content-range"), "bytes */" + std::to_string(size));
  // A stale If-Range tag gets the whole file; a matching one the range.
  EXPECT_EQ(dashboard().Get(kScript, {"Range: bytes=0-1", "If-Range: \"old\""}).status, 200);
  EXPECT_EQ(dashboard().Get(kScript, {"Range: bytes=0-1", "If-Range: " + etag}).status, 206);
}

TEST_F(OpenDashboardTest, EveryEndpointAnswersOnAnEmptyWorld) {
  // An empty collection must encode as `[]`, not `null`, and so must an event log asked for zero
  // entries.
  for (const char* path : {"/api/entities", "/api/regions", "/api/chunks", "/api/players",
                           "/api/patches", "/api/species", "/api/settlements", "/api/homes",
                           "/api/events/log", "/api/events/log?n=0"}) {
    const HttpReply reply = dashboard().Get(path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.Header("content-type"), "application/json") << path;
    EXPECT_EQ(reply.body, "[]\n") << path;
  }
  // `%3A` has to arrive decoded as a colon. An unknown species and patch are no error: the reply
  // has empty series.
  EXPECT_EQ(dashboard().Get("/api/history?species=a%3Ab&patch=p").body,
            R"({"patch":"p","species":"a:b","capacity":360,"times":[],"populations":[]})"
            "\n");
  // A missing patch is reported as JSON `null`, while a missing species is refused with 400.
  EXPECT_EQ(dashboard().Get("/api/history?species=a").body,
            R"({"patch":null,"species":"a","capacity":360,"times":[],"populations":[]})"
            "\n");
  ExpectPlainError(dashboard().Get("/api/history"), 400, "bad request");
  // The body is compared as text, so the alphabetical key order and the absence of spaces are part
  // of what is checked.
  EXPECT_EQ(dashboard().Get("/api/status").body,
            R"({"cal_day":0,"cal_hour":0,"cal_month":0,"cal_year":0,"chunk_count":0,)"
            R"("entity_count":0,"event_count":0,"home_count":0,"patch_count":0,)"
            R"("player_count":0,"region_count":0,"settlement_count":0,"spawn_x":0,)"
            R"("spawn_z":0,"world_time":0})"
            "\n");
  // Without a password the check succeeds for everyone, so a client can ask it before knowing
  // whether a login is needed.
  const HttpReply check = dashboard().Get("/api/auth/check");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.body, R"({"ok":true})");
}

TEST_F(OpenDashboardTest, LiveFeedFramesEachSnapshotAndStartsWithinATick) {
  // The feed's response has no end, so it is read from a raw connection up to a marker.
  RawConnection feed(dashboard().webPort);
  ASSERT_TRUE(feed.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The clock starts before the head is read, so the 3 second limit below covers both the head and
  // the first event.
  const auto start = std::chrono::steady_clock::now();
  const std::string head = feed.ReadUntil("\r\n\r\n", 5s);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  for (const char* line : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                           "Connection: keep-alive\r\n", "Access-Control-Allow-Origin: *\r\n"}) {
    EXPECT_NE(head.find(line), std::string::npos) << line << head;
  }
  EXPECT_EQ(head.find("Access-Control-Allow-Methods"), std::string::npos);
  // The event bytes, inside one chunk of the chunked response.
  const std::string got = feed.ReadUntil("data: []\n\n", 4s);
  // The first CRLF ends the chunk's size line and the last one closes the chunk, so the event lies
  // unsplit between them.
  EXPECT_NE(got.find("\r\ndata: []\n\n\r\n"), std::string::npos) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // OPTIONS is not answered with 204 here: the feed is no cross-origin route.
  RawConnection options(dashboard().webPort);
  ASSERT_TRUE(options.Send("OPTIONS /api/events HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(options.ReadUntil("\r\n", 5s).rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(OpenDashboardTest, OversizedHeaderAnswers431) {
  RawConnection connection(dashboard().webPort);
  ASSERT_TRUE(connection.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') +
                              "\r\n\r\n"));
  const HttpReply reply = connection.ReadResponse(5s);
  EXPECT_EQ(reply.status, 431);
  EXPECT_TRUE(connection.WaitClosed(5s));
  // The server is unharmed.
  EXPECT_TRUE(IsAppPage(dashboard().Get("/")));
}

TEST_F(OpenDashboardTest, OversizedBodyAnswers413) {
  RawConnection connection(dashboard().webPort);
  // The header announces 10,000,000 bytes but only 71,680 are sent, so the 413 has to come without
  // waiting for the rest.
  ASSERT_TRUE(
      connection.Send("POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" +
                      std::string(70 * 1024, 'a')));
  EXPECT_EQ(connection.ReadResponse(5s).status, 413);
}

TEST_F(OpenDashboardTest, SlowSenderIsCutOffWith408) {
  RawConnection slow(dashboard().webPort);
  // One CRLF ends the Host line, but the blank line that would finish the headers is never sent.
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  const auto start = std::chrono::steady_clock::now();
  // One header line every 400 ms: never finishing the headers in time.
  bool closed = false;
  // Forty rounds of 400 ms last up to 16 seconds, well past the 9 second limit below. The steady
  // drip shows that new bytes do not keep postponing the cut-off.
  for (int i = 0; i < 40 && !closed; ++i) {
    // The result is ignored because the server may already have closed the connection.
    slow.Send("X-Drip-" + std::to_string(i) + ": 1\r\n");
    closed = slow.WaitClosed(400ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_EQ(slow.received().rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << slow.received();
}

TEST_F(OpenDashboardTest, SilentConnectionIsClosedWithoutAnAnswer) {
  RawConnection silent(dashboard().webPort);
  // Unlike the slow sender, this client sends no byte at all, so there is no begun request to
  // answer with 408.
  EXPECT_TRUE(silent.WaitClosed(9s));
  EXPECT_EQ(silent.received(), "");
}

TEST_F(OpenDashboardTest, KeptAliveConnectionAnswersRequestsInTurn) {
  RawConnection connection(dashboard().webPort);
  // Both requests leave in one write, so the server must keep the second while it answers the
  // first.
  ASSERT_TRUE(
      connection.Send("GET /api/regions HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /api/chunks HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(connection.ReadResponse().body, "[]\n");
  EXPECT_EQ(connection.ReadResponse().body, "[]\n");
}

// ---- With a password ----------------------------------------------------------

class ProtectedDashboardTest : public ::testing::Test {
 protected:
  // A second server, separate from the open suite's, with the password given as one argument
  // despite its space.
  static void SetUpTestSuite() { protected_ = new Dashboard({"--auth", kPassword}); }
  static void TearDownTestSuite() {
    delete protected_;
    protected_ = nullptr;
  }
  static Dashboard& dashboard() { return *protected_; }
  // A login from `client`: the server slows failed logins per address, so
  // each test that fails some logs in from an address of its own.
  static HttpReply Login(const std::string& body, const char* client = "127.0.0.1") {
    return HttpFetch(protected_->webPort, "POST", "/api/auth/login",
                     {"Content-Type: application/json"}, body, client);
  }
  static Dashboard* protected_;
};
Dashboard* ProtectedDashboardTest::protected_ = nullptr;

TEST_F(ProtectedDashboardTest, StartupSaysAuthIsOn) {
  EXPECT_TRUE(dashboard().process.WaitForLine("  Auth enabled (password required)"));
}

TEST_F(ProtectedDashboardTest, ApiPathsWithoutTheCookieAnswer401) {
  // The cookie is checked before routing: `/api/nothing` is 401 here but the application page on
  // an open dashboard. The feed is refused too, so a plain Get returns.
  for (const char* path : {"/api/status", "/api/status/", "/api/nothing", "/api/events",
                           "/api/events/log", "/api/history?species=x"}) {
    ExpectPlainError(dashboard().Get(path), 401, "unauthorized");
  }
  // Even OPTIONS, answered with 204 on an open dashboard, needs the cookie.
  ExpectPlainError(HttpFetch(dashboard().webPort, "OPTIONS", "/api/status"), 401, "unauthorized");
  ExpectPlainError(dashboard().Get("/api/auth/check"), 401, "unauthorized");
  // The page and its assets need no login.
  EXPECT_TRUE(IsAppPage(dashboard().Get("/")));
  EXPECT_EQ(dashboard().Get(kScript).status, 200);
}

TEST_F(ProtectedDashboardTest, LoginAnswersFor405400And401) {
  ExpectPlainError(dashboard().Get("/api/auth/login"), 405, "method not allowed");
  ExpectPlainError(Login("not json"), 400, "bad request");
  // A password of the wrong JSON type is a malformed request, not a failed login.
  ExpectPlainError(Login(R"({"password": 5})"), 400, "bad request");
  ExpectPlainError(Login("[]"), 400, "bad request");
  // An object without a password is well formed and counts as a wrong one, hence 401 and an
  // address of its own.
  ExpectPlainError(Login("{}", "127.0.0.3"), 401, "unauthorized");
}

TEST_F(ProtectedDashboardTest, RepeatedFailuresAreSlowedButStillAnswered401) {
  const auto start = std::chrono::steady_clock::now();
  // Four attempts leave three waits between them: 250 + 500 + 1000 = 1750 ms, which clears the
  // 1500 ms bound with 250 ms to spare.
  for (int i = 0; i < 4; ++i) {
    ExpectPlainError(Login(R"({"password":"guess"})", "127.0.0.2"), 401, "unauthorized");
  }
  // Each failure pushes the next answer out (250, 500, 1000 ms and more).
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  // Another address is not held up.
  const auto other = std::chrono::steady_clock::now();
  ExpectPlainError(Login(R"({"password":"guess"})", "127.0.0.4"), 401, "unauthorized");
  EXPECT_LT(std::chrono::steady_clock::now() - other, 1500ms);
}

TEST_F(ProtectedDashboardTest, LoginSetsTheCookieAndOpensTheApiUntilLogout) {
  // The unknown key `extra` must be ignored, not refused.
  const HttpReply login = Login(std::string(R"({"password":")") + kPassword + R"(","extra":1})");
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(login.body, R"({"ok":true})");
  // The token differs from login to login, so it is taken out first and then used to build the
  // exact header expected.
  const std::string token = testing::SetCookieValue(login, "fernmarch_token");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(login.Header("set-cookie"),
            "fernmarch_token=" + token + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict");
  EXPECT_EQ(login.Header("access-control-allow-origin"), "*");

  // The foreign cookie in front makes the server search by name. The token stays last, so that
  // appending to this string or cutting its end alters the token itself.
  const std::string cookie = "Cookie: other=1; fernmarch_token=" + token;
  EXPECT_EQ(dashboard().Get("/api/auth/check", {cookie}).status, 200);
  EXPECT_EQ(dashboard().Get("/api/status", {cookie}).status, 200);
  EXPECT_EQ(dashboard().Get("/api/entities", {cookie}).body, "[]\n");
  // A path outside the table, once logged in, is the application's page.
  EXPECT_TRUE(IsAppPage(dashboard().Get("/api/status/", {cookie})));
  // A fourth part or a changed signature is no token of ours.
  ExpectPlainError(dashboard().Get("/api/status", {cookie + ".x"}), 401, "unauthorized");
  ExpectPlainError(dashboard().Get("/api/status", {cookie.substr(0, cookie.size() - 2)}), 401,
                   "unauthorized");

  RawConnection feed(dashboard().webPort);
  ASSERT_TRUE(feed.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n\r\n"));
  EXPECT_NE(feed.ReadUntil("data: []\n\n", 5s).find("data: []\n\n"), std::string::npos);

  const HttpReply logout = HttpFetch(dashboard().webPort, "POST", "/api/auth/logout", {cookie});
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, "");
  // An empty value with `Max-Age=0` makes a browser drop the cookie at once.
  EXPECT_EQ(logout.Header("set-cookie"), "fernmarch_token=; Path=/; Max-Age=0; HttpOnly");
  // Without the cookie, as a browser after logout, the check fails again.
  EXPECT_EQ(dashboard().Get("/api/auth/check").status, 401);
}

// ---- The listener failing -----------------------------------------------------

TEST(DashboardListenerTest, TakenWebPortLeavesTheBridgeServing) {
  const int webPort = FreePort();
  // With IPV6_V6ONLY off, one socket bound to the IPv6 wildcard address also holds the port for
  // IPv4, so the server finds it taken in either family.
  const int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  const int no = 0;
  ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(webPort));
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The blocker has to be listening before the server process starts, or the server could get the
  // port first.
  ASSERT_EQ(::listen(blocker, 1), 0);

  const int grpcPort = FreePort();
  ServerProcess process(
      {"--port", std::to_string(grpcPort), "--web-port", std::to_string(webPort)});
  EXPECT_TRUE(process.WaitForLine("Web server error: listen tcp :" + std::to_string(webPort) +
                                  ": bind: address already in use"))
      << process.Output();
  // Creating a channel does not connect yet; only the Handshake call proves that the bridge is
  // serving.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpcPort),
                                     grpc::InsecureChannelCredentials());
  auto stub = v1::FernmarchService::NewStub(channel);
  grpc::ClientContext context;
  // Without a deadline, a bridge that accepts the connection but never answers would hang the
  // test.
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  v1::HandshakeRequest request;
  request.set_server_id("world");
  v1::HandshakeResponse response;
  EXPECT_TRUE(stub->Handshake(&context, request, &response).ok());
  ::close(blocker);
}

}  // namespace
}  // namespace fernmarch
