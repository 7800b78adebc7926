/*
 * Runs a throwaway PostgreSQL server for the tests and gives them databases in it. Shared() builds
 * one cluster on first use: init makes a temporary folder, starts a watcher process that cleans
 * up, runs initdb and then starts the server on a free port. The server programs go through run,
 * which forks and, when the tests run as root, switches to the postgres user first. Stop and Start
 * reuse the same folder and port, so connection strings stay valid across a restart. PgQuery and
 * PgTry open a new connection for each call.
 */
#include "testing/pg_cluster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/server_process.h"

namespace fernmarch::testing {
namespace {

// Program names are appended directly, so the closing slash is needed.
constexpr char kBinDir[] = "/usr/lib/postgresql/15/bin/";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The user the cluster runs as when the tests run as root.
struct ClusterUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Empty both when no switch is needed and when root finds no postgres user; init tells the two
// apart by checking geteuid itself.
std::optional<ClusterUser> PostgresUser() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) return std::nullopt;
  return ClusterUser{pw->pw_uid, pw->pw_gid};
}

// In a child just forked: becomes the cluster's user. Only async-signal-safe
// calls.
void BecomeUser(const std::optional<ClusterUser>& user) {
  if (!user.has_value()) return;
  // The group has to change first, since after setuid the process no longer has the right to
  // change it. _exit skips the exit handlers and buffered output copied from the parent.
  if (::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) ::_exit(126);
}

}  // namespace

PgCluster& PgCluster::Shared() {
  static PgCluster cluster;
  return cluster;
}

// The constructor does not throw: after a failure running_ is false and error_ holds the reason.
PgCluster::PgCluster() { running_ = init(); }

PgCluster::~PgCluster() {
  if (!dataDir_.empty()) {
    // The result is ignored, as the server may be stopped already or may never have started. An
    // immediate stop skips the shutdown checkpoint, which is no loss because the folder is deleted
    // next.
    run("pg_ctl", {"-D", dataDir_, "-m", "immediate", "stop"}, dir_ + "/stop.log");
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool PgCluster::run(const std::string& program, const std::vector<std::string>& args,
                    const std::string& log) {
  const std::string path = kBinDir + program;
  std::vector<std::string> argvStrings = {path};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The user is looked up and argv built before the fork, because getpwnam and memory allocation
  // are not async-signal-safe.
  const std::optional<ClusterUser> user = asPostgres_ ? PostgresUser() : std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    BecomeUser(user);
    // Opened after the user switch, so the log belongs to the cluster's user. Appending keeps the
    // output of earlier starts and stops in the same log.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit codes 126 and 127 from the child, as well as death by a signal, count as failure like the
  // program's own errors.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PgCluster::init() {
  char pattern[] = "/tmp/fernmarch-pg-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error_ = "cannot make a temporary folder";
    return false;
  }
  dir_ = pattern;
  dataDir_ = dir_ + "/data";
  const std::optional<ClusterUser> user = PostgresUser();
  if (::geteuid() == 0) {
    if (!user.has_value()) {
      error_ = "running as root, but there is no postgres user (install postgresql-15)";
      return false;
    }
    // mkdtemp makes the folder accessible to its owner only, so without this the postgres user
    // could not create anything in it.
    if (::chown(dir_.c_str(), user->uid, user->gid) != 0) {
      error_ = "cannot hand the temporary folder to the postgres user";
      return false;
    }
    // From here on run switches users; initdb and pg_ctl refuse to work as root.
    asPostgres_ = true;
  }

  // Stops the cluster and removes its folder even if this program dies
  // without running destructors: a watcher process waits for the pipe's
  // write end, which only this process holds, to close.
  int pipeFds[2];
  // O_CLOEXEC makes the programs started by run drop the write end. Otherwise the server would
  // keep the pipe open and the watcher would wait for as long as it ran. If the pipe cannot be
  // made, init goes on without a watcher.
  if (::pipe2(pipeFds, O_CLOEXEC) == 0) {
    const std::string script = std::string(kBinDir) + "pg_ctl -D " + dataDir_ +
                               " -m immediate stop >/dev/null 2>&1; rm -rf " + dir_;
    const pid_t watcher = ::fork();
    // The watcher has to close its own copy of the write end, or it would never see the end of the
    // pipe. Nothing is ever written, so read returns 0 only when the parent is gone; an
    // interrupted read gives -1 and is repeated.
    if (watcher == 0) {
      ::close(pipeFds[1]);
      char byte;
      while (::read(pipeFds[0], &byte, 1) != 0) {
      }
      BecomeUser(user);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipeFds[0]);
    // pipeFds[1] stays open for the life of the process.
  }

  const std::string initLog = dir_ + "/initdb.log";
  if (!run("initdb",
           {"-D", dataDir_, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C",
            "--no-sync"},
           initLog)) {
    error_ = "initdb failed (is postgresql-15 installed? tools/install-deps.sh --test):\n" +
             ReadFile(initLog);
    return false;
  }
  // Another process can take the port between FreePort and the server's bind, so each attempt
  // picks a new one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    if (startServer()) return true;
  }
  error_ = "the server did not start:\n" + ReadFile(dir_ + "/server.log");
  return false;
}

bool PgCluster::startServer() {
  // The Unix socket goes into the cluster's own folder instead of the system's default one. The
  // three settings turned off trade durability after a crash for speed.
  const std::string options = "-p " + std::to_string(port_) + " -k " + dir_ +
                              " -c listen_addresses=127.0.0.1 -c fsync=off"
                              " -c synchronous_commit=off -c full_page_writes=off";
  return run("pg_ctl", {"-D", dataDir_, "-l", dir_ + "/server.log", "-w", "-o", options, "start"},
             dir_ + "/pg_ctl.log");
}

bool PgCluster::Stop() {
  if (!running_) return false;
  // A fast stop disconnects the clients and shuts down cleanly, so Start finds the data again. If
  // pg_ctl fails, running_ stays true.
  running_ = !run("pg_ctl", {"-D", dataDir_, "-m", "fast", "-w", "stop"}, dir_ + "/pg_ctl.log");
  return !running_;
}

bool PgCluster::Start() {
  if (running_) return true;
  running_ = startServer();
  return running_;
}

std::string PgCluster::ConnString(const std::string& name) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + name +
         " user=postgres sslmode=disable connect_timeout=10";
}

std::string PgCluster::NewDatabase() {
  // Gives names such as test_4711_0 and then test_4711_1 for process 4711; they need no quoting in
  // SQL.
  const std::string name =
      "test_" + std::to_string(::getpid()) + "_" + std::to_string(nextDatabase_++);
  // CREATE DATABASE has to be sent from an existing database, here "postgres". A failure is
  // recorded in the running test, but the connection string is returned all the same.
  PgQuery(ConnString("postgres"), "CREATE DATABASE " + name);
  return ConnString(name);
}

namespace {

// The rows of `sql`, or the error.
std::string Execute(const std::string& connString, const std::string& sql, PgRows* rows) {
  PGconn* conn = PQconnectdb(connString.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to conn, so it is copied before PQfinish, which is needed even after a
    // failed connection.
    std::string error = PQerrorMessage(conn);
    PQfinish(conn);
    return error.empty() ? "connection failed" : error;
  }
  PGresult* result = PQexec(conn, sql.c_str());
  std::string error;
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    error = PQresultErrorMessage(result);
    // Callers take an empty string for success, so a failure must always carry some text.
    if (error.empty()) error = "statement failed";
  } else if (rows != nullptr) {
    for (int r = 0; r < PQntuples(result); ++r) {
      std::vector<std::optional<std::string>>& row = rows->emplace_back();
      for (int c = 0; c < PQnfields(result); ++c) {
        if (PQgetisnull(result, r, c)) {
          // An empty optional stands for SQL NULL, which keeps it apart from an empty string.
          row.emplace_back();
        } else {
          row.emplace_back(std::string(PQgetvalue(result, r, c),
                                       static_cast<size_t>(PQgetlength(result, r, c))));
        }
      }
    }
  }
  PQclear(result);
  PQfinish(conn);
  return error;
}

}  // namespace

PgRows PgQuery(const std::string& connString, const std::string& sql) {
  PgRows rows;
  const std::string error = Execute(connString, sql, &rows);
  if (!error.empty()) {
    // Marks the test as failed but does not end it; the caller goes on with no rows.
    ADD_FAILURE() << sql << ": " << error;
    return {};
  }
  return rows;
}

std::string PgTry(const std::string& connString, const std::string& sql) {
  // For statements that are expected to fail: the error goes to the caller instead of failing the
  // test, and any rows are dropped.
  return Execute(connString, sql, nullptr);
}

}  // namespace fernmarch::testing
