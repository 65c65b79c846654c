// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/mask.h"

#include <gtest/gtest.h>

namespace ostrel::install {
namespace {

TEST(MaskUrlPasswordTest, HidesPasswordsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      // No secret: unchanged.
      {"jdbc:mirzel:mysql://db.example:3306/orders?useSSL=false&mode=MULTIPLEX",
       "jdbc:mirzel:mysql://db.example:3306/orders?useSSL=false&mode=MULTIPLEX"},
      {"jdbc:mirzel:oracle:thin:@//db.example:1521/ORCL?sourceDialect=oracle",
       "jdbc:mirzel:oracle:thin:@//db.example:1521/ORCL?sourceDialect=oracle"},
      {"", ""},
      // User part of the address.
      {"jdbc:mirzel:mysql://app:s3cret@db.example:3306/orders?a=1",
       "jdbc:mirzel:mysql://app:******@db.example:3306/orders?a=1"},
      {"jdbc:mirzel:postgresql://app:p@ss/w:rd@db.example/orders",
       "jdbc:mirzel:postgresql://app:******@db.example/orders"},
      {"jdbc:mirzel:mysql://app@db.example/orders", "jdbc:mirzel:mysql://app@db.example/orders"},
      // Oracle thin.
      {"jdbc:mirzel:oracle:thin:scott/tiger@db.example:1521:ORCL?x=1",
       "jdbc:mirzel:oracle:thin:scott/******@db.example:1521:ORCL?x=1"},
      {"jdbc:mirzel:oracle:thin:scott/ti@ger@//db.example:1521/ORCL",
       "jdbc:mirzel:oracle:thin:scott/******@//db.example:1521/ORCL"},
      // Query parameters, any letter case, every occurrence.
      {"jdbc:mirzel:mysql://db.example/orders?user=app&password=s3cret&PWD=x&Password=&pwdx=1",
       "jdbc:mirzel:mysql://db.example/"
       "orders?user=app&password=******&PWD=******&Password=&pwdx=1"},
      {"jdbc:mirzel:mysql://u:p@db.example/o?password=q",
       "jdbc:mirzel:mysql://u:******@db.example/o?password=******"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskUrlPassword(in), want) << in;
}

}  // namespace
}  // namespace ostrel::install
