#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fernmarch::testing {

// A throwaway PostgreSQL 15 cluster for tests: initdb in a fresh temporary
// folder (run as the `postgres` user when the tests run as root, the folder
// handed to that user), the server on a free loopback port with its unix
// socket in the same folder, durability off for speed, password-less logins
// for the one local user. Started on first use, once per test program, and
// stopped, its folder removed, when the program exits.
//
// Each test group takes a database of its own (NewDatabase). Not safe for
// concurrent use: tests set up from one thread.
class PgCluster {
 public:
  // The program's cluster, started on the first call. Check ok() (or use
  // FERNMARCH_REQUIRE_CLUSTER) before using it.
  static PgCluster& Shared();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  bool ok() const { return running_; }
  // Why the cluster is not running; with the server's log.
  const std::string& error() const { return error_; }
  int port() const { return port_; }

  // Creates a new empty database and returns its connection string.
  std::string NewDatabase();
  // The connection string of database `name`.
  std::string ConnString(const std::string& name) const;

  // Stops the server (fast shutdown) and starts it again on the same port,
  // with its data; for tests of a database that goes away. True on success.
  bool Stop();
  bool Start();

 private:
  PgCluster();
  bool init();
  bool startServer();
  // Runs a PostgreSQL program as the cluster's user; its output goes to
  // `log`. True when it exits 0.
  bool run(const std::string& program, const std::vector<std::string>& args,
           const std::string& log);

  std::string dir_;
  std::string dataDir_;
  int port_ = 0;
  bool running_ = false;
  bool asPostgres_ = false;
  int nextDatabase_ = 0;
  std::string error_;
};

// Runs `sql` (one statement, or several without parameters) on database
// `connString` and returns its rows, each column as text or none for NULL.
// Fails the running test on an error, returning no rows.
using PgRows = std::vector<std::vector<std::optional<std::string>>>;
PgRows PgQuery(const std::string& connString, const std::string& sql);
// The same, returning the error message instead of failing (empty on
// success).
std::string PgTry(const std::string& connString, const std::string& sql);

}  // namespace fernmarch::testing

// Skips nothing: a test that needs the cluster fails with its error.
#define FERNMARCH_REQUIRE_CLUSTER()                                                               \
  do {                                                                                            \
    if (!::fernmarch::testing::PgCluster::Shared().ok()) {                                        \
      FAIL() << "PostgreSQL test cluster: " << ::fernmarch::testing::PgCluster::Shared().error(); \
    }                                                                                             \
  } while (0)
