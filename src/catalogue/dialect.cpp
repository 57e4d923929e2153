#include "catalogue/dialect.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <soci/odbc/soci-odbc.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "common/ole_date.h"
#include "common/paths.h"
#include "common/text.h"

namespace picserver {
namespace {

using enum TPictureField;

const std::vector<TPictureField>& AllFields() {
  static const std::vector<TPictureField> fields = {F_AUTOID,   F_FullName, F_Hash,  F_Size,   F_Name,  F_Action,
                                                    F_Datetime, F_BaseDir,  F_KeyID, F_UserID, F_ShopID};
  return fields;
}

std::string FieldName(TPictureField field) { return std::string(kPictureFieldNames[static_cast<int>(field)]); }

// Binds value as the statement's next ":vN"; gives the placeholder.
std::string Bound(TSqlStatement& statement, std::string value) {
  statement.Values.push_back(std::move(value));
  return ":v" + std::to_string(statement.Values.size());
}

// " in (:vN, ...)" with each of values bound.
std::string InList(TSqlStatement& statement, std::span<const std::string> values) {
  std::string list = " in (";
  for (const std::string& value : values) {
    if (list.size() > 5) list += ", ";
    list += Bound(statement, value);
  }
  return list + ")";
}

// " AND F_ShopID=:vN AND F_UserID=:vN" for those not empty.
std::string ShopAndUser(TSqlStatement& statement, const std::string& shop, const std::string& user) {
  std::string condition;
  if (!shop.empty()) condition += " AND F_ShopID=" + Bound(statement, shop);
  if (!user.empty()) condition += " AND F_UserID=" + Bound(statement, user);
  return condition;
}

// libpq conninfo value: single-quoted, with backslash and quote escaped.
std::string ConninfoValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// "{" text "}", built by appending: g++ 12 warns falsely (-Wrestrict) about the
// operator+ chain.
std::string Braced(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '{';
  out += text;
  out += '}';
  return out;
}

// ODBC connection-string value: braced when it holds a character that would end or
// split the attribute, with "}" doubled inside.
std::string OdbcValue(std::string_view value) {
  bool plain = value.find_first_of(";{}=") == std::string_view::npos && TrimView(value).size() == value.size();
  if (plain) return std::string(value);
  return Braced(ReplaceAll(value, "}", "}}"));
}

std::string OdbcDriverValue(const TDBSettings& settings, std::string_view defaultDriver) {
  std::string driver = settings.OdbcDriver.empty() ? std::string(defaultDriver) : settings.OdbcDriver;
  if (driver.find_first_of("{}") != std::string::npos) throw TCatalogueError("ODBC 驱动名不合法: " + driver);
  return Braced(driver);
}

// Common to the two dialects of this project's own schema: explicit column lists, so
// the result shape never depends on the table's column order.
class TPortableDialect : public TDialect {
 public:
  TSelectText SelectByHash() const override { return Select("where F_Hash = :value"); }
  TSelectText SelectNone() const override { return Select("where 1=2"); }
  TSelectText ValueByHash() const override {
    return {"select F_BaseDir, F_FullName from LC_PHOTOLIST where F_Hash = :value" + LimitOne(),
            {F_BaseDir, F_FullName}};
  }
  TSelectText ValueByFullName() const override {
    return {"select F_BaseDir from LC_PHOTOLIST where F_FullName = :value" + LimitOne(), {F_BaseDir}};
  }
  std::string DeleteByHash() const override { return "delete from LC_PHOTOLIST where F_Hash = :value"; }
  std::string CountByHash() const override { return "select count(*) from LC_PHOTOLIST where F_Hash = :value"; }
  TSqlStatement FirstRow() const override { return {"select * from LC_PHOTOLIST limit 1", {}}; }
  TSelectText Expiry(int days, double nowOle, std::vector<std::string>& oValues) const override {
    oValues = {TimestampText(ExpiryCutoff(days, nowOle))};
    return Select("where F_Datetime < " + TimestampValue(":value"));
  }

 protected:
  virtual std::string ColumnExpression(TPictureField field) const { return FieldName(field); }
  static std::string LimitOne() { return " limit 1"; }
  TSelectText Select(const std::string& condition) const {
    std::string text = "select ";
    for (TPictureField f : AllFields()) {
      if (f != F_AUTOID) text += ", ";
      text += ColumnExpression(f);
    }
    return {text + " from LC_PHOTOLIST " + condition, AllFields()};
  }
};

class TSqliteDialect final : public TPortableDialect {
 public:
  TBackendKind Kind() const override { return TBackendKind::Sqlite; }
  const soci::backend_factory& Backend() const override { return *soci::factory_sqlite3(); }
  std::string ConnectionString(const TDBSettings& settings) const override {
    std::string path = Utf8FromPath(SqliteCatalogueFile(settings.Home, settings.Database));
    // SOCI's sqlite3 option parser knows no escape for a double quote.
    if (path.find('"') != std::string::npos || path.find("  ") != std::string::npos)
      throw TCatalogueError("数据库文件名不合法: " + path);
    return "db=\"" + path + "\" timeout=10";
  }
  void SetUpSession(soci::session& session) const override {
    // Sessions opened at once on a new database (a pool filling up, two programs
    // starting together) each take a shared lock and then want the exclusive one to turn
    // WAL on; SQLite answers one of them "database is locked" at once instead of waiting
    // (waiting could deadlock), whatever the busy timeout. It is asked again after the
    // other has finished, within the connection's own timeout of 10 s.
    for (int attempt = 0;; ++attempt) {
      try {
        session << "PRAGMA journal_mode=WAL";
        break;
      } catch (const soci::sqlite3_soci_error& e) {
        if ((e.result() & 0xff) != SQLITE_BUSY || attempt >= 200) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    session << "PRAGMA foreign_keys=OFF";
  }
  std::string ScriptFileName() const override { return "picsql.sqlite.txt"; }
  std::string TableListStatement() const override {
    return "select name from sqlite_master where type in ('table', 'view')";
  }
  std::string IndexListStatement() const override { return "select name from sqlite_master where type = 'index'"; }
  // The text form is fixed, so a text comparison of normalised values is exact.
  std::string TimestampColumn() const override { return "strftime('%Y-%m-%d %H:%M:%f', F_Datetime)"; }
  // A write transaction from the start, so a busy writer is waited for rather than
  // failing an upgrade half-way.
  void Begin(soci::session& session) const override { session << "BEGIN IMMEDIATE"; }
  void Commit(soci::session& session) const override { session << "COMMIT"; }
  void Rollback(soci::session& session) const override { session << "ROLLBACK"; }
};

class TPostgreSqlDialect final : public TPortableDialect {
 public:
  explicit TPostgreSqlDialect(bool overOdbc) : FOverOdbc(overOdbc) {}
  TBackendKind Kind() const override { return FOverOdbc ? TBackendKind::PostgreSqlOdbc : TBackendKind::PostgreSql; }
  const soci::backend_factory& Backend() const override {
    if (FOverOdbc) return *soci::factory_odbc();
    return *soci::factory_postgresql();
  }
  std::string ConnectionString(const TDBSettings& s) const override {
    if (FOverOdbc) {
      std::string text = "DRIVER=" + OdbcDriverValue(s, "PostgreSQL Unicode") + ";SERVER=" + OdbcValue(s.Server) + ";";
      if (!s.Port.empty()) text += "PORT=" + OdbcValue(s.Port) + ";";
      return text + "DATABASE=" + OdbcValue(s.Database) + ";UID=" + OdbcValue(s.User) +
             ";PWD=" + OdbcValue(s.Password) + ";";
    }
    std::string text = "host=" + ConninfoValue(s.Server);
    if (!s.Port.empty()) text += " port=" + ConninfoValue(s.Port);
    // A link that goes silent (a cable, a firewall dropping packets, a server gone
    // without a reset) is noticed within seconds on both sides: this side fails a send
    // that is not acknowledged within 10 s and probes an idle link after 5 s; the server
    // does the same for this session, so that it ends the session and drops the session's
    // locks as soon as the node can no longer be reached.
    return text + " dbname=" + ConninfoValue(s.Database) + " user=" + ConninfoValue(s.User) +
           " password=" + ConninfoValue(s.Password) + " connect_timeout=10" +
           " keepalives=1 keepalives_idle=5 keepalives_interval=2 keepalives_count=3 tcp_user_timeout=10000"
           " options='-c tcp_keepalives_idle=5 -c tcp_keepalives_interval=2 -c tcp_keepalives_count=3"
           " -c tcp_user_timeout=10000'";
  }
  std::string ScriptFileName() const override { return "picsql.postgresql.txt"; }
  std::string TableListStatement() const override {
    return "select cast(table_name as varchar(128)) from information_schema.tables "
           "where table_schema = current_schema()";
  }
  std::string IndexListStatement() const override {
    return "select cast(indexname as varchar(128)) from pg_indexes where schemaname = current_schema()";
  }
  std::string TimestampValue(std::string_view placeholder) const override {
    return "CAST(" + std::string(placeholder) + " AS timestamp)";
  }
  // Session-level advisory locks in a key space of this system's own (the first key),
  // the second key a hash of the name; the server drops them with the session.
  std::string TryLockStatement() const override {
    return "select case when pg_try_advisory_lock(" + std::string(kLockSpace) +
           ", hashtext(CAST(:name AS text))) then 1 else 0 end";
  }
  std::string UnlockStatement() const override {
    return "select case when pg_advisory_unlock(" + std::string(kLockSpace) +
           ", hashtext(CAST(:name AS text))) then 1 else 0 end";
  }
  // The session lock as the server's lock table shows it: an advisory lock on two int4
  // keys is listed with the first as classid, the second as objid and objsubid 2.
  std::string HeldLockStatement() const override {
    return "select count(*) from pg_locks where locktype = 'advisory' and pid = pg_backend_pid() and granted "
           "and classid = " +
           std::string(kLockSpace) + " and objid = CAST(hashtext(CAST(:name AS text)) AS oid) and objsubid = 2";
  }
  std::string TransactionLockStatement() const override {
    return "select case when pg_try_advisory_xact_lock(" + std::string(kLockSpace) +
           ", hashtext(CAST(:name AS text))) then 1 else 0 end";
  }
  std::string ShortTimeoutsStatement() const override {
    return "select count(*) from (select set_config('statement_timeout', '5000', true), "
           "set_config('lock_timeout', '5000', true)) as applied";
  }
  // One statement for all of a bill's digests: unnest hands the keys over in the
  // order of the array, which the caller sorts.
  std::string DigestLockStatement() const override {
    return "select count(*) from (select pg_advisory_lock(" + std::string(kDigestSpace) +
           ", key) from unnest(CAST(:keys AS integer[])) as key) as taken";
  }
  std::string DigestWaitStatement() const override {
    return "select count(*) from (select set_config('lock_timeout', '30000', true)) as applied";
  }
  std::string ReleaseAllLocksStatement() const override {
    return "select count(*) from (select pg_advisory_unlock_all()) as released";
  }
  // SOCI's own description of a PostgreSQL result runs the statement; the server
  // describes the statement that SOCI prepared under a name without running it.
  std::vector<std::string> ResultColumns(soci::session& session, const std::string& text) const override {
    if (FOverOdbc) return TDialect::ResultColumns(session, text);
    soci::statement statement(session);
    statement.alloc();
    statement.prepare(text, soci::details::st_repeatable_query);
    auto& backend = static_cast<soci::postgresql_statement_backend&>(*statement.get_backend());
    std::unique_ptr<PGresult, decltype(&PQclear)> description(
        PQdescribePrepared(backend.session_.conn_, backend.statementName_.c_str()), &PQclear);
    if (!description || PQresultStatus(description.get()) != PGRES_COMMAND_OK)
      throw soci::soci_error(std::string("Cannot describe statement. ") + PQerrorMessage(backend.session_.conn_));
    std::vector<std::string> names;
    for (int i = 0; i < PQnfields(description.get()); ++i) names.emplace_back(PQfname(description.get(), i));
    return names;
  }

 protected:
  // The client libraries hand timestamps over without their milliseconds.
  std::string ColumnExpression(TPictureField field) const override {
    if (field == F_Datetime) return "CAST(to_char(F_Datetime, 'YYYY-MM-DD HH24:MI:SS.MS') AS varchar(23))";
    return FieldName(field);
  }

 private:
  static constexpr std::string_view kLockSpace = "1346978643";    // "PICS"
  static constexpr std::string_view kDigestSpace = "1346978628";  // "PICD"
  bool FOverOdbc;
};

// SQL Server: the catalogue's statements as the system has always sent them, with
// each quoted value turned into a bound parameter.
class TMsSqlDialect final : public TDialect {
 public:
  TBackendKind Kind() const override { return TBackendKind::MsSql; }
  const soci::backend_factory& Backend() const override { return *soci::factory_odbc(); }
  std::string ConnectionString(const TDBSettings& s) const override {
    std::string server = s.Server;
    if (!s.Port.empty()) server += "," + s.Port;
    return "DRIVER=" + OdbcDriverValue(s, kDefaultMsSqlOdbcDriver) + ";SERVER=" + OdbcValue(server) +
           ";DATABASE=" + OdbcValue(s.Database) + ";UID=" + OdbcValue(s.User) + ";PWD=" + OdbcValue(s.Password) + ";";
  }
  std::string ScriptFileName() const override { return "picsql.txt"; }
  std::string TableListStatement() const override {
    return "select name from sys.objects where schema_id = schema_id('dbo') and type in ('U', 'V', 'SN')";
  }
  std::string IndexListStatement() const override { return "select name from sys.indexes where name is not null"; }
  TSelectText SelectByHash() const override {
    return {"select * From LC_PHOTOLIST where F_Hash = :value", AllFields()};
  }
  TSelectText SelectNone() const override { return {"select * From LC_PHOTOLIST where 1=2", AllFields()}; }
  TSelectText ValueByHash() const override { return SelectByHash(); }
  TSelectText ValueByFullName() const override {
    return {"select * From LC_PHOTOLIST where F_FullName = :value", AllFields()};
  }
  std::string DeleteByHash() const override { return "Delete From LC_PHOTOLIST where F_Hash = :value"; }
  std::string CountByHash() const override { return "select * From LC_PHOTOLIST where F_Hash = :value"; }
  bool CountsByFetching() const override { return true; }
  TSqlStatement FirstRow() const override { return {"select top 1 * From LC_PHOTOLIST", {}}; }
  std::string SelectFirst(std::string_view rest, std::size_t rows) const override {
    return "select top (" + std::to_string(rows) + ") " + std::string(rest);
  }
  TSelectText Expiry(int days, double, std::vector<std::string>& oValues) const override {
    oValues.clear();
    // Only an integer enters the text; written from a 64-bit value so that -INT_MIN
    // cannot overflow, and a negative period never yields "--", a comment.
    return {"select * from dbo.LC_PHOTOLIST where  F_DateTime<CONVERT(varchar(100), dateadd(day," +
                std::to_string(-static_cast<long long>(days)) + ",GETDATE()), 112) ",
            AllFields()};
  }
  // Application locks owned by the session, so the server drops them with it. A resource
  // name holds at most 255 characters.
  std::string TryLockStatement() const override {
    return "set nocount on; declare @resource nvarchar(255) = left(:name, 255); declare @result int; "
           "exec @result = sp_getapplock @Resource = @resource, @LockMode = 'Exclusive', "
           "@LockOwner = 'Session', @LockTimeout = 0; select case when @result >= 0 then 1 else 0 end";
  }
  std::string UnlockStatement() const override {
    return "set nocount on; declare @resource nvarchar(255) = left(:name, 255); declare @result int; "
           "exec @result = sp_releaseapplock @Resource = @resource, @LockOwner = 'Session'; "
           "select case when @result >= 0 then 1 else 0 end";
  }
  // ISO 8601 with "T": the one text form datetime reads the same under every DATEFORMAT.
  std::string TimestampText(double ole) const override { return FormatOleDate(ole, 'T'); }
  // uniqueidentifier comes back as bare upper-case hexadecimal groups.
  std::string KeyFromDatabase(std::string text) const override {
    if (text.size() == 36 && text[8] == '-' && text[13] == '-') return Braced(UpperAscii(text));
    return text;
  }
};

}  // namespace

std::unique_ptr<TDialect> TDialect::For(TBackendKind kind) {
  switch (kind) {
    case TBackendKind::Sqlite:
      return std::make_unique<TSqliteDialect>();
    case TBackendKind::PostgreSql:
      return std::make_unique<TPostgreSqlDialect>(false);
    case TBackendKind::PostgreSqlOdbc:
      return std::make_unique<TPostgreSqlDialect>(true);
    case TBackendKind::MsSql:
      return std::make_unique<TMsSqlDialect>();
  }
  throw TCatalogueError("未知的数据库驱动");
}

std::string TDialect::TimestampText(double ole) const { return FormatOleDate(ole, ' '); }

std::string TDialect::SelectFirst(std::string_view rest, std::size_t rows) const {
  return "select " + std::string(rest) + " limit " + std::to_string(rows);
}

// The texts of the bill lookups are those the system has always sent, with each quoted
// value turned into a bound parameter: the same on every backend.
TSqlStatement TDialect::BillRows(const std::string& key, const std::optional<std::string>& action) const {
  TSqlStatement statement;
  statement.Text = "select * From LC_PHOTOLIST where F_KeyID=" + Bound(statement, key);
  if (action) statement.Text += " AND F_Action=" + Bound(statement, *action);
  return statement;
}

TSqlStatement TDialect::BillGroups(const std::string& key, const std::string& shop, const std::string& user) const {
  TSqlStatement statement;
  statement.Text =
      "select F_KeyID, F_Action, MAX(F_Datetime) as F_Datetime, COUNT(*) as F_Size From LC_PHOTOLIST where F_KeyID=" +
      Bound(statement, key);
  statement.Text += ShopAndUser(statement, shop, user) + " group by F_KeyID, F_Action";
  return statement;
}

TSqlStatement TDialect::UndatedRows() const {
  return {"select F_KeyID, F_Action, F_Datetime From LC_PHOTOLIST where F_Datetime is null", {}};
}

TSqlStatement TDialect::RowsAfterKey(const std::string& after, std::size_t rows) const {
  TSqlStatement statement;
  if (after.empty()) {
    statement.Text = SelectFirst("* from LC_PHOTOLIST order by F_AUTOID", rows);
  } else {
    const std::string placeholder = Bound(statement, after);
    statement.Text = SelectFirst("* from LC_PHOTOLIST where F_AUTOID > " + placeholder + " order by F_AUTOID", rows);
  }
  return statement;
}

TSqlStatement TDialect::NewestRows(std::optional<double> atOrBefore, std::size_t rows, const std::string& shop,
                                   const std::string& user) const {
  TSqlStatement statement;
  std::string condition = atOrBefore ? "F_Datetime <= " + TimestampValue(Bound(statement, TimestampText(*atOrBefore)))
                                     : std::string("F_Datetime is not null");
  condition += ShopAndUser(statement, shop, user);
  statement.Text = SelectFirst(
      "F_KeyID, F_Action, F_Datetime from LC_PHOTOLIST where " + condition + " order by F_Datetime desc", rows);
  return statement;
}

TSqlStatement TDialect::HashesIn(std::span<const std::string> hashes) const {
  TSqlStatement statement;
  statement.Text = "select F_Hash From LC_PHOTOLIST where F_Hash";
  statement.Text += InList(statement, hashes);
  return statement;
}

TSqlStatement TDialect::RowsByFullNameIn(std::span<const std::string> names) const {
  TSqlStatement statement;
  statement.Text = "select * From LC_PHOTOLIST where F_FullName";
  statement.Text += InList(statement, names);
  return statement;
}

namespace {

// Every field of LC_PHOTOLIST, in TPictureField order.
std::string PictureColumns() {
  std::string columns;
  for (TPictureField f : AllFields()) {
    if (f != F_AUTOID) columns += ", ";
    columns += FieldName(f);
  }
  return columns;
}

// A trash entry's own columns, kTrashEntryColumns of them.
constexpr std::string_view kTrashColumns = "F_TrashID, F_TrashFile, F_OriginalFile, F_Reason, F_TrashTime";

bool IsNullIn(std::uint16_t nulls, TPictureField field) { return (nulls >> static_cast<int>(field) & 1u) != 0; }

}  // namespace

std::string ValueName(std::string_view row, int column) { return std::string(row) + std::to_string(column); }

std::string TDialect::RowValue(std::string_view row, TPictureField field) const {
  const std::string placeholder = ":" + ValueName(row, static_cast<int>(field));
  return field == F_Datetime ? TimestampValue(placeholder) : placeholder;
}

std::string TDialect::MatchesReadRow(std::uint16_t readNulls) const {
  std::string condition;
  for (TPictureField f : AllFields()) {
    if (f != F_AUTOID) condition += " and ";
    if (IsNullIn(readNulls, f))
      condition += FieldName(f) + " is null";
    else
      condition += (f == F_Datetime ? TimestampColumn() : FieldName(f)) + " = " + RowValue(kReadRow, f);
  }
  return condition;
}

std::string TDialect::InsertRow() const {
  std::string values;
  for (TPictureField f : AllFields()) {
    if (f != F_AUTOID) values += ", ";
    values += RowValue(kNewRow, f);
  }
  return "insert into LC_PHOTOLIST (" + PictureColumns() + ") values (" + values + ")";
}

std::string TDialect::UpdateRow(std::uint16_t readNulls) const {
  std::string assignments;
  for (TPictureField f : AllFields()) {
    if (f != F_AUTOID) assignments += ", ";
    assignments += FieldName(f) + " = " + RowValue(kNewRow, f);
  }
  return "update LC_PHOTOLIST set " + assignments + " where " + MatchesReadRow(readNulls);
}

std::string TDialect::DeleteRow(std::uint16_t readNulls) const {
  return "delete from LC_PHOTOLIST where " + MatchesReadRow(readNulls);
}

std::string TDialect::InsertTrashRow() const {
  std::string values;
  for (int i = 0; i < kTrashEntryColumns; ++i) values += ":" + ValueName(kTrashEntry, i) + ", ";
  for (TPictureField f : AllFields()) {
    if (f != F_AUTOID) values += ", ";
    values += RowValue(kNewRow, f);
  }
  return "insert into LC_TRASH (" + std::string(kTrashColumns) + ", " + PictureColumns() + ") values (" + values + ")";
}

TSqlStatement TDialect::TrashRows(const std::optional<std::string>& id) const {
  TSqlStatement statement;
  statement.Text = "select " + std::string(kTrashColumns) + ", " + PictureColumns() + " from LC_TRASH";
  if (id) statement.Text += " where F_TrashID = " + Bound(statement, *id);
  statement.Text += " order by F_TrashTime, F_TrashID";
  return statement;
}

TSqlStatement TDialect::DeleteTrashEntry(const std::string& id) const {
  TSqlStatement statement;
  statement.Text = "delete from LC_TRASH where F_TrashID = " + Bound(statement, id);
  return statement;
}

void TDialect::Begin(soci::session& session) const { session.begin(); }
void TDialect::Commit(soci::session& session) const { session.commit(); }
void TDialect::Rollback(soci::session& session) const { session.rollback(); }

std::vector<std::string> TDialect::ResultColumns(soci::session& session, const std::string& text) const {
  soci::row row;
  soci::statement statement(session);
  statement.exchange(soci::into(row));
  statement.alloc();
  statement.prepare(text);
  statement.define_and_bind();  // hands the row to the statement; nothing runs yet
  statement.describe();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < row.size(); ++i) names.push_back(row.get_properties(i).get_name());
  return names;
}

std::vector<std::string> SplitScript(std::string_view script) {
  std::vector<std::string> statements;
  std::string current;
  auto flush = [&] {
    std::string text = Trim(current);
    if (!text.empty()) statements.push_back(std::move(text));
    current.clear();
  };
  std::size_t pos = 0;
  while (pos <= script.size()) {
    std::size_t end = script.find('\n', pos);
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(pos, end - pos);
    pos = end + 1;
    std::string_view trimmed = TrimView(line);
    if (trimmed.starts_with("--")) continue;
    if (SameTextAscii(trimmed, "GO")) {
      flush();
      continue;
    }
    if (trimmed.ends_with(';')) {
      std::string_view kept = line.substr(0, line.find_last_of(';'));
      current += kept;
      flush();
      continue;
    }
    current += line;
    current += '\n';
  }
  flush();
  return statements;
}

double ExpiryCutoff(int days, double nowOle) { return std::floor(nowOle) - static_cast<double>(days); }

}  // namespace picserver
