/*
 * Gives tests access to a PostgreSQL server described by environment variables, either by running
 * SQL through libpq or by writing settings for the code under test. TestPgConninfo and
 * WriteTestPgSettings use the variables as present, so HaveTestPgServer must have returned true
 * before they are called.
 */
#include "catalogue/testing/test_pg_server.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <stdexcept>

#include "common/ini_file.h"
#include "common/testing/test_environment.h"

namespace picserver::testing {

const char* TestEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

bool HaveTestPgServer() {
  return TestEnv("PICSERVER_TEST_PG_HOST") && TestEnv("PICSERVER_TEST_PG_PORT") && TestEnv("PICSERVER_TEST_PG_USER") &&
         TestEnv("PICSERVER_TEST_PG_PASSWORD");
}

std::string TestPgConninfo(const std::string& database) {
  return std::string("host=") + TestEnv("PICSERVER_TEST_PG_HOST") + " port=" + TestEnv("PICSERVER_TEST_PG_PORT") +
         " user=" + TestEnv("PICSERVER_TEST_PG_USER") + " password=" + TestEnv("PICSERVER_TEST_PG_PASSWORD") +
         " dbname=" + database;
}

void TestPgExecute(const std::string& conninfo, const std::string& sql) {
  // libpq hands back a connection object for a failed attempt too: it carries the error text, and
  // PQfinish is due on both paths.
  PGconn* connection = PQconnectdb(conninfo.c_str());
  std::string error;
  if (PQstatus(connection) != CONNECTION_OK) {
    error = PQerrorMessage(connection);
  } else {
    PGresult* result = PQexec(connection, sql.c_str());
    const auto status = PQresultStatus(result);
    // For several statements in one string PQexec stops at the first failure and returns the last
    // result, so this one status covers them together. A statement that returns rows counts as
    // success.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = PQerrorMessage(connection);
    PQclear(result);
  }
  PQfinish(connection);
  if (!error.empty()) throw std::runtime_error("PostgreSQL: " + error);
}

void WriteTestPgSettings(TIniFile& ini, const std::string& database) {
  ini.WriteString("DataBase", "Driver", "postgresql");
  ini.WriteString("DataBase", "File", std::string(TestEnv("PICSERVER_TEST_PG_HOST")) + ":" + database);
  ini.WriteString("DataBase", "Port", TestEnv("PICSERVER_TEST_PG_PORT"));
  ini.WriteString("DataBase", "User", TestEnv("PICSERVER_TEST_PG_USER"));
  SetTestEnvironment("PICSERVER_DB_PASSWORD", TestEnv("PICSERVER_TEST_PG_PASSWORD"));
}

}  // namespace picserver::testing
