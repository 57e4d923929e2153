/*
 * Builds the environment the maintenance tests run in: a temporary home directory, a catalogue on
 * SQLite or PostgreSQL, and a connection pool over it installed for the whole process. Open does
 * the setup in order: availability checks, home directory, database, System.ini, pool. Insert goes
 * through that pool, while Rows, Query and Execute open a connection of their own for each call.
 * Reject and AllowAgain plant and remove a trigger that makes writes fail. Since the installed
 * pool is process-wide, only one catalogue can be in use at a time.
 */
#include "maintenance/testing/test_support.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "catalogue/db_pool.h"
#include "catalogue/testing/test_pg_server.h"
#include "common/ini_file.h"
#include "common/ole_date.h"
#include "common/paths.h"

namespace picserver::fixtures {

namespace fs = std::filesystem;

namespace {

std::string RandomName() {
  std::random_device rd;
  // The default range covers every unsigned 64-bit value, so the text has exactly 16 lower-case
  // hex digits; 255 becomes 00000000000000ff. Such a name can stand unquoted in SQL, where
  // PostgreSQL folds to lower case.
  std::uniform_int_distribution<unsigned long long> pick;
  char text[32];
  std::snprintf(text, sizeof text, "%016llx", pick(rd));
  return text;
}

}  // namespace

TTempDir::TTempDir() {
  FPath = fs::temp_directory_path() / ("picserver-maint-" + RandomName());
  fs::create_directories(FPath);
}

TTempDir::~TTempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(FPath, ec);
}

std::string TTempDir::Text() const { return WithTrailingSeparator(Utf8FromPath(FPath)); }

void WriteFile(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::string ReadFile(const fs::path& file) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string BackendName(TBackend backend) { return backend == TBackend::Sqlite ? "Sqlite" : "PostgreSql"; }

std::unique_ptr<TTestCatalogue> TTestCatalogue::Open(TBackend backend, std::string& oSkipReason) {
  const char* resources = testing::TestEnv("PICSERVER_RESOURCES");
  if (!resources) {
    oSkipReason = "PICSERVER_RESOURCES is not set";
    return nullptr;
  }
  // Both availability checks come before anything is created, so a skipped backend leaves nothing
  // behind.
  if (backend == TBackend::PostgreSql && !testing::HaveTestPgServer()) {
    oSkipReason = "no PostgreSQL test server";
    return nullptr;
  }
  // The constructor is private, which rules out make_unique. From here on an exception runs the
  // destructor, which drops a database already created.
  std::unique_ptr<TTestCatalogue> out(new TTestCatalogue);
  out->FBackend = backend;
  out->FHome = std::make_unique<TTempDir>();
  const fs::path home = out->FHome->Path();
  for (const auto& entry : fs::directory_iterator(PathFromUtf8(resources))) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), home / entry.path().filename());
  }
  TIniFile ini(home / "System.ini");
  out->FDatabase = "maint_" + RandomName();
  if (backend == TBackend::Sqlite) {
    ini.WriteString("DataBase", "Driver", "sqlite");
    ini.WriteString("DataBase", "File", "127.0.0.1:" + out->FDatabase);
  } else {
    // The new database does not exist yet, so the statement has to run on a connection to the
    // "postgres" one.
    testing::TestPgExecute(testing::TestPgConninfo("postgres"), "CREATE DATABASE " + out->FDatabase);
    out->FPgConnection = testing::TestPgConninfo(out->FDatabase);
    testing::WriteTestPgSettings(ini, out->FDatabase);
  }
  // The pool is handed the home directory rather than the settings, so System.ini must be on disk
  // before the pool is built.
  if (!ini.Save()) throw std::runtime_error("cannot write System.ini");
  auto pool = std::make_shared<TDBPool>(home, TDBPoolConfig{2, 0, 30});
  pool->Init();
  InstallDBPool(pool);
  return out;
}

TTestCatalogue::~TTestCatalogue() {
  // The pool is uninstalled before the database is dropped; WITH (FORCE) then ends sessions that
  // are still connected. The home directory goes last, when the members are destroyed.
  InstallDBPool(nullptr);
  if (FBackend == TBackend::PostgreSql) {
    // An exception leaving a destructor would end the whole test process.
    try {
      testing::TestPgExecute(testing::TestPgConninfo("postgres"),
                             "DROP DATABASE IF EXISTS " + FDatabase + " WITH (FORCE)");
    } catch (const std::exception&) {
      // A database left behind dies with the throw-away cluster.
    }
  }
}

std::vector<PictureRecord> TTestCatalogue::Rows() const {
  // Read on a connection of the test's own, so that the oracle does not share the code
  // under test.
  const std::string dateColumn = FBackend == TBackend::Sqlite ? "strftime('%Y-%m-%d %H:%M:%f', F_Datetime)"
                                                              : "to_char(F_Datetime, 'YYYY-MM-DD HH24:MI:SS.MS')";
  // The column order here is the index order of cells below. Both date expressions yield the same
  // text form, such as 2024-03-05 14:07:09.250.
  const std::string sql = "select F_AUTOID, F_FullName, F_Hash, F_Size, F_Name, F_Action, " + dateColumn +
                          ", F_BaseDir, F_KeyID, F_UserID, F_ShopID from LC_PHOTOLIST";
  std::vector<PictureRecord> rows;
  for (const auto& cells : Query(sql)) {
    PictureRecord r;
    r.F_AUTOID = cells[0];
    r.F_FullName = cells[1];
    r.F_Hash = cells[2];
    // Query delivers NULL as an empty string, which std::stoi would reject with an exception.
    r.F_Size = cells[3].empty() ? 0 : std::stoi(cells[3]);
    r.F_Name = cells[4];
    r.F_Action = cells[5];
    TDateTimeParts parts;
    // All seven numbers must be found, so a NULL date leaves F_Datetime at its default. The
    // fraction has three digits and therefore reads directly as milliseconds: .050 gives 50.
    if (std::sscanf(cells[6].c_str(), "%d-%d-%d %d:%d:%d.%d", &parts.Year, &parts.Month, &parts.Day, &parts.Hour,
                    &parts.Minute, &parts.Second, &parts.Millisecond) == 7) {
      r.F_Datetime = EncodeOleDate(parts);
    }
    r.F_BaseDir = cells[7];
    r.F_KeyID = cells[8];
    r.F_UserID = cells[9];
    r.F_ShopID = cells[10];
    rows.push_back(std::move(r));
  }
  // Sorting here compares bytes, so the order does not depend on a database's collation. Rows
  // equal in both fields come in no fixed order.
  std::sort(rows.begin(), rows.end(), [](const PictureRecord& a, const PictureRecord& b) {
    return std::tie(a.F_FullName, a.F_BaseDir) < std::tie(b.F_FullName, b.F_BaseDir);
  });
  return rows;
}

// Failures are gathered in error and thrown only after the handles are released, so no path leaks
// a connection. Rows read before a failure are discarded.
std::vector<std::vector<std::string>> TTestCatalogue::Query(const std::string& sql) const {
  std::vector<std::vector<std::string>> out;
  std::string error;
  if (FBackend == TBackend::PostgreSql) {
    PGconn* connection = PQconnectdb(FPgConnection.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
      error = PQerrorMessage(connection);
    } else {
      PGresult* result = PQexec(connection, sql.c_str());
      // A statement that returns no result set reports PGRES_COMMAND_OK and so counts as an error
      // here; such statements belong in Execute.
      if (PQresultStatus(result) != PGRES_TUPLES_OK) {
        error = PQerrorMessage(connection);
      } else {
        for (int row = 0; row < PQntuples(result); ++row) {
          auto& cells = out.emplace_back();
          for (int column = 0; column < PQnfields(result); ++column)
            cells.emplace_back(PQgetvalue(result, row, column));
        }
      }
      PQclear(result);
    }
    PQfinish(connection);
  } else {
    sqlite3* db = nullptr;
    const std::string file = Utf8FromPath(FHome->Path() / (FDatabase + ".db"));
    sqlite3_stmt* statement = nullptr;
    // sqlite3_open normally yields a handle even when it fails, which is why the message can be
    // read from db and the close below is shared by both outcomes.
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
    } else {
      // While stepping, waits up to 10 seconds for a lock, such as one held by a pool connection,
      // before giving up.
      sqlite3_busy_timeout(db, 10000);
      int step = SQLITE_ROW;
      while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        auto& cells = out.emplace_back();
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
          const auto* text = sqlite3_column_text(statement, column);
          // SQLite returns a null pointer for NULL, from which no string may be built. The empty
          // string matches what PQgetvalue gives for NULL.
          cells.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
      }
      if (step != SQLITE_DONE) error = sqlite3_errmsg(db);
    }
    // The statement must go first, because sqlite3_close refuses to close a connection with
    // unfinalized statements. Finalizing a null statement does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
  if (!error.empty()) throw std::runtime_error("test query: " + error);
  return out;
}

// This takes the pool's write path, so a Reject on INSERT that matches a row makes it throw.
void TTestCatalogue::Insert(const std::vector<PictureRecord>& rows) const {
  TPictureDataSet set;
  for (const auto& row : rows) set.Append(row);
  int errors = 0;
  std::string message;
  TQueryHelp::Save(set.Delta(), errors, message);
  if (errors != 0) throw std::runtime_error("cannot insert test rows: " + message);
}

void TTestCatalogue::Execute(const std::string& sql) const {
  if (FBackend == TBackend::PostgreSql) {
    testing::TestPgExecute(FPgConnection, sql);
    return;
  }
  sqlite3* db = nullptr;
  const std::string file = Utf8FromPath(FHome->Path() / (FDatabase + ".db"));
  std::string error;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  } else {
    sqlite3_busy_timeout(db, 10000);
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // The text is copied before sqlite3_free releases SQLite's buffer.
      error = message ? message : "sqlite error";
      sqlite3_free(message);
    }
  }
  sqlite3_close(db);
  if (!error.empty()) throw std::runtime_error("SQLite: " + error);
}

// The trigger name is fixed, so AllowAgain must run before a second Reject. A keyId goes with
// INSERT or UPDATE only, as a DELETE has no NEW row to compare. On SQLite, "INSERT" with key K1
// produces BEFORE INSERT ON LC_PHOTOLIST WHEN NEW.F_KeyID = 'K1'.
void TTestCatalogue::Reject(const std::string& kind, const std::string& keyId) const {
  // The key is the test's own constant, never outside input.
  if (FBackend == TBackend::Sqlite) {
    const std::string when = keyId.empty() ? "" : " WHEN NEW.F_KeyID = '" + keyId + "'";
    Execute("CREATE TRIGGER maint_reject BEFORE " + kind + " ON LC_PHOTOLIST" + when +
            " BEGIN SELECT RAISE(ABORT, 'rejected by test'); END");
  } else {
    const std::string raise = "RAISE EXCEPTION 'rejected by test';";
    const std::string body = keyId.empty() ? raise : "IF NEW.F_KeyID = '" + keyId + "' THEN " + raise + " END IF;";
    // RETURN NEW lets rows with other keys through; a BEFORE trigger that returned null would
    // silently skip them.
    Execute("CREATE FUNCTION maint_reject() RETURNS trigger AS $$ BEGIN " + body +
            " RETURN NEW; END $$ LANGUAGE plpgsql; CREATE TRIGGER maint_reject BEFORE " + kind +
            " ON LC_PHOTOLIST FOR EACH ROW EXECUTE FUNCTION maint_reject()");
  }
}

void TTestCatalogue::AllowAgain() const {
  if (FBackend == TBackend::Sqlite) {
    Execute("DROP TRIGGER maint_reject");
  } else {
    // The trigger depends on the function, so it has to be dropped first.
    Execute("DROP TRIGGER maint_reject ON LC_PHOTOLIST; DROP FUNCTION maint_reject()");
  }
}

void TCatalogueTest::SetUp() {
  std::string reason;
  Catalogue = TTestCatalogue::Open(GetParam(), reason);
  // GTEST_SKIP returns from SetUp, leaving Log empty; TearDown still runs and checks for that.
  if (!Catalogue) GTEST_SKIP() << reason;
  // Flushing first keeps messages from opening the catalogue out of the capture.
  TSafeLogger::Instance().Flush();
  Log = std::make_unique<TLogCapture>();
}

void TCatalogueTest::TearDown() {
  if (!HasFailure() || !Log) return;
  for (const auto& line : Log->Lines()) std::fprintf(stderr, "  log: %s\n", line.c_str());
}

}  // namespace picserver::fixtures
