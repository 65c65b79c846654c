// SPDX-License-Identifier: Apache-2.0
#include "ostrel/constant/db_type.h"

namespace ostrel::constant {

// Holds the names in code order and derives the reverse map from them at start-up. Position alone
// ties a name to its code, so an entry must sit at the same place here and in DbType, and
// kDbTypeCount must grow with both.
const std::array<std::string, kDbTypeCount> DbTypeNameArray = {
    "KORVANE_MYSQL",
    "KORVANE_ORACLE",
    "KORVANE_POSTGRESQL",
    "DM",
    "MYSQL",
    "TDSQL_MYSQL",
    "MYSQL_80",
    "OCEAN_BASE_MYSQL",
    "OCEAN_BASE_ORACLE",
    "OPENGAUSS",
    "ORACLE",
    "POSTGRESQL",
    "GOLDENDB_MYSQL",
    "GOLDENDB_ORACLE",
    "GAUSSDB_MYSQL",
    "GAUSSDB_ORACLE",
    "SQLSVR",
    "TDSQL_PG_ORACLE",
    "GAUSSDB500_ORACLE",
    "SQLITE",
    "VOSKADB",
    "ORACLE_19C",
    "GAUSSDB_MYSQL_B",
    "TDSQL_PG",
    "OPENGAUSS_MYSQL",
    "GAUSSDB_PG",
    "KINGBASE_ORACLE",
    "INFLUXDB1",
    "INFLUXDB3",
    "CLICKHOUSE",
    "TDENGINE",
    "DOLPHINDB",
    "DORIS",
    "TSDB",
    "GAUSSDB503_ORACLE",
};

namespace {

// Keys point into DbTypeNameArray, defined above in this file and therefore
// initialised first.
std::unordered_map<std::string_view, DbType> BuildNameMap() {
  std::unordered_map<std::string_view, DbType> m;
  m.reserve(kDbTypeCount);
  for (size_t i = 0; i < kDbTypeCount; ++i) {
    // Index 3, "DM", gets code 4, which is DbType::DM. emplace keeps the first of two equal names,
    // so a duplicate would leave the map smaller than the array.
    m.emplace(DbTypeNameArray[i], static_cast<DbType>(i + 1));
  }
  return m;
}

}  // namespace

const std::unordered_map<std::string_view, DbType> DbTypeNameMap = BuildNameMap();

}  // namespace ostrel::constant
