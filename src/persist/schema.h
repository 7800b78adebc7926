#pragma once

#include <string_view>

namespace fernmarch::persist {

// The whole schema: the tables and the index created when missing, then the
// columns added to tables made before those columns existed, then the work
// tables (each referring to the one before). Every statement is idempotent,
// so the text runs on every start.
std::string_view SchemaSql();

}  // namespace fernmarch::persist
