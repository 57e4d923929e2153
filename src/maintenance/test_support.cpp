/*
 * Gives the maintenance tests temporary directories, small files and a throw-away catalogue on
 * SQLite or PostgreSQL. Open copies the resource files into a temporary home, points System.ini
 * there at a freshly named database, then builds a pool on that home and installs it. Rows and
 * Insert go through TQueryHelp, while Execute, and with it Reject and AllowAgain, opens a
 * connection of its own. The destructor takes the pool away before it drops the database.
 */
#include "maintenance/test_support.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "catalogue/db_pool.h"
#include "common/ini_file.h"
#include "common/paths.h"

namespace picserver::testing {

namespace fs = std::filesystem;

namespace {

// Sixteen lower-case hex digits. PostgreSQL folds unquoted names to lower case in CREATE DATABASE
// but not in a connection string, so an upper-case digit would make the two disagree.
std::string RandomName() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> pick;
  char text[32];
  std::snprintf(text, sizeof text, "%016llx", pick(rd));
  return text;
}

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The four variables must be set, as Env gives a null pointer otherwise; Open checks them before
// its first call here.
std::string PgConninfo(const std::string& database) {
  return std::string("host=") + Env("PICSERVER_TEST_PG_HOST") + " port=" + Env("PICSERVER_TEST_PG_PORT") +
         " user=" + Env("PICSERVER_TEST_PG_USER") + " password=" + Env("PICSERVER_TEST_PG_PASSWORD") +
         " dbname=" + database;
}

// The error text belongs to the connection, so it is copied before PQfinish, and the throw waits
// until everything is released. Several statements in one string run as one transaction; CREATE
// DATABASE and DROP DATABASE cannot run in one and are sent alone.
void PgExecute(const std::string& conninfo, const std::string& sql) {
  PGconn* connection = PQconnectdb(conninfo.c_str());
  std::string error;
  if (PQstatus(connection) != CONNECTION_OK) {
    error = PQerrorMessage(connection);
  } else {
    PGresult* result = PQexec(connection, sql.c_str());
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = PQerrorMessage(connection);
    PQclear(result);
  }
  PQfinish(connection);
  if (!error.empty()) throw std::runtime_error("PostgreSQL: " + error);
}

}  // namespace

TTempDir::TTempDir() {
  FPath = fs::temp_directory_path() / ("picserver-maint-" + RandomName());
  fs::create_directories(FPath);
}

// The error code keeps remove_all from throwing out of the destructor.
TTempDir::~TTempDir() {
  std::error_code ec;
  fs::remove_all(FPath, ec);
}

std::string TTempDir::Text() const { return WithTrailingSeparator(Utf8FromPath(FPath)); }

void WriteFile(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  // The unnamed stream closes at the end of this statement, so the content can be read back at
  // once. Binary mode keeps the bytes, and so their digests, the same on every system.
  std::ofstream(file, std::ios::binary) << content;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string BackendName(TBackend backend) { return backend == TBackend::Sqlite ? "Sqlite" : "PostgreSql"; }

std::unique_ptr<TTestCatalogue> TTestCatalogue::Open(TBackend backend, std::string& oSkipReason) {
  const char* resources = Env("PICSERVER_RESOURCES");
  if (!resources) {
    oSkipReason = "PICSERVER_RESOURCES is not set";
    return nullptr;
  }
  if (backend == TBackend::PostgreSql &&
      !(Env("PICSERVER_TEST_PG_HOST") && Env("PICSERVER_TEST_PG_PORT") && Env("PICSERVER_TEST_PG_USER") &&
        Env("PICSERVER_TEST_PG_PASSWORD"))) {
    oSkipReason = "no PostgreSQL test server";
    return nullptr;
  }
  // Owned from here on, so that a throw further down still runs the destructor, which drops the
  // database if it was created.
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
    PgExecute(PgConninfo("postgres"), "CREATE DATABASE " + out->FDatabase);
    out->FPgConnection = PgConninfo(out->FDatabase);
    ini.WriteString("DataBase", "Driver", "postgresql");
    ini.WriteString("DataBase", "File", std::string(Env("PICSERVER_TEST_PG_HOST")) + ":" + out->FDatabase);
    ini.WriteString("DataBase", "Port", Env("PICSERVER_TEST_PG_PORT"));
    ini.WriteString("DataBase", "User", Env("PICSERVER_TEST_PG_USER"));
    ::setenv("PICSERVER_DB_PASSWORD", Env("PICSERVER_TEST_PG_PASSWORD"), 1);
  }
  // The pool is given the home directory, not these settings, so they must be on disk before it is
  // built.
  if (!ini.Save()) throw std::runtime_error("cannot write System.ini");
  auto pool = std::make_shared<TDBPool>(home, TDBPoolConfig{2, 0, 30});
  pool->Init();
  InstallDBPool(pool);
  return out;
}

// The drop connects to "postgres" because a session cannot drop its own database; FORCE ends
// sessions still open on it. A SQLite file lies in the home directory and goes with it.
TTestCatalogue::~TTestCatalogue() {
  InstallDBPool(nullptr);
  if (FBackend == TBackend::PostgreSql) {
    try {
      PgExecute(PgConninfo("postgres"), "DROP DATABASE IF EXISTS " + FDatabase + " WITH (FORCE)");
    } catch (const std::exception&) {
      // A database left behind dies with the throw-away cluster.
    }
  }
}

std::vector<PictureRecord> TTestCatalogue::Rows() const {
  auto packet = TQueryHelp::GetData({"select * from LC_PHOTOLIST", {}});
  if (!packet) throw std::runtime_error("cannot read the catalogue");
  auto rows = std::move(packet->Rows);
  // The query asks for no order; sorting here lets tests compare rows by position on both
  // backends.
  std::sort(rows.begin(), rows.end(), [](const PictureRecord& a, const PictureRecord& b) {
    return std::tie(a.F_FullName, a.F_BaseDir) < std::tie(b.F_FullName, b.F_BaseDir);
  });
  return rows;
}

void TTestCatalogue::Insert(const std::vector<PictureRecord>& rows) const {
  TPictureDataSet set;
  for (const auto& row : rows) set.Append(row);
  int errors = 0;
  std::string message;
  // Save reports failure through its output arguments, which the check below turns into an
  // exception.
  TQueryHelp::Save(set.Delta(), errors, message);
  if (errors != 0) throw std::runtime_error("cannot insert test rows: " + message);
}

void TTestCatalogue::Execute(const std::string& sql) const {
  if (FBackend == TBackend::PostgreSql) {
    PgExecute(FPgConnection, sql);
    return;
  }
  sqlite3* db = nullptr;
  const std::string file = Utf8FromPath(FHome->Path() / (FDatabase + ".db"));
  std::string error;
  // Even a failed open can hand out a handle that holds the message and must be closed, so both
  // branches reach sqlite3_close.
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  } else {
    // Waits up to ten seconds for a lock that another connection holds instead of failing at once.
    sqlite3_busy_timeout(db, 10000);
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      error = message ? message : "sqlite error";
      sqlite3_free(message);
    }
  }
  sqlite3_close(db);
  if (!error.empty()) throw std::runtime_error("SQLite: " + error);
}

// kind is the trigger's event, such as INSERT. Both triggers fire per row, so a statement that
// touches no row still succeeds. The name is fixed: a second call before AllowAgain fails.
void TTestCatalogue::Reject(const std::string& kind) const {
  if (FBackend == TBackend::Sqlite) {
    Execute("CREATE TRIGGER maint_reject BEFORE " + kind +
            " ON LC_PHOTOLIST BEGIN SELECT RAISE(ABORT, 'rejected by test'); END");
  } else {
    Execute("CREATE FUNCTION maint_reject() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'rejected by test'; END $$ "
            "LANGUAGE plpgsql; CREATE TRIGGER maint_reject BEFORE " + kind +
            " ON LC_PHOTOLIST FOR EACH ROW EXECUTE FUNCTION maint_reject()");
  }
}

void TTestCatalogue::AllowAgain() const {
  if (FBackend == TBackend::Sqlite) {
    Execute("DROP TRIGGER maint_reject");
  } else {
    // The trigger goes first, as PostgreSQL refuses to drop a function that a trigger still uses.
    Execute("DROP TRIGGER maint_reject ON LC_PHOTOLIST; DROP FUNCTION maint_reject()");
  }
}

}  // namespace picserver::testing
