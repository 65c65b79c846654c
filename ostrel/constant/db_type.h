// SPDX-License-Identifier: Apache-2.0
// The database types the deploy tool knows: codes 1 to 35 with their
// upper-case names.
#ifndef OSTREL_CONSTANT_DB_TYPE_H_
#define OSTREL_CONSTANT_DB_TYPE_H_

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel::constant {

enum class DbType : int {
  KORVANE_MYSQL = 1,
  KORVANE_ORACLE,
  KORVANE_POSTGRESQL,
  DM,
  MYSQL,
  TDSQL_MYSQL,
  MYSQL_80,
  OCEAN_BASE_MYSQL,
  OCEAN_BASE_ORACLE,
  OPENGAUSS,
  ORACLE,
  POSTGRESQL,
  GOLDENDB_MYSQL,
  GOLDENDB_ORACLE,
  GAUSSDB_MYSQL,
  GAUSSDB_ORACLE,
  SQLSVR,
  TDSQL_PG_ORACLE,
  GAUSSDB500_ORACLE,
  SQLITE,
  VOSKADB,
  ORACLE_19C,
  GAUSSDB_MYSQL_B,
  TDSQL_PG,
  OPENGAUSS_MYSQL,
  GAUSSDB_PG,
  KINGBASE_ORACLE,
  INFLUXDB1,
  INFLUXDB3,
  CLICKHOUSE,
  TDENGINE,
  DOLPHINDB,
  DORIS,
  TSDB,
  GAUSSDB503_ORACLE,
};

inline constexpr size_t kDbTypeCount = 35;

// The names in code order: position 0 holds the name of code 1. This is the
// range of supported types the tool prints.
extern const std::array<std::string, kDbTypeCount> DbTypeNameArray;

// Name to code, exact and case-sensitive (callers upper-case their input).
// Built once at start-up and only read afterwards.
extern const std::unordered_map<std::string_view, DbType> DbTypeNameMap;

}  // namespace ostrel::constant

#endif  // OSTREL_CONSTANT_DB_TYPE_H_
