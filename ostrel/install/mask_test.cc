// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/mask.h"

#include <gtest/gtest.h>

namespace ostrel::install {
namespace {

TEST(MaskUrlPasswordTest, HidesSecretsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      // No secret: unchanged.
      {"jdbc:mirzel:mysql://db.example:3306/orders?useSSL=false&mode=MULTIPLEX",
       "jdbc:mirzel:mysql://db.example:3306/orders?useSSL=false&mode=MULTIPLEX"},
      {"jdbc:mirzel:oracle:thin:@//db.example:1521/ORCL?sourceDialect=oracle",
       "jdbc:mirzel:oracle:thin:@//db.example:1521/ORCL?sourceDialect=oracle"},
      {"jdbc:oracle:thin:@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521)))",
       "jdbc:oracle:thin:@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521)))"},
      {"http://cmp.example:8080/em/compare/upload/change/data",
       "http://cmp.example:8080/em/compare/upload/change/data"},
      {"", ""},
      // User information of the address.
      {"jdbc:mirzel:mysql://app:s3cret@db.example:3306/orders?a=1",
       "jdbc:mirzel:mysql://app:******@db.example:3306/orders?a=1"},
      {"jdbc:mirzel:postgresql://app:p@ss/w:rd@db.example/orders",
       "jdbc:mirzel:postgresql://app:******@db.example/orders"},
      {"jdbc:mirzel:mysql://app@db.example/orders", "jdbc:mirzel:mysql://******@db.example/orders"},
      {"https://svc:tok3n@cmp.example/em/compare/upload/change/data",
       "https://svc:******@cmp.example/em/compare/upload/change/data"},
      {"https://ghp_abc123@uuid.example/ukagent/putSyncUuid",
       "https://******@uuid.example/ukagent/putSyncUuid"},
      // Oracle connect strings.
      {"jdbc:mirzel:oracle:thin:scott/tiger@db.example:1521:ORCL?x=1",
       "jdbc:mirzel:oracle:thin:scott/******@db.example:1521:ORCL?x=1"},
      {"jdbc:mirzel:oracle:thin:scott/ti@ger@//db.example:1521/ORCL",
       "jdbc:mirzel:oracle:thin:scott/******@//db.example:1521/ORCL"},
      {"jdbc:oracle:oci:scott/tiger@ORCL", "jdbc:oracle:oci:scott/******@ORCL"},
      {"jdbc:oracle:oci8:scott/tiger@(DESCRIPTION=(ADDRESS=(HOST=h)))",
       "jdbc:oracle:oci8:scott/******@(DESCRIPTION=(ADDRESS=(HOST=h)))"},
      // Query parameters, any letter case, any name holding a secret word.
      {"jdbc:mirzel:mysql://db.example/orders?user=app&password=s3cret&PWD=x&Password=&pwdx=1",
       "jdbc:mirzel:mysql://db.example/"
       "orders?user=app&password=******&PWD=******&Password=&pwdx=******"},
      {"jdbc:mirzel:mysql://u:p@db.example/o?password=q",
       "jdbc:mirzel:mysql://u:******@db.example/o?password=******"},
      {"jdbc:postgresql://db.example/o?sslpassword=a&ssl=true&sslkey=k",
       "jdbc:postgresql://db.example/o?sslpassword=******&ssl=true&sslkey=k"},
      {"jdbc:mysql://db.example/"
       "o?trustCertificateKeyStorePassword=a&clientCertificateKeyStorePassword=b",
       "jdbc:mysql://db.example/"
       "o?trustCertificateKeyStorePassword=******&clientCertificateKeyStorePassword=******"},
      {"http://cmp.example/api?access_token=t1&clientSecret=s2&x=1",
       "http://cmp.example/api?access_token=******&clientSecret=******&x=1"},
      // ";" properties, before and inside the query, a value in braces.
      {"jdbc:sqlserver://db.example:1433;user=sa;password=p;databaseName=o",
       "jdbc:sqlserver://db.example:1433;user=sa;password=******;databaseName=o"},
      {"jdbc:sqlserver://h;password={a;b};x=1", "jdbc:sqlserver://h;password=******;x=1"},
      {"jdbc:mirzel:sqlserver://h;Pwd=p?sourceDialect=oracle",
       "jdbc:mirzel:sqlserver://h;Pwd=******?sourceDialect=oracle"},
      {"jdbc:x://h/o?a=1;password=p&b=2", "jdbc:x://h/o?a=1;password=******&b=2"},
      // Parenthesised host forms.
      {"jdbc:mysql://(host=h,port=3306,user=u,password=p)/orders",
       "jdbc:mysql://(host=h,port=3306,user=u,password=******)/orders"},
      {"jdbc:mysql://address=(host=h)(port=3306)(password=p)(user=u)/orders",
       "jdbc:mysql://address=(host=h)(port=3306)(password=******)(user=u)/orders"},
      {"jdbc:mysql://address=(host=h1)(password=a),address=(host=h2)(password=b)/o",
       "jdbc:mysql://address=(host=h1)(password=******),address=(host=h2)(password=******)/o"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskUrlPassword(in), want) << in;
}

// A file's lines as a plan shows them: a secret's value goes whatever the
// line's form, commented out included; other lines keep all but their URLs'
// secrets.
TEST(MaskTest, PropertyLinesLoseTheValuesOfSecretKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"spring.datasource.password=Dp-9f3c1e", "spring.datasource.password=******"},
      {"  db.PWD = x = y", "  db.PWD =******"},
      {"# spring.datasource.password=old", "# spring.datasource.password=******"},
      {"api.token=", "api.token=******"},
      {"db.url=jdbc:mysql://h/o?password=p", "db.url=jdbc:mysql://h/o?password=******"},
      {"server.port=8080", "server.port=8080"},
      {"# just a comment", "# just a comment"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskPropertyLine(in), want) << in;
}

}  // namespace
}  // namespace ostrel::install
