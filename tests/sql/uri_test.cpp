// Connection URIs arrive composed without escaping: credentials holding "@", ":" or "/"
// must still split correctly, and no error or masked form may show the password.
#include <gtest/gtest.h>

#include "norvex/error.hpp"
#include "norvex/sql/uri.hpp"

namespace norvex::sql {
namespace {

TEST(ConnectionUriParsing, SplitsTheUsualForm) {
  const auto uri = parse_uri("postgresql+psycopg2://alice:secret@127.0.0.1:5432/chinook");
  EXPECT_EQ(uri.engine, Engine::postgresql);
  EXPECT_EQ(uri.user, "alice");
  EXPECT_EQ(uri.password, "secret");
  EXPECT_EQ(uri.host, "127.0.0.1");
  EXPECT_EQ(uri.port, 5432);
  EXPECT_EQ(uri.database, "chinook");
  EXPECT_EQ(uri.masked, "postgresql+psycopg2://alice:***@127.0.0.1:5432/chinook");
}

TEST(ConnectionUriParsing, PasswordsMayHoldAtColonAndSlash) {
  const auto uri = parse_uri("mysql+mysqlconnector://bob:p@ss:w/rd@@localhost:3306/Chinook");
  EXPECT_EQ(uri.engine, Engine::mysql);
  EXPECT_EQ(uri.user, "bob");
  EXPECT_EQ(uri.password, "p@ss:w/rd@");
  EXPECT_EQ(uri.host, "localhost");
  EXPECT_EQ(uri.port, 3306);
  EXPECT_EQ(uri.database, "Chinook");
  EXPECT_EQ(uri.masked, "mysql+mysqlconnector://bob:***@localhost:3306/Chinook");
  EXPECT_EQ(mask_uri("mysql://u:a@b@h/d"), "mysql://u:***@h/d");
}

TEST(ConnectionUriParsing, MissingPartsAndIpv6Hosts) {
  const auto bare = parse_uri("postgresql://127.0.0.1/db");
  EXPECT_TRUE(bare.user.empty());
  EXPECT_FALSE(bare.has_password);
  EXPECT_FALSE(bare.port.has_value());
  const auto empty_password = parse_uri("postgresql://u:@h:1/db");
  EXPECT_TRUE(empty_password.has_password);
  EXPECT_EQ(empty_password.password, "");
  const auto v6 = parse_uri("postgresql://u:p@[::1]:5433/db");
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, 5433);
}

TEST(ConnectionUriParsing, SqliteForms) {
  EXPECT_EQ(parse_uri("sqlite:///relative/file.db").database, "relative/file.db");
  EXPECT_EQ(parse_uri("sqlite:////tmp/abs.db").database, "/tmp/abs.db");
  EXPECT_EQ(parse_uri("sqlite:///:memory:").database, ":memory:");
  EXPECT_EQ(parse_uri("sqlite://").database, ":memory:");
}

TEST(ConnectionUriParsing, BadInputIsADatabaseErrorWithoutThePassword) {
  const char* bad[] = {"oracle://u:hunter2@h:1/db",
                       "postgresql://u:hunter2@h:99999/db",
                       "postgresql://u:hunter2@h:12ab/db",
                       "postgresql://u:hunter2@h:/db",
                       "no scheme hunter2",
                       "postgresql://u:hunter2@[::1/db"};
  for (const char* uri : bad) {
    try {
      (void)parse_uri(uri);
      ADD_FAILURE() << "accepted " << uri;
    } catch (const DatabaseError& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("Invalid database URI"), std::string::npos);
    }
  }
  EXPECT_EQ(mask_uri("oracle://u:hunter2@h/db").find("hunter2"), std::string::npos);
}

TEST(ConnectionUriParsing, QueryParametersAreDecodedAndOdbcPasswordsMasked) {
  const auto uri = parse_uri(
      "mssql+pyodbc:///?odbc_connect=DRIVER%3D%7BPostgreSQL+Unicode%7D%3BSERVER%3D127.0.0.1"
      "%3BPORT%3D5432%3BUID%3Du%3BPWD%3Ds3cr%40t");
  EXPECT_EQ(uri.engine, Engine::odbc);
  EXPECT_EQ(uri.parameter("odbc_connect"),
            "DRIVER={PostgreSQL Unicode};SERVER=127.0.0.1;PORT=5432;UID=u;PWD=s3cr@t");
  EXPECT_EQ(uri.masked.find("s3cr"), std::string::npos);
  EXPECT_NE(uri.masked.find("PWD=***"), std::string::npos);
  EXPECT_EQ(mask_odbc_string("UID=u;PWD={a;b}};c};X=1"), "UID=u;PWD=***;X=1");
}

TEST(OdbcConnectionString, SqlServerFormOnlyForSqlServerDrivers) {
  const auto uri = parse_uri("mssql+pyodbc://sa:pa;ss}@127.0.0.1:1433/Chinook");
  EXPECT_EQ(odbc_connection_string(uri),
            "DRIVER={SQL Server};SERVER=127.0.0.1,1433;DATABASE={Chinook};UID={sa};"
            "PWD={pa;ss}}}");
  EXPECT_EQ(odbc_connection_string(uri, "FreeTDS"),
            "DRIVER={FreeTDS};SERVER=127.0.0.1,1433;DATABASE={Chinook};UID={sa};PWD={pa;ss}}}");
  // Any other driver gets host and port apart: the PostgreSQL driver reads "h,p" as two hosts.
  const auto pg = parse_uri("mssql+pyodbc://u:p@127.0.0.1:5432/db?driver=PostgreSQL+Unicode");
  EXPECT_EQ(odbc_connection_string(pg, "SQL Server"),
            "DRIVER={PostgreSQL Unicode};SERVER=127.0.0.1;PORT=5432;DATABASE={db};UID={u};"
            "PWD={p}");
}

TEST(Scrubbing, RemovesEveryOccurrenceOfTheSecret) {
  EXPECT_EQ(scrub("user pw said pw", "pw"), "user *** said ***");
  EXPECT_EQ(scrub("nothing", ""), "nothing");
}

}  // namespace
}  // namespace norvex::sql
