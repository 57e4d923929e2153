#pragma once
// Catalogue connection settings as System.ini and the environment give them. Private to
// the catalogue folder.

#include <filesystem>
#include <optional>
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

// The ODBC driver that mssql names when [DataBase] OdbcDriver is empty, as the Windows
// program did.
inline constexpr std::string_view kDefaultMsSqlOdbcDriver = "SQL Server";

// The SQLite catalogue of a database name: a file in home, ".db" added when the name has
// no extension.
std::filesystem::path SqliteCatalogueFile(const std::filesystem::path& home, std::string_view database);

// Whether the ODBC driver manager knows a driver of that name (letter case ignored), or
// name is the path of a driver library that exists.
bool OdbcDriverInstalled(std::string_view name);

// How [DataBase] names its backend. A Driver that is written is taken as written (an
// unknown one raises). Without one the file may be the Windows program's, which knew only
// SQL Server, or an older home of this program, whose default was SQLite: it is this
// program's SQLite catalogue when that file (of database, in home) already lies there,
// else SQL Server when its ODBC driver (odbcDriver, or kDefaultMsSqlOdbcDriver) is
// installed; otherwise it cannot be told safely and TCatalogueError says what to write.
// Note tells how a missing Driver was read, for the log; empty when Driver is written.
struct TBackendChoice {
  TBackendKind Kind = TBackendKind::Sqlite;
  std::string Note;
};
TBackendChoice ChooseBackend(const std::optional<std::string>& driver, const std::filesystem::path& home,
                             std::string_view database, std::string_view odbcDriver);

// The database password: PICSERVER_DB_PASSWORD when set, else the first line of the
// file named by passwordFile (relative names against home), else empty. Raises
// TCatalogueError when the file cannot be read or group or others may read it.
std::string ReadDatabasePassword(const std::filesystem::path& home, std::string_view passwordFile);

}  // namespace picserver
