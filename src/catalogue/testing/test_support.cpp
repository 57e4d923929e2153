/*
 * Builds isolated catalogue fixtures: TTestHome::Make prepares a temporary directory, its settings
 * and a uniquely named database, and the home's destructor takes them away again. TCatalogueTest
 * joins such a home to a recording notifier and a connection pool. SetUp makes the home and the
 * notifier but no pool, so a test calls StartPool before it uses Insert. Sessions from Direct
 * bypass that pool, which lets a test look at or disturb the database independently of it.
 */
#include "catalogue/testing/test_support.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>

#include <soci/odbc/soci-odbc.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "catalogue/dialect.h"
#include "catalogue/testing/test_pg_server.h"
#include "common/ole_date.h"
#include "common/paths.h"
#include "common/testing/test_file_access.h"

namespace picserver::testing {
namespace fs = std::filesystem;

namespace {

// The process id separates test processes running side by side, the counter separates calls within
// one process, and the random part guards against leftovers of an earlier process with the same
// id. Process 4711 might get "pictest_4711_0_52345" first.
std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::random_device random;
  return prefix + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(random() % 100000);
}

bool IsPostgreSql(TBackendKind kind) {
  return kind == TBackendKind::PostgreSql || kind == TBackendKind::PostgreSqlOdbc;
}

std::weak_ptr<TRecordingNotifier> gInstalled;

}  // namespace

std::vector<TBackendCase> AllBackends() {
  return {{"Sqlite", TBackendKind::Sqlite},
          {"PostgreSql", TBackendKind::PostgreSql},
          {"PostgreSqlOdbc", TBackendKind::PostgreSqlOdbc}};
}

std::string BackendCaseName(const ::testing::TestParamInfo<TBackendCase>& info) { return info.param.Name; }

std::unique_ptr<TTestHome> TTestHome::Make(TBackendKind kind, std::string& oSkipReason) {
  const char* resources = TestEnv("PICSERVER_RESOURCES");
  if (!resources) {
    oSkipReason = "PICSERVER_RESOURCES is not set";
    return nullptr;
  }
  // The skip checks come before anything is created, so a skipped case leaves no directory or
  // database behind. The ODBC case needs the server variables as well as its driver.
  if (IsPostgreSql(kind) && !HaveTestPgServer()) {
    oSkipReason = "no PostgreSQL test server (PICSERVER_TEST_PG_* unset)";
    return nullptr;
  }
  if (kind == TBackendKind::PostgreSqlOdbc && !TestEnv("PICSERVER_TEST_ODBC_DRIVER")) {
    oSkipReason = "no ODBC driver for PostgreSQL (PICSERVER_TEST_ODBC_DRIVER unset)";
    return nullptr;
  }
  // The constructor is private, out of reach for make_unique. From here on a throw destroys the
  // home, whose destructor clears what has been made so far; that is why FKind is set at once.
  std::unique_ptr<TTestHome> home(new TTestHome);
  home->FKind = kind;
  home->FPath = fs::temp_directory_path() / UniqueName("picserver-catalogue-");
  fs::create_directories(home->FPath);
  for (const char* name : {"unDataBase.Connection", "picsql.txt", "picsql.sqlite.txt", "picsql.postgresql.txt"})
    fs::copy_file(PathFromUtf8(resources) / name, home->FPath / name);
  // Lower-case letters, digits and underscores need no quoting in CREATE DATABASE, and the name
  // compares equal to datname as it stands.
  home->FDatabase = UniqueName("pictest_");
  TIniFile ini(home->FPath / "System.ini");
  if (kind == TBackendKind::Sqlite) {
    ini.WriteString("DataBase", "Driver", "sqlite");
    ini.WriteString("DataBase", "File", home->FDatabase);
  } else {
    // A database cannot be created from a connection to itself, so this goes through "postgres",
    // with the native driver even for the ODBC case.
    soci::session admin(*soci::factory_postgresql(), TestPgConninfo("postgres"));
    admin << "CREATE DATABASE " + home->FDatabase;
    ini.WriteString("DataBase", "Driver", kind == TBackendKind::PostgreSql ? "postgresql" : "postgresql-odbc");
    ini.WriteString("DataBase", "File", std::string(TestEnv("PICSERVER_TEST_PG_HOST")) + ":" + home->FDatabase);
    ini.WriteString("DataBase", "Port", TestEnv("PICSERVER_TEST_PG_PORT"));
    ini.WriteString("DataBase", "User", TestEnv("PICSERVER_TEST_PG_USER"));
    if (kind == TBackendKind::PostgreSqlOdbc)
      ini.WriteString("DataBase", "OdbcDriver", TestEnv("PICSERVER_TEST_ODBC_DRIVER"));
    fs::path passwordFile = home->FPath / "db.password";
    // The temporary stream closes at the end of the statement, so the password is written out
    // before the permissions are changed.
    std::ofstream(passwordFile) << TestEnv("PICSERVER_TEST_PG_PASSWORD") << "\n";
    testing::SetFileAccess(passwordFile, fs::perms::owner_read | fs::perms::owner_write);
    ini.WriteString("DataBase", "PasswordFile", "db.password");
  }
  if (!ini.Save()) throw std::runtime_error("cannot write System.ini");
  return home;
}

TTestHome::~TTestHome() {
  if (IsPostgreSql(FKind)) {
    try {
      soci::session admin(*soci::factory_postgresql(), TestPgConninfo("postgres"));
      // FORCE ends sessions still connected to the database, which would otherwise make the drop
      // fail. An exception leaving a destructor would end the test process, hence the catch.
      admin << "DROP DATABASE IF EXISTS " + FDatabase + " WITH (FORCE)";
    } catch (const std::exception&) {
      // A database left behind dies with the throw-away cluster.
    }
  }
  std::error_code ec;
  fs::remove_all(FPath, ec);
}

// Const although it changes the file: the home keeps no copy of the settings, and Ini() opens
// System.ini anew.
void TTestHome::SetIni(const std::string& section, const std::string& key, const std::string& value) const {
  TIniFile ini = Ini();
  ini.WriteString(section, key, value);
  if (!ini.Save()) throw std::runtime_error("cannot write System.ini");
}

// Both PostgreSQL kinds get a native session, so checks made through it do not depend on ODBC. For
// SQLite the file is FDatabase plus ".db" in the home, and the timeout makes it wait up to ten
// seconds for a lock held elsewhere.
std::unique_ptr<soci::session> TTestHome::Direct() const {
  if (FKind == TBackendKind::Sqlite) {
    auto session = std::make_unique<soci::session>(
        *soci::factory_sqlite3(), "db=\"" + Utf8FromPath(FPath / (FDatabase + ".db")) + "\" timeout=10");
    return session;
  }
  return std::make_unique<soci::session>(*soci::factory_postgresql(), TestPgConninfo(FDatabase));
}

bool TTestHome::TableExists(const std::string& name) const {
  auto session = Direct();
  int count = 0;
  std::string lower = name;
  // The name is lowered here and the stored one in the query, so "LC_TRASH" finds "lc_trash". The
  // cast is needed because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (FKind == TBackendKind::Sqlite)
    *session << "select count(*) from sqlite_master where type = 'table' and lower(name) = :n", soci::use(lower),
        soci::into(count);
  else
    *session << "select count(*) from information_schema.tables where table_schema = current_schema() and "
                "lower(table_name) = :n",
        soci::use(lower), soci::into(count);
  return count > 0;
}

// Calling pg_terminate_backend for the matching rows is what ends the sessions; count merely folds
// the results into one row. The session's own pid is left out so that the statement can finish.
void TTestHome::TerminateOtherSessions() const {
  auto session = Direct();
  std::string database = FDatabase;
  *session << "select count(pg_terminate_backend(pid)) from pg_stat_activity where datname = :d and pid <> "
              "pg_backend_pid()",
      soci::use(database);
}

std::shared_ptr<TRecordingNotifier> TRecordingNotifier::Install() {
  auto notifier = std::make_shared<TRecordingNotifier>();
  SetOperatorNotifier(notifier);
  gInstalled = notifier;
  return notifier;
}

TRecordingNotifier::~TRecordingNotifier() = default;

void TRecordingNotifier::Notify(const std::string& text) {
  std::lock_guard lock(FLock);
  FTexts.push_back(text);
}

void TRecordingNotifier::RequestEnd() {
  std::lock_guard lock(FLock);
  ++FEndRequests;
}

// Returns a copy taken under the lock, so a test can walk the texts while other threads go on
// notifying.
std::vector<std::string> TRecordingNotifier::Texts() const {
  std::lock_guard lock(FLock);
  return FTexts;
}

int TRecordingNotifier::EndRequests() const {
  std::lock_guard lock(FLock);
  return FEndRequests;
}

// Records with different n differ in key, file name, hash, size, directory and key id, and share
// user, shop and time. The key holds n in hex first and in decimal last: 10 gives
// "{0000000A-0000-4000-8000-000000000010}", with "HASH10" and size 1010.
PictureRecord SampleRecord(int n) {
  PictureRecord r;
  char key[64];
  std::snprintf(key, sizeof key, "{%08X-0000-4000-8000-%012d}", n, n);
  r.F_AUTOID = key;
  r.F_FullName = "43466.5" + std::to_string(n) + ".jpg";
  r.F_Hash = "HASH" + std::to_string(n);
  r.F_Size = 1000 + n;
  r.F_Name = "";
  r.F_Action = "A";
  r.F_Datetime = EncodeOleDate({2019, 1, 2, 10, 11, 12, 345});
  r.F_BaseDir = "S01-U07\\A-K" + std::to_string(n) + "\\";
  r.F_KeyID = "K" + std::to_string(n);
  r.F_UserID = "U07";
  r.F_ShopID = "S01";
  return r;
}

void TCatalogueTest::SetUp() {
  std::string skip;
  FHome = TTestHome::Make(GetParam().Kind, skip);
  // The skip returns from SetUp with the notifier and pool still null. GoogleTest runs TearDown
  // even then, so TearDown has to cope with null members.
  if (!FHome) GTEST_SKIP() << skip;
  FNotifier = TRecordingNotifier::Install();
}

// The pool is uninstalled and released before the home, so its connections can close before the
// database is dropped and the directory deleted. A test that keeps its own reference to the pool
// delays that.
void TCatalogueTest::TearDown() {
  InstallDBPool(nullptr);
  FPool.reset();
  SetOperatorNotifier(nullptr);
  FHome.reset();
}

std::shared_ptr<TDBPool> TCatalogueTest::StartPool(TDBPoolConfig config, TTickSource clock,
                                                   std::chrono::milliseconds keeperInterval) {
  // The old pool is let go before the new one is built, so the two do not hold connections side by
  // side. Init runs before the install, so a pool that failed to start is not installed. An empty
  // clock means the real tick count.
  InstallDBPool(nullptr);
  FPool.reset();
  FPool = std::make_shared<TDBPool>(FHome->Path(), config, clock ? clock : TTickSource(GetTickCount32), keeperInterval);
  FPool->Init();
  InstallDBPool(FPool);
  return FPool;
}

// Rows take the catalogue's own save path, as the appended part of a data set's delta. ASSERT_EQ
// returns from this helper alone: after a failed save the test body continues unless it checks for
// a fatal failure.
void TCatalogueTest::Insert(const std::vector<PictureRecord>& rows) {
  TPictureDataSet set;
  for (const auto& row : rows) set.Append(row);
  int errors = 0;
  std::string message;
  TQueryHelp::Save(set.Delta(), errors, message);
  ASSERT_EQ(errors, 0) << message;
}

}  // namespace picserver::testing
