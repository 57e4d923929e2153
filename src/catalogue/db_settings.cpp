/*
 * Turns the catalogue settings of System.ini and the environment into what a connection needs:
 * server and database, backend, SQLite file and password. ChooseBackend ties the helpers together:
 * a written driver goes to ParseBackendKind, otherwise it looks for the file that
 * SqliteCatalogueFile names and then asks OdbcDriverInstalled. No state is kept between calls, and
 * a setting that cannot be resolved ends in a TCatalogueError.
 */
#include "catalogue/db_settings.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>  // Windows' sql.h builds on its types
#endif
#include <sql.h>
#include <sqlext.h>

#include "catalogue/catalogue.h"
#include "common/paths.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "platform/private_file.h"

namespace picserver {

std::pair<std::string, std::string> SplitDatabaseFile(std::string_view value) {
  std::size_t first = value.find(':');
  if (first == std::string_view::npos) return {std::string(), std::string(value)};
  std::size_t second = value.find(':', first + 1);
  // The dot test below is skipped here: "db1:x:y" gives "db1" and "x:y", so later colons stay in
  // the database part.
  if (second != std::string_view::npos)
    return {std::string(value.substr(0, first)), std::string(value.substr(first + 1))};
  std::string_view head = value.substr(0, first);
  // A drive letter or a bare host name before the colon is taken as part of the name.
  if (head.find('.') == std::string_view::npos) return {std::string(), std::string(value)};
  return {std::string(head), std::string(value.substr(first + 1))};
}

TBackendKind ParseBackendKind(std::string_view name) {
  std::string trimmed = Trim(name);
  if (trimmed.empty() || SameTextAscii(trimmed, "sqlite")) return TBackendKind::Sqlite;
  if (SameTextAscii(trimmed, "postgresql")) return TBackendKind::PostgreSql;
  if (SameTextAscii(trimmed, "postgresql-odbc")) return TBackendKind::PostgreSqlOdbc;
  if (SameTextAscii(trimmed, "mssql")) return TBackendKind::MsSql;
  // Serves only the spelling hint; a backend added to the comparisons above belongs here and in
  // the message too.
  static constexpr std::string_view kNames[] = {"sqlite", "postgresql", "postgresql-odbc", "mssql"};
  std::string hint;
  if (auto nearest = NearestName(trimmed, kNames)) hint = "; did you mean " + *nearest + "?";
  throw TCatalogueError("未知的数据库驱动 System.ini [DataBase] Driver=" + trimmed +
                        " (one of sqlite, postgresql, postgresql-odbc, mssql)" + hint);
}

// TSqliteDialect builds its connection string from this same path, so the file ChooseBackend looks
// for is the one that gets opened.
std::filesystem::path SqliteCatalogueFile(const std::filesystem::path& home, std::string_view database) {
  std::filesystem::path file = PathFromUtf8(database);
  // "PICS" becomes "PICS.db", but "shop.v2" already counts as having an extension and stays as it
  // is.
  if (!file.has_extension()) file += ".db";
  // An absolute database path replaces home here, as the path operator defines.
  return home / file;
}

bool OdbcDriverInstalled(std::string_view name) {
  std::error_code ec;
  // A driver may be named by its library's path instead of its registered name.
  if (name.find('/') != std::string_view::npos) return std::filesystem::is_regular_file(PathFromUtf8(name), ec);
  SQLHENV env = SQL_NULL_HENV;
  // Without an ODBC environment the driver counts as not installed; no error is raised.
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return false;
  // The driver manager refuses SQLDrivers until the environment has its ODBC version.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  bool found = false;
  SQLCHAR description[512];
  SQLCHAR attributes[2048];
  SQLSMALLINT descriptionLength = 0, attributesLength = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  // Ends on a match, at the end of the list or on an error. A truncated attribute text still
  // counts as success, so it does not cut the search short.
  while (!found && SQL_SUCCEEDED(SQLDrivers(env, direction, description, sizeof description, &descriptionLength,
                                            attributes, sizeof attributes, &attributesLength))) {
    // Asking for the first entry again would restart the list and never end.
    direction = SQL_FETCH_NEXT;
    found = SameTextAscii(reinterpret_cast<const char*>(description), name);
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return found;
}

TBackendChoice ChooseBackend(const std::optional<std::string>& driver, const std::filesystem::path& home,
                             std::string_view database, std::string_view odbcDriver) {
  // A Driver of blanks counts as missing, so ParseBackendKind's reading of an empty name as SQLite
  // is not reached from here.
  if (driver && !Trim(*driver).empty()) return {ParseBackendKind(*driver), {}};
  const std::filesystem::path sqlite = SqliteCatalogueFile(home, database);
  const std::string sqliteName = Utf8FromPath(sqlite.filename());
  std::error_code ec;
  // Looked at before ODBC, so that installing a SQL Server driver does not turn a home away from
  // its existing SQLite catalogue. A failed look counts as no file.
  if (std::filesystem::is_regular_file(sqlite, ec))
    return {TBackendKind::Sqlite,
            "System.ini [DataBase] has no Driver: read as Driver=sqlite, as this program's own catalogue " +
                sqliteName + " lies in the home (write Driver=sqlite to say so)"};
  const std::string odbc = Trim(odbcDriver).empty() ? std::string(kDefaultMsSqlOdbcDriver) : Trim(odbcDriver);
  if (OdbcDriverInstalled(odbc))
    return {TBackendKind::MsSql,
            "System.ini [DataBase] has no Driver: read as Driver=mssql (SQL Server through the ODBC driver " + odbc +
                "), as the Windows program meant it (write Driver=mssql to say so)"};
  throw TCatalogueError(
      "System.ini [DataBase] has no Driver, and which catalogue it means cannot be told safely: no SQLite catalogue " +
      sqliteName + " lies in the home, and the ODBC driver \"" + odbc +
      "\" for SQL Server is not installed. For an installation moved from the Windows program write Driver=mssql, "
      "and OdbcDriver= with the name of the installed SQL Server ODBC driver (FreeTDS with Debian's tdsodbc); "
      "for this program's own catalogue write Driver=sqlite");
}

std::string ReadDatabasePassword(const std::filesystem::path& home, std::string_view passwordFile) {
  namespace fs = std::filesystem;
  // A variable that is set but empty still wins: the password is then empty and the file is not
  // read.
  if (const char* fromEnvironment = std::getenv("PICSERVER_DB_PASSWORD")) return fromEnvironment;
  std::string name = Trim(passwordFile);
  if (name.empty()) return {};
  fs::path file = PathFromUtf8(name);
  if (file.is_relative()) file = home / file;
  std::error_code ec;
  const bool foreign = OpenToOthers(file, ec);
  // Checked before the flag, which says nothing reliable when the permissions could not be read.
  if (ec) throw TCatalogueError("密码文件无法读取: " + Utf8FromPath(file) + " (" + ec.message() + ")");
  if (foreign) throw TCatalogueError("密码文件不得允许他人访问 (chmod 600): " + Utf8FromPath(file));
  std::ifstream in(file, std::ios::binary);
  std::string line;
  // An empty file fails getline but reaches the end, so it gives an empty password; a read error
  // without end of file raises.
  if (!in || (!std::getline(in, line) && !in.eof())) throw TCatalogueError("密码文件无法读取: " + Utf8FromPath(file));
  // Binary mode keeps the "\r" of a Windows line end, which would otherwise become part of the
  // password. Other blanks are kept.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace picserver
