// SPDX-License-Identifier: Apache-2.0
#include "ostrel/constant/db_type.h"

#include <gtest/gtest.h>

namespace ostrel::constant {
namespace {

// Checks fixed samples of the name table and enum, then the whole map against the table by
// position. The samples are what tie particular names to particular codes.
TEST(DbTypeTest, NamesInCodeOrder) {
  ASSERT_EQ(DbTypeNameArray.size(), 35u);
  EXPECT_EQ(DbTypeNameArray.front(), "KORVANE_MYSQL");
  EXPECT_EQ(DbTypeNameArray[10], "ORACLE");
  EXPECT_EQ(DbTypeNameArray[21], "ORACLE_19C");
  EXPECT_EQ(DbTypeNameArray.back(), "GAUSSDB503_ORACLE");
  EXPECT_EQ(static_cast<int>(DbType::GAUSSDB503_ORACLE), 35);
  EXPECT_EQ(static_cast<int>(DbType::SQLSVR), 17);
}

TEST(DbTypeTest, MapHoldsEveryNameWithItsCode) {
  // With the size fixed, finding every name below also rules out duplicates and extra keys.
  ASSERT_EQ(DbTypeNameMap.size(), 35u);
  for (size_t i = 0; i < DbTypeNameArray.size(); ++i) {
    auto it = DbTypeNameMap.find(DbTypeNameArray[i]);
    // Must stop the test here, since the next line dereferences the iterator.
    ASSERT_NE(it, DbTypeNameMap.end()) << DbTypeNameArray[i];
    EXPECT_EQ(static_cast<size_t>(it->second), i + 1) << DbTypeNameArray[i];
  }
  EXPECT_EQ(DbTypeNameMap.at("DM"), DbType::DM);
  EXPECT_FALSE(DbTypeNameMap.contains("oracle"));  // exact, case-sensitive
  // The table spells it OCEAN_BASE_MYSQL.
  EXPECT_FALSE(DbTypeNameMap.contains("OCEANBASE_MYSQL"));
}

}  // namespace
}  // namespace ostrel::constant
