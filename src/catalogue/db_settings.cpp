#include "catalogue/db_settings.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "catalogue/catalogue.h"
#include "common/paths.h"
#include "common/settings_file.h"
#include "common/text.h"

namespace picserver {

std::pair<std::string, std::string> SplitDatabaseFile(std::string_view value) {
  std::size_t first = value.find(':');
  if (first == std::string_view::npos) return {std::string(), std::string(value)};
  std::size_t second = value.find(':', first + 1);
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
  static constexpr std::string_view kNames[] = {"sqlite", "postgresql", "postgresql-odbc", "mssql"};
  std::string hint;
  if (auto nearest = NearestName(trimmed, kNames)) hint = "; did you mean " + *nearest + "?";
  throw TCatalogueError("未知的数据库驱动 System.ini [DataBase] Driver=" + trimmed +
                        " (one of sqlite, postgresql, postgresql-odbc, mssql)" + hint);
}

std::string ReadDatabasePassword(const std::filesystem::path& home, std::string_view passwordFile) {
  namespace fs = std::filesystem;
  if (const char* fromEnvironment = std::getenv("PICSERVER_DB_PASSWORD")) return fromEnvironment;
  std::string name = Trim(passwordFile);
  if (name.empty()) return {};
  fs::path file = PathFromUtf8(name);
  if (file.is_relative()) file = home / file;
  std::error_code ec;
  fs::perms perms = fs::status(file, ec).permissions();
  if (ec) throw TCatalogueError("密码文件无法读取: " + Utf8FromPath(file) + " (" + ec.message() + ")");
  constexpr fs::perms kForeign = fs::perms::group_all | fs::perms::others_all;
  if ((perms & kForeign) != fs::perms::none)
    throw TCatalogueError("密码文件不得允许他人访问 (chmod 600): " + Utf8FromPath(file));
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!in || (!std::getline(in, line) && !in.eof()))
    throw TCatalogueError("密码文件无法读取: " + Utf8FromPath(file));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace picserver
