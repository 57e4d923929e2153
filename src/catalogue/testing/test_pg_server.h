#pragma once
// For tests: the throw-away PostgreSQL server that test.sh starts, named by the
// PICSERVER_TEST_PG_* variables. Test code only.

#include <string>

namespace picserver {
class TIniFile;
}

namespace picserver::testing {

// The variable's value, or nullptr when it is unset or empty.
const char* TestEnv(const char* name);
// Whether the test server is named at all.
bool HaveTestPgServer();
// A libpq connection string for a database on the test server.
std::string TestPgConninfo(const std::string& database);
// Runs statements on a connection of their own; std::runtime_error with the server's
// text when they fail.
void TestPgExecute(const std::string& conninfo, const std::string& sql);
// The [DataBase] settings for the native driver on a database of the test server; the
// password goes to PICSERVER_DB_PASSWORD, as an operator would give it.
void WriteTestPgSettings(TIniFile& ini, const std::string& database);

}  // namespace picserver::testing
