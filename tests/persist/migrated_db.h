#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "persist/db.h"
#include "testing/pg_cluster.h"
#include "util/logger.h"

namespace fernmarch::persist {

// A fixture for the kinds' tests: a fresh database of the shared test
// cluster, migrated, with a handle on it whose log lines are captured.
class MigratedDb : public ::testing::Test {
 protected:
  void SetUp() override {
    FERNMARCH_REQUIRE_CLUSTER();
    conn_ = testing::PgCluster::Shared().NewDatabase();
    auto db = DB::Connect(conn_, logs_.logger());
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Migrate().ok());
  }

  // Runs SQL on the test database directly.
  testing::PgRows Sql(const std::string& sql) { return testing::PgQuery(conn_, sql); }
  // The single value of a one-row, one-column query ("<null>" for NULL).
  std::string Value(const std::string& sql) {
    testing::PgRows rows = Sql(sql);
    if (rows.size() != 1 || rows[0].size() != 1) return "<no single value>";
    return rows[0][0].value_or("<null>");
  }

  util::LogCapture logs_;
  std::string conn_;
  std::unique_ptr<DB> db_;
};

}  // namespace fernmarch::persist
