/*
 * Checks how a connection to the catalogue is decided and brought up, from the text of the
 * settings to a database with its tables. The plain tests need no database: they feed text, small
 * files and environment variables to the functions that choose a backend, split a server from a
 * database name and read a password. The DMData tests run once for each backend, on a home
 * directory held by FHome whose settings and script they alter before building a TDMData.
 * Construction reads the settings and ConnectDB opens the link and prepares the tables, so the
 * order of these steps matters. Results are read from FNotifier, the captured log and the database
 * itself.
 */
#include "catalogue/dm_data.h"

#include <cstdlib>
#include <fstream>
#include <latch>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "catalogue/db_settings.h"
#include "catalogue/testing/test_pg_server.h"
#include "catalogue/testing/test_support.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/testing/test_environment.h"
#include "common/testing/test_file_access.h"

namespace picserver {
namespace {

namespace fs = std::filesystem;
using testing::TCatalogueTest;
using testing::TRecordingNotifier;
using testing::TTestHome;

// A System.ini without Driver is the Windows program's (SQL Server) unless this program's
// own SQLite catalogue already lies in the home; when SQL Server's ODBC driver is missing
// too, nothing is opened and the error says what to write.
TEST(ChooseBackend, AMissingDriverIsToldFromTheHomeOrRefused) {
  // The random suffix keeps runs that share the temporary directory out of each other's files.
  const fs::path home = fs::temp_directory_path() / ("picserver-choice-" + std::to_string(std::random_device{}()));
  fs::create_directories(home);
  // An empty file is enough, because the choice rests on the file being there and not on what it
  // holds.
  std::ofstream(home / "Ours.db") << "";
  // One row of settings and the choice expected from it. A Driver of nullopt means the key is
  // absent, which is not the same input as a blank one, though both leave the choice to the home.
  struct TCase {
    std::optional<std::string> Driver;
    std::string Database, Odbc;
    TBackendKind Kind;
    std::string Note;  // a part of it; empty: none
  };
  // A Driver that is given wins over what lies in the home: mssql stays MsSql although Ours.db
  // exists, and no note is made. Without one, both "Ours" and "Ours.db" find that file, so the
  // suffix is optional.
  std::vector<TCase> cases = {
      {"postgresql", "Missing", "", TBackendKind::PostgreSql, ""},
      {"SQLite", "Missing", "", TBackendKind::Sqlite, ""},
      {"mssql", "Ours", "", TBackendKind::MsSql, ""},
      {std::nullopt, "Ours", "", TBackendKind::Sqlite,
       "read as Driver=sqlite, as this program's own catalogue Ours.db"},
      {std::string(" "), "Ours.db", "", TBackendKind::Sqlite, "Driver=sqlite"},
  };
  // test.sh registers an ODBC driver; under that name it stands for SQL Server's here.
  if (const char* odbc = testing::TestEnv("PICSERVER_TEST_ODBC_DRIVER"))
    cases.push_back({std::nullopt, "Missing", odbc, TBackendKind::MsSql, "read as Driver=mssql"});
  for (const auto& c : cases) {
    const TBackendChoice choice = ChooseBackend(c.Driver, home, c.Database, c.Odbc);
    EXPECT_EQ(choice.Kind, c.Kind) << c.Driver.value_or("(none)") << " " << c.Database;
    if (c.Note.empty()) {
      EXPECT_EQ(choice.Note, "");
    } else {
      EXPECT_NE(choice.Note.find(c.Note), std::string::npos) << choice.Note;
    }
  }
  // Both ways to be refused: no ODBC driver named, where the message speaks of "SQL Server", and a
  // name that is not registered, which the message must repeat. The first holds only on a machine
  // without a driver of that default name.
  for (const std::string& odbc : {std::string(), std::string("No Such ODBC Driver")}) {
    try {
      ChooseBackend(std::nullopt, home, "RADEVEZEVOLocal", odbc);
      ADD_FAILURE() << "read without a Driver and without a sign: " << odbc;
    } catch (const TCatalogueError& e) {
      const std::string text = e.what();
      const std::vector<std::string> expected{
          "has no Driver", "RADEVEZEVOLocal.db", "Driver=mssql",
          "OdbcDriver=",   "Driver=sqlite",      odbc.empty() ? "\"SQL Server\"" : odbc};
      for (const std::string& says : expected) EXPECT_NE(text.find(says), std::string::npos) << says << " in " << text;
    }
  }
  // Opening a SQLite catalogue would normally create its file, so its absence shows that the
  // choice only looked.
  EXPECT_FALSE(fs::exists(home / "RADEVEZEVOLocal.db")) << "deciding opens nothing";
  // A misspelt Driver is an error even though Ours.db lies in the home. Falling back to the file
  // would hide the mistake.
  EXPECT_THROW(ChooseBackend(std::string("sqlit"), home, "Ours", ""), TCatalogueError);
  fs::remove_all(home);
}

struct TSplitCase {
  std::string File, Server, Database;
};

TEST(SplitDatabaseFile, FollowsTheColonRule) {
  // With a single colon the part before it must hold a "." to count as a server. With two colons
  // the split comes at the first one regardless, so "host:db:" gives "host" and "db:" although
  // "host" has no ".". An empty server means the text named none.
  const TSplitCase cases[] = {
      {"127.0.0.1:RADEVEZEVOLocal", "127.0.0.1", "RADEVEZEVOLocal"},
      {"myserver:catalog", "", "myserver:catalog"},  // no "." before the colon: taken whole
      {"10.0.0.5:db:x", "10.0.0.5", "db:x"},         // two colons: split at the first
      {"catalog", "", "catalog"},
      {":catalog", "", ":catalog"},
      {"D:\\data", "", "D:\\data"},
      {"db.example.com:pics", "db.example.com", "pics"},
      {"host:db:", "host", "db:"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [server, database] = SplitDatabaseFile(c.File);
    EXPECT_EQ(server, c.Server) << c.File;
    EXPECT_EQ(database, c.Database) << c.File;
  }
}

TEST(BackendKind, NamesAndRefusal) {
  // Empty text is SQLite here without a look at any home. The weighing of a missing or blank
  // Driver belongs to ChooseBackend. Case and surrounding blanks do not matter, and an unknown
  // name raises.
  EXPECT_EQ(ParseBackendKind(""), TBackendKind::Sqlite);
  EXPECT_EQ(ParseBackendKind("SQLite"), TBackendKind::Sqlite);
  EXPECT_EQ(ParseBackendKind("postgresql"), TBackendKind::PostgreSql);
  EXPECT_EQ(ParseBackendKind("postgresql-odbc"), TBackendKind::PostgreSqlOdbc);
  EXPECT_EQ(ParseBackendKind(" mssql "), TBackendKind::MsSql);
  EXPECT_THROW(ParseBackendKind("oracle"), TCatalogueError);
}

// Gives each test its own directory, named by process and test, and clears the password variable
// before and after. The variable outranks the file, so one left set would decide the tests that
// mean to read the file.
class Password : public ::testing::Test {
 protected:
  void SetUp() override {
    UnsetTestEnvironment("PICSERVER_DB_PASSWORD");
    FDir = fs::temp_directory_path() / ("picserver-pw-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(FDir);
  }
  void TearDown() override {
    UnsetTestEnvironment("PICSERVER_DB_PASSWORD");
    fs::remove_all(FDir);
  }
  fs::path Write(const std::string& text, fs::perms perms) {
    fs::path file = FDir / "pw";
    std::ofstream(file) << text;
    // Access is set explicitly after writing, since a newly created file otherwise gets whatever
    // the process's defaults allow.
    testing::SetFileAccess(file, perms);
    return file;
  }
  fs::path FDir;
};

TEST_F(Password, FromAnOwnerOnlyFileFirstLine) {
  // The semicolon must come back as part of the password, while the line end and everything after
  // it are dropped.
  Write("s3cret;pw\nsecond line\n", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadDatabasePassword(FDir, "pw"), "s3cret;pw");
}

TEST_F(Password, RefusesAFileOthersMayRead) {
  Write("s3cret\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  try {
    ReadDatabasePassword(FDir, "pw");
    FAIL() << "no error";
  } catch (const TCatalogueError& e) {
    // The refusal may name the file but must not quote what was in it, as messages end up in front
    // of operators and in logs.
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  }
}

TEST_F(Password, EnvironmentComesFirstAndNothingIsBuiltIn) {
  // No file named and no variable set gives an empty password without an error. A file that is
  // named but absent raises instead.
  EXPECT_EQ(ReadDatabasePassword(FDir, ""), "");
  EXPECT_THROW(ReadDatabasePassword(FDir, "missing"), TCatalogueError);
  SetTestEnvironment("PICSERVER_DB_PASSWORD", "from-env");
  // The same missing file no longer raises, which shows that the variable is consulted before the
  // file is touched.
  EXPECT_EQ(ReadDatabasePassword(FDir, "missing"), "from-env");
}

class DMData : public TCatalogueTest {
 protected:
  // The script differs by backend, so tests that remove or replace it ask the dialect for its
  // name.
  std::string ScriptName() const { return TDialect::For(FHome->Kind())->ScriptFileName(); }
};

TEST_P(DMData, LoadDBConfigLogsServerAndDatabaseButNeverThePassword) {
  // The capture has to exist before the connection, because the two lines looked for are logged
  // during construction, ahead of ConnectDB.
  TLogCapture capture;
  TDMData connection(FHome->Path());
  auto texts = capture.Texts();
  // The PostgreSQL cases need PICSERVER_TEST_PG_HOST to be set. SQLite has no server to reach, yet
  // the configured address is still logged.
  std::string server = FHome->Kind() == TBackendKind::Sqlite ? "127.0.0.1" : std::getenv("PICSERVER_TEST_PG_HOST");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Server:" + server), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Database:" + FHome->Database()), texts.end());
  connection.ConnectDB();
  EXPECT_TRUE(connection.Connected()) << ::testing::PrintToString(FNotifier->Texts());
  if (const char* password = std::getenv("PICSERVER_TEST_PG_PASSWORD");
      password && FHome->Kind() != TBackendKind::Sqlite) {
    // The lines are read again after ConnectDB, so what connecting logs is searched as well as
    // what loading the settings logs.
    for (const auto& line : capture.Lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
  }
  EXPECT_EQ(connection.Tag, 0);
}

TEST_P(DMData, MissingSettingsFilesAreNamedWithTheirFullPath) {
  fs::remove(FHome->Path() / "unDataBase.Connection");
  {
    // The three steps report the same problem differently: the constructor notifies and does not
    // raise, ConnectDB notifies with its own prefix in front, and ReConnectDB raises the bare
    // text.
    TDMData connection(FHome->Path());
    auto texts = FNotifier->Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "未找到数据库连接配置文件:" + Utf8FromPath(FHome->Path() / "unDataBase.Connection"));
    // Without its settings the connection must not open some default catalogue instead.
    connection.ConnectDB();
    EXPECT_FALSE(connection.Connected());
    EXPECT_EQ(FNotifier->Texts().back(), "数据库连接失败 ERROR" + texts[0]);
    try {
      connection.ReConnectDB();
      FAIL() << "no error";
    } catch (const TCatalogueError& e) {
      EXPECT_EQ(std::string(e.what()), texts[0]);
    }
  }
  // With this file back, System.ini is the only one missing and the next message can only be about
  // it.
  std::ofstream(FHome->Path() / "unDataBase.Connection") << "[Connection]\nVendorLib=\n";
  fs::path ini = FHome->Path() / "System.ini";
  fs::rename(ini, FHome->Path() / "System.ini.away");
  TDMData connection(FHome->Path());
  EXPECT_EQ(FNotifier->Texts().back(), "配置文件不存在:" + Utf8FromPath(ini));
  fs::rename(FHome->Path() / "System.ini.away", ini);
  // ReConnectDB reads the settings afresh: this object was built while System.ini was away and
  // still connects once the file has returned.
  connection.ReConnectDB();
  EXPECT_TRUE(connection.Connected());
}

TEST_P(DMData, WithoutANotifierOperatorMessagesAreLogged) {
  SetOperatorNotifier(nullptr);
  fs::remove(FHome->Path() / "System.ini");
  TLogCapture capture;
  TDMData connection(FHome->Path());
  auto texts = capture.Texts();
  // Exactly one line also shows that no server or database is logged when there were no settings
  // to read.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "配置文件不存在:" + Utf8FromPath(FHome->Path() / "System.ini"));
}

TEST_P(DMData, ConnectCreatesBothTablesOnceAndThenNeedsNoScript) {
  {
    TDMData connection(FHome->Path());
    connection.ConnectDB();
    ASSERT_TRUE(connection.Connected()) << ::testing::PrintToString(FNotifier->Texts());
  }
  EXPECT_TRUE(FHome->TableExists("LC_PHOTOLIST"));
  EXPECT_TRUE(FHome->TableExists("LC_USER"));
  // With the script gone, a second connection can succeed quietly only if the existing tables are
  // enough.
  fs::remove(FHome->Path() / ScriptName());
  TDMData again(FHome->Path());
  again.ConnectDB();
  EXPECT_TRUE(again.Connected());
  EXPECT_TRUE(FNotifier->Texts().empty()) << ::testing::PrintToString(FNotifier->Texts());
  EXPECT_EQ(FNotifier->EndRequests(), 0);
}

// Nodes of a cluster started together on a new catalogue each find the tables missing
// and run the script at once; every one of them must come up with the tables.
TEST_P(DMData, ConnectionsCreatingTheTablesAtOnceAllComeUpReady) {
  constexpr int kNodes = 4;
  // The count must equal the number of threads, or arrive_and_wait would never let them go.
  std::latch start(kNodes);
  // Sized beforehand so that each thread writes only its own element. The main thread reads them
  // after the joins, so no lock is needed.
  std::vector<std::string> errors(kNodes);
  std::vector<std::thread> nodes;
  for (int i = 0; i < kNodes; ++i)
    nodes.emplace_back([&, i] {
      TDMData connection(FHome->Path());
      // Waiting after construction makes the ConnectDB calls overlap, instead of spreading them
      // out by the time spent reading settings.
      start.arrive_and_wait();
      connection.ConnectDB();
      // Being connected is not enough: a link can be open while the tables are not there, and
      // ReadyError tells that apart.
      errors[i] = connection.Connected() ? connection.ReadyError() : "not connected";
    });
  for (auto& node : nodes) node.join();
  for (int i = 0; i < kNodes; ++i)
    EXPECT_EQ(errors[i], "") << "connection " << i << ": " << ::testing::PrintToString(FNotifier->Texts());
  EXPECT_TRUE(FHome->TableExists("LC_PHOTOLIST"));
  EXPECT_TRUE(FHome->TableExists("LC_USER"));
  EXPECT_EQ(FNotifier->EndRequests(), 0);
}

TEST_P(DMData, ConfiguredTableNamesGovernTheCheckAndTheScriptOnly) {
  // Must come before the connection is built, since the table names are taken from the settings
  // then.
  FHome->SetIni("Table", "PhotoListTableName", "P2");
  TDMData connection(FHome->Path());
  connection.ConnectDB();
  ASSERT_TRUE(connection.Connected());
  EXPECT_EQ(connection.Table1Name, "P2");
  EXPECT_EQ(connection.Table2Name, "LC_USER");
  EXPECT_TRUE(FHome->TableExists("P2"));
  EXPECT_TRUE(FHome->TableExists("LC_USER"));
  EXPECT_FALSE(FHome->TableExists("LC_PHOTOLIST"));
  // With P2 and LC_USER present the script is not needed again.
  fs::remove(FHome->Path() / ScriptName());
  connection.ConnectDB();
  EXPECT_TRUE(FNotifier->Texts().empty()) << ::testing::PrintToString(FNotifier->Texts());
  // The catalogue's own statements still name LC_PHOTOLIST.
  StartPool({1, 0, 30});
  TLogCapture capture;
  // The query fails because LC_PHOTOLIST does not exist here. GetByHash logs such a failure and
  // returns nullopt, where a query that merely found nothing would give an empty packet.
  EXPECT_FALSE(TQueryHelp::GetByHash("X").has_value());
  auto texts = capture.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("Error: ", 0), 0u);
}

// A catalogue made before an index was added to the script gets it at the first
// connection of a process; the rest of the script changes nothing there.
TEST_P(DMData, AnExistingCatalogueGetsTheIndexesAddedSinceAtStart) {
  const bool sqlite = FHome->Kind() == TBackendKind::Sqlite;
  // PostgreSQL folds unquoted names to lower case, while SQLite keeps them as the script wrote
  // them, hence the two spellings of one index.
  const std::string count = sqlite ? "select count(*) from sqlite_master where type = 'index' and name = "
                                     "'IX_LC_PHOTOLIST_Datetime'"
                                   : "select count(*) from pg_indexes where indexname = 'ix_lc_photolist_datetime'";
  const auto indexes = [&] {
    // Starts at -1 so that a query that delivers nothing is not taken for a count of zero.
    long long n = -1;
    *FHome->Direct() << count, soci::into(n);
    return n;
  };
  {
    TDMData connection(FHome->Path());
    connection.ConnectDB();
    ASSERT_TRUE(connection.Connected());
  }
  EXPECT_EQ(indexes(), 1);
  *FHome->Direct() << "DROP INDEX IX_LC_PHOTOLIST_Datetime";
  *FHome->Direct() << "insert into LC_PHOTOLIST (F_AUTOID, F_Hash) values ('{KEPT}', 'H')";
  // Confirms that the drop took effect. Otherwise the count of 1 below would prove nothing.
  ASSERT_EQ(indexes(), 0);
  TDMData again(FHome->Path());
  again.ConnectDB();
  ASSERT_TRUE(again.Connected());
  EXPECT_EQ(indexes(), 1);
  long long rows = 0;
  *FHome->Direct() << "select count(*) from LC_PHOTOLIST", soci::into(rows);
  // The row put in before the second connection is still there, so the script did not replace the
  // table.
  EXPECT_EQ(rows, 1);
  EXPECT_TRUE(FNotifier->Texts().empty()) << ::testing::PrintToString(FNotifier->Texts());
}

TEST_P(DMData, MissingScriptAsksTheProgramToEnd) {
  fs::remove(FHome->Path() / ScriptName());
  TDMData connection(FHome->Path());
  connection.ConnectDB();
  auto texts = FNotifier->Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "脚本文件" + ScriptName() + "不存在");
  // One message and one request to end belong to each attempt, so the second ConnectDB brings both
  // counts to 2.
  EXPECT_EQ(FNotifier->EndRequests(), 1);
  EXPECT_FALSE(FHome->TableExists("LC_PHOTOLIST"));
  // Each further connection says it again.
  connection.ConnectDB();
  EXPECT_EQ(FNotifier->Texts().size(), 2u);
  EXPECT_EQ(FNotifier->EndRequests(), 2);
}

TEST_P(DMData, AFailingScriptIsRolledBackSilently) {
  {
    // The inner block closes the stream, so the whole script is on disk before the connection
    // reads it. Two valid statements come before the bad one to give the rollback something to
    // undo.
    std::ofstream script(FHome->Path() / ScriptName(), std::ios::trunc);
    script << "CREATE TABLE LC_USER (F_AUTOID varchar(38));\n"
              "CREATE TABLE LC_PHOTOLIST (F_AUTOID varchar(38) NOT NULL PRIMARY KEY);\n"
              "this is not sql;\n";
  }
  TLogCapture capture;
  TDMData connection(FHome->Path());
  connection.ConnectDB();
  // The link stays open after the script fails; only the tables are missing.
  EXPECT_TRUE(connection.Connected());
  EXPECT_TRUE(FNotifier->Texts().empty()) << ::testing::PrintToString(FNotifier->Texts());
  EXPECT_FALSE(FHome->TableExists("LC_USER"));
  EXPECT_FALSE(FHome->TableExists("LC_PHOTOLIST"));
  for (const auto& text : capture.Texts()) EXPECT_EQ(text.find("Error"), std::string::npos) << text;
}

TEST_P(DMData, UnreachableServerReportsEachAttemptAndStaysClosed) {
  if (FHome->Kind() == TBackendKind::Sqlite)
    FHome->SetIni("DataBase", "File", "no-such-directory/catalog.db");
  else
    FHome->SetIni("DataBase", "Port", "1");
  TDMData connection(FHome->Path());
  connection.ConnectDB();
  connection.ConnectDB();
  EXPECT_FALSE(connection.Connected());
  auto texts = FNotifier->Texts();
  ASSERT_EQ(texts.size(), 2u);
  for (const auto& text : texts) {
    EXPECT_EQ(text.rfind("数据库连接失败 ERROR", 0), 0u) << text;
    // Longer than the prefix alone: the reason for the failure has to follow it.
    EXPECT_GT(text.size(), std::string("数据库连接失败 ERROR").size()) << text;
  }
  EXPECT_THROW(connection.Session(), TCatalogueError);
  if (const char* password = std::getenv("PICSERVER_TEST_PG_PASSWORD");
      password && FHome->Kind() != TBackendKind::Sqlite) {
    // The reason comes from the attempt to connect, which used the password, so it is searched for
    // it too.
    for (const auto& text : texts) EXPECT_EQ(text.find(password), std::string::npos) << text;
  }
}

TEST_P(DMData, DisConnectAndReConnect) {
  TDMData connection(FHome->Path());
  connection.ConnectDB();
  ASSERT_TRUE(connection.Connected());
  connection.DisConnectDB();
  EXPECT_FALSE(connection.Connected());
  connection.ReConnectDB();
  EXPECT_TRUE(connection.Connected());
  // 0xFFFFFFF0 is 4294967280, above the largest signed 32-bit value of 2147483647, so it comes
  // back unchanged only if the stamp is kept unsigned or wider.
  connection.SetTimeStamp(0xFFFFFFF0u);
  EXPECT_EQ(connection.TimeStamp(), 0xFFFFFFF0u);
}

// Runs every TEST_P above once for each value of AllBackends(), with BackendCaseName supplying the
// suffix that tells the cases apart.
INSTANTIATE_TEST_SUITE_P(Backends, DMData, ::testing::ValuesIn(testing::AllBackends()), testing::BackendCaseName);

}  // namespace
}  // namespace picserver
