#pragma once
// Catalogue connection settings as System.ini and the environment give them. Private to
// the catalogue folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace picserver {

enum class TBackendKind {
  Sqlite,          // "sqlite": a file in the home directory (the default)
  PostgreSql,      // "postgresql": native client library
  PostgreSqlOdbc,  // "postgresql-odbc": PostgreSQL through an ODBC driver
  MsSql,           // "mssql": SQL Server through an ODBC driver
};

struct TDBSettings {
  TBackendKind Kind = TBackendKind::Sqlite;
  std::string Server = "127.0.0.1";
  std::string Database = "RADEVEZEVO";
  std::string User = "sa";
  std::string Port;        // empty: the driver's default
  std::string OdbcDriver;  // empty: the backend's default driver name
  std::string Password;    // never logged
  std::filesystem::path Home;
};

// Splits [DataBase] File into server and database by the system's rule: with two or
// more colons the server is the text before the first one; with exactly one colon the
// head is the server only when it holds a "."; otherwise the whole value is the
// database. An empty server is returned empty (the caller substitutes 127.0.0.1).
std::pair<std::string, std::string> SplitDatabaseFile(std::string_view value);

// Parses the [DataBase] Driver value; raises TCatalogueError for an unknown name.
TBackendKind ParseBackendKind(std::string_view name);

// The database password: PICSERVER_DB_PASSWORD when set, else the first line of the
// file named by passwordFile (relative names against home), else empty. Raises
// TCatalogueError when the file cannot be read or group or others may read it.
std::string ReadDatabasePassword(const std::filesystem::path& home, std::string_view passwordFile);

}  // namespace picserver
