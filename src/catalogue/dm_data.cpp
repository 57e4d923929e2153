/*
 * Keeps one database session with everything that hangs on it. LoadDBConfig turns the ini files
 * into settings and a dialect, ConnectDB opens a session from them and has CheckTables bring the
 * schema up to date, and the borrower then runs statements that are prepared on first use and
 * cached. Those statements are bound by reference to buffers inside their owning objects, so a run
 * means filling the buffers and executing again. Load and connect errors are kept as text, which
 * ConnectDB, Session and ReadyError consult later. Whatever ends the session must drop the cached
 * statements first.
 */
#include "catalogue/dm_data.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "common/ini_file.h"
#include "common/logger.h"
#include "common/ole_date.h"
#include "common/paths.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "common/thread_annotations.h"

namespace picserver {
namespace fs = std::filesystem;

namespace {

// Used by both LoadDBConfig and CatalogueBackendNote, so that a System.ini without a File entry
// leads both to the same database name.
constexpr std::string_view kDefaultFile = "127.0.0.1:RADEVEZEVOLocal";

// Succeeds only when the whole text is one number that fits an int: "+7" gives 7, while "12x", an
// empty text or an overflowing one fails. For "12x" the 12 has already been written to out, so the
// result must be looked at before out is used.
bool ParseInt(std::string_view text, int& out) {
  text = TrimView(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string; only a
// file that cannot be opened raises.
std::string ReadWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw TCatalogueError("无法读取文件: " + Utf8FromPath(file));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Works by fixed positions: the date fills 0 to 9, hours and minutes 11 to 15, seconds 17 and 18,
// and a fraction starts at 19. Each part may be left off only together with all that follows it,
// and parts left off keep the defaults of TDateTimeParts.
std::optional<double> ParseTimestampText(std::string_view text) {
  text = TrimView(text);
  TDateTimeParts p;
  // The length is tested first because substr raises when it starts past the end. The digit test
  // is needed as well as ParseInt, which also takes blanks and signs: "+5" would otherwise pass as
  // a month.
  auto number = [&](std::size_t pos, std::size_t length, int& out) {
    return pos + length <= text.size() && ParseInt(text.substr(pos, length), out) &&
           text.substr(pos, length).find_first_not_of("0123456789") == std::string_view::npos;
  };
  // The size test stands before text[4] and text[7] are read, so a short text is refused without
  // reading past its end.
  if (!number(0, 4, p.Year) || text.size() < 10 || text[4] != '-' || !number(5, 2, p.Month) || text[7] != '-' ||
      !number(8, 2, p.Day))
    return std::nullopt;
  if (text.size() > 10) {
    if ((text[10] != ' ' && text[10] != 'T') || !number(11, 2, p.Hour) || text.size() < 16 || text[13] != ':' ||
        !number(14, 2, p.Minute))
      return std::nullopt;
    std::size_t pos = 16;
    if (pos < text.size()) {
      if (text[pos] != ':' || !number(pos + 1, 2, p.Second)) return std::nullopt;
      pos += 3;
      if (pos < text.size()) {
        if (text[pos] != '.') return std::nullopt;
        std::string_view digits = text.substr(pos + 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        // The fraction is cut or padded to three digits, never rounded: ".5" becomes "500", 500
        // ms, and ".123987" becomes 123 ms.
        std::string ms(digits.substr(0, 3));
        ms.resize(3, '0');
        ParseInt(ms, p.Millisecond);
      }
    }
  }
  // Hours, minutes and seconds need only an upper limit, since number() lets no sign through. A
  // leap second written as 60 is refused.
  if (p.Month < 1 || p.Month > 12 || p.Day < 1 || p.Day > 31 || p.Hour > 23 || p.Minute > 59 || p.Second > 59)
    return std::nullopt;
  return EncodeOleDate(p);
}

// The record says which fields are plain text by returning a member for them. Of the others,
// F_Size is parsed as an integer and whatever remains is treated as F_Datetime, so a new field
// that is not text needs its own branch here.
void AssignFieldText(PictureRecord& record, TPictureField field, const std::string& text) {
  if (std::string* member = record.Text(field)) {
    *member = text;
  } else if (field == TPictureField::F_Size) {
    if (!ParseInt(text, record.F_Size)) throw TCatalogueError("F_Size 不是整数: " + text);
  } else {
    auto value = ParseTimestampText(text);
    if (!value) throw TCatalogueError("F_Datetime 不是日期时间: " + text);
    record.F_Datetime = *value;
  }
}

TPreparedSelect::TPreparedSelect(soci::session& session, TSelectText select, bool bindsValue)
    : FSelect(std::move(select)), FStatement(session) {
  // Buffers go by column position, not by field number, and Run reads them back by the same index.
  // There is a single FSize, so a select can carry F_Size only once.
  for (std::size_t i = 0; i < FSelect.Columns.size(); ++i) {
    if (FSelect.Columns[i] == TPictureField::F_Size)
      FStatement.exchange(soci::into(FSize, FIndicator[i]));
    else
      FStatement.exchange(soci::into(FText[i], FIndicator[i]));
  }
  if (bindsValue) FStatement.exchange(soci::use(FValue, "value"));
  // SOCI needs this order: the exchanges are registered first, then the handle is allocated, the
  // text prepared and the buffers bound. The statement now refers to this object's members, so the
  // object must stay at its address.
  FStatement.alloc();
  FStatement.prepare(FSelect.Text);
  FStatement.define_and_bind();
}

void TPreparedSelect::Run(const std::string& value, const TDialect& dialect,
                          const std::function<void(const PictureRecord&)>& onRow) {
  // The statement was bound to FValue itself, so the assignment is what passes the new value. A
  // select made without a bound value ignores it.
  FValue = value;
  // With true, execute also fetches the first row and tells whether there was one; an empty result
  // never enters the loop.
  bool got = FStatement.execute(true);
  while (got) {
    PictureRecord record;
    for (std::size_t i = 0; i < FSelect.Columns.size(); ++i) {
      TPictureField field = FSelect.Columns[i];
      if (FIndicator[i] == soci::i_null) {
        // A null sets the bit with the field's enum number and leaves the member at its default:
        // field number 3 sets the mask bit 8. The mask has 16 bits, so field numbers must stay
        // below 16.
        record.NullMask |= static_cast<std::uint16_t>(1u << static_cast<int>(field));
      } else if (field == TPictureField::F_Size) {
        record.F_Size = FSize;
      } else if (field == TPictureField::F_AUTOID) {
        // The key has its own text form in each dialect, so it is converted here and does not go
        // through AssignFieldText.
        record.F_AUTOID = dialect.KeyFromDatabase(FText[i]);
      } else {
        AssignFieldText(record, field, FText[i]);
      }
    }
    onRow(record);
    got = FStatement.fetch();
  }
}

TPreparedChange::TPreparedChange(soci::session& session, const std::string& text, const std::deque<TBoundValue>& values)
    : FValues(values), FStatement(session) {
  // The loop takes references to the copies in FValues, not to the caller's values, which may be
  // gone by the next run.
  for (TBoundValue& v : FValues) {
    if (v.IsInteger)
      FStatement.exchange(soci::use(v.Integer, v.Indicator, v.Name));
    else
      FStatement.exchange(soci::use(v.Text, v.Indicator, v.Name));
  }
  FStatement.alloc();
  FStatement.prepare(text);
  FStatement.define_and_bind();
}

// Only the number of values is checked. Names and the integer or text choice stay as they were
// bound at construction, so the caller must pass the same names in the same order; PreparedChange
// sees to the matching text by using it as the key.
long long TPreparedChange::Execute(const std::deque<TBoundValue>& values) {
  if (values.size() != FValues.size()) throw TCatalogueError("prepared change bound with other values");
  for (std::size_t i = 0; i < values.size(); ++i) {
    FValues[i].Text = values[i].Text;
    FValues[i].Integer = values[i].Integer;
    FValues[i].Indicator = values[i].Indicator;
  }
  FStatement.execute(true);
  return FStatement.get_affected_rows();
}

namespace {
std::atomic<std::uint64_t> gLastSerial{0};
// psqlodbc reads the locale's name while another connection being made sets it, and
// setlocale frees the old name: two connections made through it at once read freed
// memory. Nothing in ODBC guards that, so sessions through ODBC are opened one at a time.
TMutex gOdbcOpenLock;
}  // namespace

// The counter is raised before it is read, so the first serial is 1. The dialect starts as SQLite
// so that Dialect() has an object to return even when loading fails.
TDMData::TDMData(fs::path home)
    : FSerial(++gLastSerial), FHome(std::move(home)), FDialect(TDialect::For(TBackendKind::Sqlite)) {
  FSettings.Home = FHome;
  try {
    LoadDBConfig();
  } catch (const std::exception& e) {
    FLoadError = e.what();
    NotifyOperator(FLoadError);
  }
}

TDMData::~TDMData() { DisConnectDB(); }

void TDMData::LoadDBConfig() {
  fs::path connectionFile = FHome / "unDataBase.Connection";
  fs::path iniFile = FHome / "System.ini";
  try {
    if (!fs::exists(connectionFile))
      throw TCatalogueError("未找到数据库连接配置文件:" + Utf8FromPath(fs::absolute(connectionFile)));
    if (!fs::exists(iniFile)) throw TCatalogueError("配置文件不存在:" + Utf8FromPath(fs::absolute(iniFile)));
    // The open session belongs to the old settings, so it is closed before new ones are read.
    DisConnectDB();
    // Unknown names and unreadable values were logged at start (CheckHomeSettings).
    const TSettingsFile ini(SystemIniSpec(), iniFile);
    std::string file = ini.String("DataBase", "File", kDefaultFile);
    // Its VendorLib entry would name a client library; the backends here need none.
    TIniFile connection(connectionFile);

    TDBSettings settings;
    settings.Home = FHome;
    auto [server, database] = SplitDatabaseFile(file);
    settings.Server = server.empty() ? "127.0.0.1" : server;
    logMessage("Server:" + settings.Server);
    settings.Database = database;
    logMessage("Database:" + settings.Database);
    settings.User = ini.String("DataBase", "User", "sa");
    settings.Port = Trim(ini.String("DataBase", "Port", ""));
    settings.OdbcDriver = Trim(ini.String("DataBase", "OdbcDriver", ""));
    // As written: a misspelt driver is an error, never the default backend's catalogue.
    settings.Kind = ChooseBackend(ini.Raw("DataBase", "Driver"), FHome, settings.Database, settings.OdbcDriver).Kind;
    settings.Password = ReadDatabasePassword(FHome, ini.String("DataBase", "PasswordFile", ""));
    // Settings and dialect are both complete before either member is replaced. An error further up
    // therefore leaves the old pair matching, while FLoadError keeps ConnectDB from using it.
    auto dialect = TDialect::For(settings.Kind);
    FSettings = std::move(settings);
    FDialect = std::move(dialect);
    FLoadError.clear();
  } catch (const std::exception& e) {
    FLoadError = e.what();
    throw;
  }
}

// Makes the same backend choice as LoadDBConfig, but only to get its note, and opens no
// connection. The result is empty when System.ini is missing or its Driver has a value.
std::string CatalogueBackendNote(const fs::path& home) {
  const fs::path iniFile = home / "System.ini";
  std::error_code ec;
  if (!fs::exists(iniFile, ec)) return {};
  const TSettingsFile ini(SystemIniSpec(), iniFile);
  // A Driver that is written, good or not, is the connections' to report.
  const std::optional<std::string> driver = ini.Raw("DataBase", "Driver");
  if (driver && !Trim(*driver).empty()) return {};
  const std::string database = SplitDatabaseFile(ini.String("DataBase", "File", kDefaultFile)).second;
  return ChooseBackend(driver, home, database, Trim(ini.String("DataBase", "OdbcDriver", ""))).Note;
}

void TDMData::ConnectDB() {
  try {
    // With its settings unread the connection would open some other, default catalogue.
    if (!FLoadError.empty()) throw TCatalogueError(FLoadError);
    DisConnectDB();
    auto session = std::make_unique<soci::session>();
    std::string connection = FDialect->ConnectionString(FSettings);
    const bool sqlite = FSettings.Kind == TBackendKind::Sqlite;
    // An ordinary SQLite open would create a missing file, so its existence is tested before
    // anything is opened.
    if (FReadOnly && sqlite) {
      const fs::path file = SqliteCatalogueFile(FSettings.Home, FSettings.Database);
      if (!fs::exists(file))
        throw TCatalogueError("the catalogue file " + Utf8FromPath(file) +
                              " does not exist yet (the first start makes it)");
      // Read-only SQLite still makes the -shm and -wal files of a WAL catalogue when they
      // are missing, as the checking account (root, say), which the server then could not
      // write. Without them no server has the file open and every change is in the file
      // itself, so it is read as immutable, which makes nothing.
      const std::string text = Utf8FromPath(file);
      std::error_code ec;
      if (!fs::exists(text + "-shm", ec) && !fs::exists(text + "-wal", ec)) {
        // The name is about to be placed in a quoted URI, where ?, # and % have meanings of their
        // own and a double quote would end the value. For pics.db the string becomes
        // db="file:pics.db?immutable=1" timeout=10 readonly=true.
        if (text.find_first_of("?#%\"") != std::string::npos)
          throw TCatalogueError("the catalogue file's name " + text + " cannot be checked without changing it");
        connection = "db=\"file:" + text + "?immutable=1\" timeout=10";
      }
      connection += " readonly=true";
    }
    if (FSettings.Kind == TBackendKind::PostgreSqlOdbc || FSettings.Kind == TBackendKind::MsSql) {
      TMutexLock lock(gOdbcOpenLock);
      session->open(FDialect->Backend(), connection);
    } else {
      session->open(FDialect->Backend(), connection);
    }
    // Setting up a SQLite session switches the file to WAL, a write.
    if (!(FReadOnly && sqlite)) FDialect->SetUpSession(*session);
    // The session becomes the member only after opening and setup have succeeded, and before
    // CheckTables, which works through FSession. If CheckTables raises, the handler below closes
    // it again.
    FSession = std::move(session);
    FConnectError.clear();
    CheckTables();
  } catch (const std::exception& e) {
    DisConnectDB();
    FConnectError = e.what();
    NotifyOperator(std::string("数据库连接失败 ERROR") + e.what());
  }
}

std::vector<std::string> TDMData::MissingIndexes(const std::string& script) {
  std::vector<std::string> present;
  std::string name;
  soci::indicator indicator;
  soci::statement list = (FSession->prepare << FDialect->IndexListStatement(), soci::into(name, indicator));
  list.execute();
  while (list.fetch())
    if (indicator == soci::i_ok) present.push_back(name);
  std::vector<std::string> missing;
  // "CREATE INDEX [IF NOT EXISTS] NAME ON": the script's own form, on every backend.
  static const std::regex made(R"(CREATE\s+INDEX\s+(?:IF\s+NOT\s+EXISTS\s+)?(\w+))", std::regex::icase);
  for (std::sregex_iterator it(script.begin(), script.end(), made), end; it != end; ++it) {
    const std::string index = (*it)[1].str();
    // Names are compared without regard to ASCII case, because servers may fold the case of
    // unquoted names.
    if (std::none_of(present.begin(), present.end(), [&](const std::string& p) { return SameTextAscii(p, index); }))
      missing.push_back(index);
  }
  return missing;
}

std::vector<std::string> TDMData::ListTables() {
  std::vector<std::string> names;
  std::string name;
  soci::indicator indicator;
  soci::statement list = (FSession->prepare << FDialect->TableListStatement(), soci::into(name, indicator));
  list.execute();
  while (list.fetch())
    if (indicator == soci::i_ok) names.push_back(name);
  return names;
}

// Goes from the earliest cause to the latest: settings, then session, then tables. The tables are
// listed afresh on each call, so this also tests that the session still answers; a failure there
// goes through NoteFailure and may close the connection.
std::string TDMData::ReadyError() {
  if (!FLoadError.empty()) return FLoadError;
  if (!FSession) return FConnectError.empty() ? std::string("not connected") : FConnectError;
  try {
    std::vector<std::string> names = ListTables();
    for (const std::string& table : {Table1Name, Table2Name}) {
      bool found = false;
      for (const std::string& n : names) found = found || SameTextAscii(n, table);
      if (!found)
        return FReadOnly ? "table " + table + " is missing (the first start creates it from " +
                               FDialect->ScriptFileName() + ")"
                         : "table " + table + " is missing and " + FDialect->ScriptFileName() + " did not create it";
    }
  } catch (const std::exception& e) {
    NoteFailure();
    return e.what();
  }
  return {};
}

// Needs an open FSession. With both main tables present it only adds what is missing, the trash
// table or indexes; otherwise it runs the whole script to create the schema. A read-only
// connection leaves before any of these writes.
void TDMData::CheckTables() {
  std::vector<std::string> names = ListTables();
  const TSettingsFile ini(SystemIniSpec(), FHome / "System.ini");
  Table1Name = ini.String("Table", "PhotoListTableName", "LC_PHOTOLIST");
  Table2Name = ini.String("Table", "PhotoUserTableName", "LC_USER");
  auto listed = [&](const std::string& table) {
    for (const std::string& n : names)
      if (SameTextAscii(n, table)) return true;
    return false;
  };
  if (listed(Table1Name) && listed(Table2Name)) {
    if (FReadOnly) return;
    // A catalogue made before the trash existed gets its table now: the script only
    // makes what is missing.
    if (!listed("LC_TRASH")) {
      if (!fs::exists(FHome / FDialect->ScriptFileName())) return;
      if (const std::string error = RunScript(); !error.empty())
        logMessage("Error: " + FDialect->ScriptFileName() + " could not run over the existing catalogue: " + error);
      return;
    }
    // A catalogue made by an earlier version gets the indexes added to the script since:
    // the script runs again (every statement is IF NOT EXISTS) when one is missing. Only
    // then, as an index statement waits for a table lock on some servers even when the
    // index is there, behind any transaction that writes rows; and once per catalogue in
    // a process.
    static TMutex lock;
    static std::set<std::string> done GUARDED_BY(lock);
    const std::string key = std::to_string(static_cast<int>(FSettings.Kind)) + "|" + FSettings.Server + "|" +
                            FSettings.Port + "|" + FSettings.Database + "|" + Utf8FromPath(FHome) + "|" + Table1Name;
    {
      TMutexLock guard(lock);
      // The key is entered before the work is done, so other connections to the same catalogue go
      // on without waiting, and the lock is not held while the script runs. An attempt that fails
      // is not repeated in this process.
      if (!done.insert(key).second) return;
    }
    if (!fs::exists(FHome / FDialect->ScriptFileName())) return;
    try {
      std::string script = ReadWholeFile(FHome / FDialect->ScriptFileName());
      // The configured table name is put in first, as RunScript does, because an index name may
      // contain it: with the table PICS, IX_LC_PHOTOLIST_A is looked for as IX_PICS_A.
      if (MissingIndexes(ReplaceAll(script, "LC_PHOTOLIST", Table1Name)).empty()) return;
    } catch (const std::exception& e) {
      logMessage("Error: the catalogue's indexes could not be listed: " + std::string(e.what()));
      return;
    }
    if (const std::string error = RunScript(); !error.empty())
      logMessage("Error: " + FDialect->ScriptFileName() + " could not run over the existing catalogue: " + error);
    return;
  }
  if (FReadOnly) return;
  if (!fs::exists(FHome / FDialect->ScriptFileName())) {
    NotifyOperator("脚本文件" + FDialect->ScriptFileName() + "不存在");
    RequestProgramEnd();
    return;
  }
  RunScript();
}

std::string TDMData::RunScript() {
  // Tells the handler whether there is a transaction to roll back, as Begin itself may be what
  // failed. An error in the rollback is dropped so that the first error is the one returned.
  bool begun = false;
  try {
    FDialect->Begin(*FSession);
    begun = true;
    std::string script = ReadWholeFile(FHome / FDialect->ScriptFileName());
    script = ReplaceAll(script, "LC_PHOTOLIST", Table1Name);
    script = ReplaceAll(script, "LC_USER", Table2Name);
    for (const std::string& statement : SplitScript(script)) *FSession << statement;
    FDialect->Commit(*FSession);
    return {};
  } catch (const std::exception& e) {
    // A failed script is rolled back and otherwise passed over: the table check runs
    // again on the next connection.
    if (begun) {
      try {
        FDialect->Rollback(*FSession);
      } catch (const std::exception&) {
      }
    }
    return e.what();
  }
}

// Statements go before the session they were prepared on. Errors from closing are ignored, as the
// link may already be lost, and a call without a session does no harm, so error paths and the
// destructor can call it freely.
void TDMData::DisConnectDB() {
  FChanges.clear();
  FPrepared.clear();
  FCount.Statement.reset();
  if (FSession) {
    try {
      FSession->close();
    } catch (const std::exception&) {
    }
    FSession.reset();
  }
}

void TDMData::ReConnectDB() {
  LoadDBConfig();
  ConnectDB();
}

soci::session& TDMData::Session() {
  if (!FSession)
    throw TCatalogueError(FConnectError.empty() ? std::string("数据库未连接") : "数据库未连接: " + FConnectError);
  return *FSession;
}

TPreparedSelect& TDMData::Prepared(TSlot slot) {
  // The lookup leaves an empty entry for a new slot. If preparing raises, the entry stays empty
  // and the next call tries again.
  auto& prepared = FPrepared[slot];
  if (!prepared) {
    switch (slot) {
      case TSlot::ByHash:
        prepared = std::make_unique<TPreparedSelect>(Session(), FDialect->SelectByHash(), true);
        break;
      case TSlot::None:
        prepared = std::make_unique<TPreparedSelect>(Session(), FDialect->SelectNone(), false);
        break;
      case TSlot::ValueByHash:
        prepared = std::make_unique<TPreparedSelect>(Session(), FDialect->ValueByHash(), true);
        break;
      case TSlot::ValueByFullName:
        prepared = std::make_unique<TPreparedSelect>(Session(), FDialect->ValueByFullName(), true);
        break;
      case TSlot::Count:
        // Pairs the count text with the columns of the hash select, because Run needs a buffer for
        // each column the statement returns. CountRows uses this slot only for dialects that count
        // by fetching.
        prepared = std::make_unique<TPreparedSelect>(
            Session(), TSelectText{FDialect->CountByHash(), FDialect->SelectByHash().Columns}, true);
        break;
    }
  }
  return *prepared;
}

// On a hit the values are not used; the caller passes them to Execute. The 33rd distinct text
// empties the cache first, which destroys the earlier statements, so a returned reference must not
// be kept across another call.
TPreparedChange& TDMData::PreparedChange(const std::string& text, const std::deque<TBoundValue>& values) {
  auto it = FChanges.find(text);
  if (it != FChanges.end()) return *it->second;
  // Texts differ only by which read values were NULL: a handful in practice.
  if (FChanges.size() >= 32) FChanges.clear();
  auto prepared = std::make_unique<TPreparedChange>(Session(), text, values);
  return *FChanges.emplace(text, std::move(prepared)).first->second;
}

// The pointer leads into the map and holds until RememberTextShape empties a full map or
// NoteFailure clears it.
const TDMData::TColumnFields* TDMData::TextShape(const std::string& text) const {
  auto it = FTextShapes.find(text);
  return it == FTextShapes.end() ? nullptr : &it->second;
}

const TDMData::TColumnFields& TDMData::RememberTextShape(const std::string& text, TColumnFields fields) {
  if (FTextShapes.size() >= 64) FTextShapes.clear();
  return FTextShapes[text] = std::move(fields);
}

// Dialects that count by fetching have their rows counted one by one; the others return one row
// holding the number. That second statement is stored only once fully prepared, so a failed
// attempt leaves nothing half made for the next call.
long long TDMData::CountRows(const std::string& value) {
  if (FDialect->CountsByFetching()) {
    long long rows = 0;
    Prepared(TSlot::Count).Run(value, *FDialect, [&](const PictureRecord&) { ++rows; });
    return rows;
  }
  if (!FCount.Statement) {
    auto statement = std::make_unique<soci::statement>(Session());
    statement->exchange(soci::into(FCount.Count));
    statement->exchange(soci::use(FCount.Value, "value"));
    statement->alloc();
    statement->prepare(FDialect->CountByHash());
    statement->define_and_bind();
    FCount.Statement = std::move(statement);
  }
  FCount.Value = value;
  FCount.Count = 0;
  FCount.Statement->execute(true);
  // Stepping to the end closes the cursor: an SQLite statement left on its row would
  // hold its read snapshot and hide later commits from this connection.
  long long count = FCount.Count;
  while (FCount.Statement->fetch()) {
  }
  return count;
}

// The statements are dropped even when the link is still alive; the next use prepares them again
// on the same session. They go before the link test, which may end in closing that session.
void TDMData::NoteFailure() {
  FTextShapes.clear();
  FChanges.clear();
  FPrepared.clear();
  FCount.Statement.reset();
  if (FSession && !FSession->is_connected()) DisConnectDB();
}

// Connected() only tells whether a session object exists, so a dead link must be closed first for
// the answer to be false.
bool TDMData::CheckLink() {
  if (FSession && !FSession->is_connected()) DisConnectDB();
  return Connected();
}

}  // namespace picserver
