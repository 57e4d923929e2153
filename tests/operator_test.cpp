// End-to-end: what an operator meets running picserverd as a service: the home lock,
// the command line, --check and a start-up against a catalogue that cannot serve.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "common/ini_file.h"
#include "daemon_process.h"

namespace picserver::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Port 0 lets the system pick a free port for both listeners, so several daemons run side by side
// without clashing; a test reads the picked numbers back through UploadPort() and BrowsePort().
// The extra options go last, after the home and the ports.
std::vector<std::string> HomeArgs(const fs::path& home, std::initializer_list<std::string> more = {}) {
  std::vector<std::string> args{"--home", home.string(), "--upload-port", "0", "--browse-port", "0"};
  args.insert(args.end(), more);
  return args;
}

// A variable set to the empty string counts as unset, so a test that skips on null also skips when
// a script exports the name without a value.
const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The text of one check of a /healthz body: {"NAME":{"ok":...,"detail":"TEXT"}}.
std::string HealthDetail(const std::string& body, const std::string& name) {
  // The quotes, colon and brace are part of the key, so a check's name that merely occurs inside
  // some detail text does not match.
  const std::string key = "\"" + name + "\":{";
  const auto at = body.find(key);
  if (at == std::string::npos) return {};
  // The search starts at the key and takes the first detail after it, so it relies on the named
  // check carrying a detail of its own.
  const auto detail = body.find("\"detail\":\"", at);
  if (detail == std::string::npos) return {};
  // 10 is the length of "detail":" counted with its three quotes and the colon, so begin is the
  // first character of the text.
  const auto begin = detail + 10;
  // The text comes back as it stands in the JSON, escapes included: a quote inside it is still a
  // backslash and a quote. If no closing quote and brace follow, the count becomes huge and substr
  // cuts it at the end of the body.
  return body.substr(begin, body.find("\"}", begin) - begin);
}

// Two servers with different homes must run together, while a further server on the first home is
// turned away as long as the first one lives. Both stay up through the refusals, so the refused
// runs are measured against a live lock holder.
TEST(PicserverdHomeLock, ServersConflictOnlyOnTheSameHome) {
  TTempDir dir("homelock");
  TDaemon first(DaemonPath(), HomeArgs(dir / "one"), dir / "one.txt");
  TDaemon second(DaemonPath(), HomeArgs(dir / "two"), dir / "two.txt");
  ASSERT_TRUE(first.WaitReady()) << first.Output();
  ASSERT_TRUE(second.WaitReady()) << second.Output();

  // With and without the old "-d", before or after the other options.
  int run = 0;
  // Three rounds: no extra option, the old flag alone, and the flag behind --clean-at-start. A
  // refused server must give the same answer in all of them, so none of these options gets round
  // the lock.
  for (auto extra : std::vector<std::vector<std::string>>{{}, {"-d"}, {"--clean-at-start", "-d"}}) {
    std::vector<std::string> args = extra;
    for (const auto& a : HomeArgs(dir / "one")) args.push_back(a);
    // The counter gives each refused run its own output file: refused0.txt, refused1.txt and
    // refused2.txt.
    auto [code, output] = RunDaemon(DaemonPath(), args, dir / ("refused" + std::to_string(run++) + ".txt"));
    EXPECT_EQ(code, 1) << output;
    // The whole output is compared, not searched: the refusal is this one line and nothing else
    // was printed before it. The process named is the holder, first, not the one being refused.
    EXPECT_EQ(output, "picserverd: the home " + (dir / "one").string() + " is in use by process " +
                          std::to_string(first.Pid()) + " (lock file " + (dir / "one" / "picserverd.lock").string() +
                          ")\n");
  }

  // Help and version answer whatever runs.
  auto [helpCode, help] = RunDaemon(DaemonPath(), {"--help"}, dir / "help.txt");
  EXPECT_EQ(helpCode, 0) << help;
  for (const char* option : {"--db-driver", "--check", "--version", "-d", "--home"})
    EXPECT_NE(help.find(option), std::string::npos) << option << "\n" << help;
  auto [versionCode, version] = RunDaemon(DaemonPath(), {"--version"}, dir / "version.txt");
  EXPECT_EQ(versionCode, 0) << version;
  EXPECT_TRUE(version.starts_with("picserverd ")) << version;

  // The first server has to be gone before the same home is used again below, otherwise the new
  // one would meet the lock just tested.
  EXPECT_EQ(first.Stop(), 0) << first.Output();
  EXPECT_EQ(second.Stop(), 0) << second.Output();
  // Released with its holder: the home takes a new server at once.
  TDaemon again(DaemonPath(), HomeArgs(dir / "one"), dir / "again.txt");
  ASSERT_TRUE(again.WaitReady()) << again.Output();
  EXPECT_EQ(again.Stop(), 0) << again.Output();
}

// SIGKILL cannot be caught, so the server gets no chance to tidy up and its lock file stays
// behind. The next start on that home must still succeed.
TEST(PicserverdHomeLock, LockFileOfAKilledServerBlocksNobody) {
  TTempDir dir("stalelock");
  const fs::path home = dir / "home";
  {
    TDaemon killed(DaemonPath(), HomeArgs(home), dir / "killed.txt");
    ASSERT_TRUE(killed.WaitReady()) << killed.Output();
    ::kill(killed.Pid(), SIGKILL);
    // WaitExit gives a death by signal as the negated signal number, here -9, which keeps it apart
    // from an ordinary exit code.
    EXPECT_EQ(killed.WaitExit(), -SIGKILL);
  }
  // The file is still there, which proves the point of the test: its mere existence must not count
  // as the lock being held.
  ASSERT_TRUE(fs::exists(home / "picserverd.lock"));
  TDaemon next(DaemonPath(), HomeArgs(home), dir / "next.txt");
  ASSERT_TRUE(next.WaitReady()) << next.Output();
  // The new server has replaced the dead one's number with its own, followed by a newline and no
  // leftover digits. The refusal message in the test above names a process too, so a stale number
  // here would mislead an operator.
  EXPECT_EQ(ReadFile(home / "picserverd.lock"), std::to_string(next.Pid()) + "\n");
  // No setting names a driver in this home, so the start falls back to sqlite with its database
  // file directly in the home.
  EXPECT_NE(next.Output().find("catalogue: backend sqlite, server " + (home / "RADEVEZEVOLocal.db").string() +
                               ", database RADEVEZEVOLocal"),
            std::string::npos)
      << next.Output();
  EXPECT_EQ(next.Stop(), 0) << next.Output();
}

// Every entry of a directory tree with its size and time, to see that nothing changed.
std::map<std::string, std::string> TreeState(const fs::path& root) {
  std::map<std::string, std::string> state;
  // With an error code the walk does not throw when the root is missing or a directory cannot be
  // opened; it stops and returns what it has, which is an empty map for a missing root.
  std::error_code ec;
  // The loop steps with increment(ec) because the iterator's ++ reports a failure by throwing;
  // here the failure lands in ec and ends the loop.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // A directory is entered with size 0, as file_size is not defined portably for it. Its time
    // still gives away an entry created or removed inside it.
    const auto size = it->is_regular_file() ? fs::file_size(it->path()) : 0;
    // A file of 42 bytes becomes "42@" and its modification time in clock ticks. Contents are not
    // read, so a rewrite of equal length shows through the time alone.
    state[it->path().string()] =
        std::to_string(size) + "@" + std::to_string(fs::last_write_time(it->path()).time_since_epoch().count());
  }
  return state;
}

// The blocks build on one home and depend on their order: it is missing, then empty, then filled
// by a real start, and finally its System.ini is pointed at a database that does not answer. The
// exit code is 0 when the checks pass, 1 when one fails and 2 for a command line that is refused.
TEST(PicserverdCheck, ReportsCatalogueAndStorageAndExitsByTheirState) {
  TTempDir dir("check");
  const fs::path home = dir / "home";
  {
    // A check makes no home: it says there is none.
    auto [code, output] = RunDaemon(DaemonPath(), {"--check", "--home", home.string()}, dir / "nohome.txt");
    EXPECT_EQ(code, 1) << output;
    EXPECT_EQ(output, "home: FAILED (home does not exist: " + home.string() + ")\n");
    EXPECT_FALSE(fs::exists(home));
    fs::create_directories(home);
    // An existing but empty home fails as well, and the check must leave it empty rather than lay
    // down default files as a first start does.
    auto [emptyCode, empty] = RunDaemon(DaemonPath(), {"--check", "--home", home.string()}, dir / "empty.txt");
    EXPECT_EQ(emptyCode, 1) << empty;
    EXPECT_TRUE(fs::is_empty(home)) << empty;
  }
  {
    // A complete start and stop fills the home with its settings, catalogue and storage directory,
    // which the successful check below needs to find.
    TDaemon first(DaemonPath(), HomeArgs(home), dir / "first.txt");
    ASSERT_TRUE(first.WaitReady()) << first.Output();
    EXPECT_EQ(first.Stop(), 0) << first.Output();
    // Taken after the server has exited, so a difference found later can come from the check alone
    // and not from a late write of the server.
    const auto before = TreeState(home);
    auto [code, output] = RunDaemon(DaemonPath(), {"--check", "--home", home.string()}, dir / "good.txt");
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("settings: ok (read System.ini; not present, defaults in force: Server.ini, picserverd.ini)"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("catalogue: ok (backend sqlite, server " + (home / "RADEVEZEVOLocal.db").string()),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("storage: ok (" + (home / "ServerPhoto").string() + "/, writable by "), std::string::npos)
        << output;
    EXPECT_NE(output.find("account: ok ("), std::string::npos) << output;
    EXPECT_EQ(output.find("图片上传服务已启动"), std::string::npos) << "a check starts no service\n" << output;
    EXPECT_EQ(TreeState(home), before) << "a check changes nothing\n" << output;
  }
  {
    // Runs beside a server of the same home.
    TDaemon server(DaemonPath(), HomeArgs(home), dir / "server.txt");
    // A second server would be refused here because of the home lock; a check must not be, so an
    // operator can run it against a live installation.
    ASSERT_TRUE(server.WaitReady()) << server.Output();
    auto [code, output] = RunDaemon(DaemonPath(), {"--check", "--home", home.string()}, dir / "beside.txt");
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(server.Stop(), 0) << server.Output();
  }
  {
    // Nothing listens on the port: the catalogue fails, named in full.
    const std::string port = std::to_string(FreePort());
    TIniFile ini(home / "System.ini");
    ini.WriteString("DataBase", "File", "127.0.0.1:nothere");
    ini.WriteString("DataBase", "Driver", "postgresql");
    ini.WriteString("DataBase", "Port", port);
    // The daemon is another process and reads the settings from disk, so the changes must be saved
    // before it runs. Without them the check would find the working sqlite catalogue and pass.
    ASSERT_TRUE(ini.Save());
    // The exact text on disk, kept to show further down that the refused --db option left it
    // untouched.
    const std::string written = ReadFile(home / "System.ini");
    // The catalogue and the storage are reported independently: the first fails, the second is
    // still examined and is ok, and the one failure decides the exit code.
    auto [code, output] = RunDaemon(
        DaemonPath(), {"--check", "--home", home.string(), "--storage", (dir / "missing").string()}, dir / "bad.txt");
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("catalogue: FAILED (backend postgresql, server 127.0.0.1:" + port + ", database nothere: "),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("storage: ok (" + (dir / "missing").string() + "/ (not there yet; the first start makes it)"),
              std::string::npos)
        << output;
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // --check writes no setting either.
    auto [dbCode, db] =
        RunDaemon(DaemonPath(), {"--check", "--home", home.string(), "--db", "127.0.0.1:other"}, dir / "db.txt");
    // 2 rather than 1 separates an option combination that is not accepted from a check that ran
    // and found something wrong.
    EXPECT_EQ(dbCode, 2) << db;
    EXPECT_NE(db.find("--check changes nothing, so it takes neither --db nor --db-driver"), std::string::npos) << db;
    EXPECT_EQ(ReadFile(home / "System.ini"), written);
  }
  {
    // The exit code is left open beyond being non-zero, because the command can be refused on two
    // grounds: --db-driver together with --check, or oracle as its value. Either way the message
    // must name the option.
    auto [code, output] =
        RunDaemon(DaemonPath(), {"--check", "--home", home.string(), "--db-driver", "oracle"}, dir / "driver.txt");
    EXPECT_NE(code, 0) << output;
    EXPECT_NE(output.find("--db-driver"), std::string::npos) << output;
  }
  // A setting that cannot be read is not in force: the check says so and fails.
  const fs::path other = dir / "other";
  {
    // A second home is needed because System.ini of the first one now points at a database that
    // cannot be reached, which would fail the check for another reason.
    TDaemon first(DaemonPath(), HomeArgs(other), dir / "other.txt");
    ASSERT_TRUE(first.WaitReady()) << first.Output();
    EXPECT_EQ(first.Stop(), 0) << first.Output();
  }
  WriteFile(other / "picserverd.ini", "[Server]\nMetricsAllow=localhost\n");
  auto [code, output] = RunDaemon(DaemonPath(), {"--check", "--home", other.string()}, dir / "settings.txt");
  EXPECT_EQ(code, 1) << output;
  EXPECT_NE(
      output.find(
          "settings: FAILED (picserverd.ini: MetricsAllow: 'localhost' is not an IP address or network ('localhost')"),
      std::string::npos)
      << output;
  // An unreadable setting in picserverd.ini does not cut the report short; the catalogue is still
  // opened and found good, so the exit code 1 above comes from the settings.
  EXPECT_NE(output.find("catalogue: ok"), std::string::npos) << output;
}

// What a new operator wrote wrong: each finding names its file, key, value and rule, the
// check fails, and a misspelt driver names the driver meant rather than the sqlite default.
TEST(PicserverdCheck, WrongSettingsAreNamedAndFailTheCheck) {
  TTempDir dir("wrongsettings");
  const fs::path home = dir / "home";
  {
    // This start creates the home's files, so the mistakes written below are the one thing wrong
    // with it.
    TDaemon first(DaemonPath(), HomeArgs(home), dir / "first.txt");
    ASSERT_TRUE(first.WaitReady()) << first.Output();
    EXPECT_EQ(first.Stop(), 0) << first.Output();
  }
  // Two kinds of mistake in one file: a key that does not exist but is close to a real one, and a
  // number with a unit behind it, which is not a whole number.
  WriteFile(home / "picserverd.ini", "[Server]\nLisen=127.0.0.1\nMaxFileSize=10MB\n");
  // Both values are well formed but out of range: 365 lies above the limit of 180, and 25:99 looks
  // like HH:MM but has neither a valid hour nor a valid minute.
  WriteFile(home / "Server.ini", "[seExpireDays]\nValue=365\n[teAutoRestart]\nEditValue=25:99\n");
  auto [code, output] = RunDaemon(DaemonPath(), {"--check", "--home", home.string()}, dir / "check.txt");
  EXPECT_EQ(code, 1) << output;
  // The four findings and the closing summary must all come from the same run, so the reading of
  // the settings may not stop at the first mistake or the first file.
  for (const char* line : {"settings: FAILED (picserverd.ini: Lisen: unknown key; did you mean Listen?)",
                           "settings: FAILED (picserverd.ini: MaxFileSize: a whole number from 1 to 2147483647 "
                           "('10MB'); the default is kept)",
                           "settings: FAILED (Server.ini: [seExpireDays] Value: a whole number from 0 to 180 ('365'); "
                           "the default is kept)",
                           "settings: FAILED (Server.ini: [teAutoRestart] EditValue: a time of day HH:MM or HH:MM:SS",
                           "settings: FAILED (read System.ini, Server.ini, picserverd.ini)"})
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;

  // The server itself logs the same lines at start.
  TDaemon server(DaemonPath(), HomeArgs(home), dir / "server.txt");
  // Unlike the check, the server comes up with these mistakes: the wrong numbers leave their
  // defaults in force and the unknown key changes nothing.
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  EXPECT_EQ(server.Stop(), 0) << server.Output();
  EXPECT_NE(server.Output().find("picserverd.ini: Lisen: unknown key; did you mean Listen?"), std::string::npos)
      << server.Output();

  // With both files gone the driver name is the only mistake left, so the failure below is due to
  // it alone.
  fs::remove(home / "picserverd.ini");
  fs::remove(home / "Server.ini");
  TIniFile ini(home / "System.ini");
  ini.WriteString("DataBase", "Driver", "postgres");
  ASSERT_TRUE(ini.Save());
  auto [driverCode, driverOutput] = RunDaemon(DaemonPath(), {"--check", "--home", home.string()}, dir / "driver.txt");
  EXPECT_EQ(driverCode, 1) << driverOutput;
  EXPECT_NE(driverOutput.find("System.ini: [DataBase] Driver: one of sqlite, postgresql, postgresql-odbc, mssql "
                              "('postgres'); the catalogue is not opened; did you mean postgresql?"),
            std::string::npos)
      << driverOutput;
  // A driver that is not recognised leaves the catalogue unopened, and the catalogue line gives
  // the settings as the reason instead of a connection error.
  EXPECT_NE(driverOutput.find("catalogue: FAILED (settings not read: "), std::string::npos) << driverOutput;
  // Falling back to sqlite would open an empty local catalogue and hide the spelling mistake
  // behind a passing check.
  EXPECT_EQ(driverOutput.find("backend sqlite"), std::string::npos) << driverOutput;
}

// An operator who wants a server without its catalogue never to serve asks for it: the
// start then fails at once, naming the database.
TEST(PicserverdStartup, MissingPostgreSqlDatabaseEndsAStartThatRequiresTheCatalogue) {
  const char* host = Env("PICSERVER_TEST_PG_HOST");
  // The host alone decides whether the test runs. Env returns null for a variable that is unset or
  // empty, so the user, port and password variables must be set whenever the host is.
  if (!host) GTEST_SKIP() << "no test PostgreSQL server (test.sh starts one)";
  TTempDir dir("nodb");
  const fs::path home = dir / "home";
  // The home is made by hand because its settings have to be in place before the daemon's first
  // start.
  fs::create_directories(home);
  TIniFile ini(home / "System.ini");
  ini.WriteString("DataBase", "User", Env("PICSERVER_TEST_PG_USER"));
  ini.WriteString("DataBase", "Port", Env("PICSERVER_TEST_PG_PORT"));
  ASSERT_TRUE(ini.Save());
  WriteFile(home / "picserverd.ini", "[Server]\nRequireCatalogueAtStart=1\n");
  ::setenv("PICSERVER_DB_PASSWORD", Env("PICSERVER_TEST_PG_PASSWORD"), 1);
  // The password travels in the environment the daemon inherits, not on the command line. The
  // variable is removed straight after the run and before the expectations, so later tests in this
  // process do not pass it on.
  auto [code, output] = RunDaemon(
      DaemonPath(), HomeArgs(home, {"--db", std::string(host) + ":picserver_no_such_db", "--db-driver", "postgresql"}),
      dir / "out.txt");
  ::unsetenv("PICSERVER_DB_PASSWORD");
  EXPECT_EQ(code, 1) << output;
  // The colon in this message is the full-width one, so the literal must keep it when edited. The
  // server address, port and database appear as one phrase that an operator can compare with the
  // settings.
  EXPECT_NE(output.find(std::string("启动失败:cannot use the catalogue (backend postgresql, server ") + host + ":" +
                        Env("PICSERVER_TEST_PG_PORT") + ", database picserver_no_such_db): "),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("picserver_no_such_db"), std::string::npos) << output;
  // The line that announces running services must be missing: the failure has to come before they
  // are announced, not after.
  EXPECT_EQ(output.find("服务已启动"), std::string::npos) << output;
  EXPECT_EQ(output.find(Env("PICSERVER_TEST_PG_PASSWORD")), std::string::npos) << "the password is never shown";
}

// A PostgreSQL server of the test's own, made now and started only when the test says:
// the catalogue of a server that comes up after the picture server (a power cut).
class TLatePostgres {
 public:
  // The port is chosen here although the server starts later, so the daemon's settings can name it
  // while nothing listens there yet. The constructor prepares the database cluster and leaves it
  // stopped.
  explicit TLatePostgres(const std::string& bin) : FBin(bin), FPort(FreePort()) {
    // mkdtemp writes the final name over the six X characters, so the pattern must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/picserver-latepg.XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    FDir = pattern;
    // initdb reads the superuser's password from this file. FPassword already has its value,
    // because members are initialised before the constructor's body runs.
    WriteFile(FDir / "pw", FPassword + "\n");
    // initdb refuses root: the cluster belongs to postgres, as test.sh's does.
    if (::geteuid() == 0) {
      FAs = "runuser -u postgres -- ";
      // Done after the password file is written, so that the file changes hands too; postgres must
      // read it and create the data directory beside it.
      Run("chown -R postgres '" + FDir.string() + "'");
    }
    // scram-sha-256 makes the server insist on the password, so the daemon has to pass it on
    // correctly. Skipping the sync is acceptable because the cluster is thrown away after the
    // test.
    Run(FAs + "'" + FBin + "/initdb' -D '" + (FDir / "data").string() + "' -U picserver --pwfile='" +
        (FDir / "pw").string() + "' --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 --no-sync >'" +
        (FDir / "initdb.log").string() + "' 2>&1");
  }
  // The server is stopped before its directory is removed, as it would otherwise go on running
  // over deleted files. An immediate stop skips the closing checkpoint, which data about to be
  // deleted does not need. Failures are ignored, since a destructor should not throw.
  ~TLatePostgres() {
    if (FStarted)
      std::system(
          (FAs + "'" + FBin + "/pg_ctl' -D '" + (FDir / "data").string() + "' -m immediate stop >/dev/null 2>&1")
              .c_str());
    std::error_code ignored;
    fs::remove_all(FDir, ignored);
  }
  // pg_ctl waits up to 60 seconds for the server to be ready, so the database can be reached when
  // this returns. The socket goes into FDir, which the account running the server can write,
  // unlike perhaps the default socket directory.
  void Start() {
    Run(FAs + "'" + FBin + "/pg_ctl' -D '" + (FDir / "data").string() + "' -l '" + (FDir / "server.log").string() +
        "' -w -t 60 -o '-p " + std::to_string(FPort) + " -k " + FDir.string() +
        " -c listen_addresses=127.0.0.1 -c fsync=off' start >/dev/null");
    // Reached only when the start succeeded, as Run throws otherwise; the destructor then stops
    // just a server that was reported as started.
    FStarted = true;
  }
  std::uint16_t Port() const { return FPort; }
  const std::string& Password() const { return FPassword; }

 private:
  // A non-zero exit status or a shell that cannot be run becomes an exception carrying the
  // command, which ends the test with a readable cause. The callers put paths in single quotes, so
  // a path containing one would break the command.
  static void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  // The directory that holds initdb and pg_ctl.
  std::string FBin;
  std::uint16_t FPort;
  // Holds the password file, the data directory, both logs and the server's socket, so removing it
  // clears away the whole cluster.
  fs::path FDir;
  // Put in front of the PostgreSQL commands: empty for an ordinary user, the switch to postgres
  // when the test runs as root.
  std::string FAs;
  // With process 4242 this is late-4242. Being this particular, it does not turn up in the
  // daemon's output by chance, so finding it there means it was leaked.
  std::string FPassword = "late-" + std::to_string(::getpid());
  // Whether the destructor has a server to stop.
  bool FStarted = false;
};

// After a power cut the database server may come up after the picture server: the ports
// open anyway, uploads wait in the storage directory, /healthz says why it fails, and the
// bills are filed once the catalogue answers. --check and RequireCatalogueAtStart=1 still
// fail at once.
TEST(PicserverdStartup, ACatalogueThatComesUpLaterIsWaitedForWhileUploadsArrive) {
  const char* bin = Env("PICSERVER_TEST_PG_BIN");
  if (!bin) GTEST_SKIP() << "no PostgreSQL programs (test.sh names them)";
  // Declared before the daemon and so destroyed after it: the database outlives its client even
  // when an ASSERT leaves the test early.
  TLatePostgres pg(bin);
  TTempDir dir("latepg");
  const fs::path home = dir / "home";
  fs::create_directories(home);
  TIniFile ini(home / "System.ini");
  // The database postgres exists in a freshly made cluster, so nothing has to be created before
  // the daemon can connect. The user below is the superuser that initdb was told to make.
  ini.WriteString("DataBase", "File", "127.0.0.1:postgres");
  ini.WriteString("DataBase", "Driver", "postgresql");
  ini.WriteString("DataBase", "User", "picserver");
  ini.WriteString("DataBase", "Port", std::to_string(pg.Port()));
  ASSERT_TRUE(ini.Save());
  ::setenv("PICSERVER_DB_PASSWORD", pg.Password().c_str(), 1);
  // A guard object instead of a plain call at the end, because a failing ASSERT returns from the
  // middle of the test and the password must not leak into the tests that follow.
  struct TUnset {
    ~TUnset() { ::unsetenv("PICSERVER_DB_PASSWORD"); }
  } unset;

  // First the strict setting, while the database is still down: the start has to fail by itself,
  // since RunDaemon returns once the process has ended.
  WriteFile(home / "picserverd.ini", "[Server]\nRequireCatalogueAtStart=1\n");
  auto [strictCode, strictOutput] = RunDaemon(DaemonPath(), HomeArgs(home), dir / "strict.txt");
  EXPECT_EQ(strictCode, 1) << strictOutput;
  EXPECT_NE(strictOutput.find("启动失败:cannot use the catalogue (backend postgresql"), std::string::npos)
      << strictOutput;
  EXPECT_EQ(strictOutput.find("服务已启动"), std::string::npos) << strictOutput;
  // The start above gave the home its files; a check, which makes none, reads them.
  auto [checkCode, checkOutput] = RunDaemon(DaemonPath(), HomeArgs(home, {"--check"}), dir / "check.txt");
  EXPECT_EQ(checkCode, 1) << checkOutput;
  EXPECT_NE(checkOutput.find("catalogue: FAILED (backend postgresql"), std::string::npos) << checkOutput;

  // The same home and the same dead database, with this one setting turned round; what differs
  // from the strict run is therefore its effect. The short scan interval gives the scanner many
  // passes within the test.
  WriteFile(home / "picserverd.ini", "[Server]\nRequireCatalogueAtStart=0\n");
  TDaemon daemon(DaemonPath(), HomeArgs(home, {"--scan-interval-ms", "100"}), dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  // A wait of zero seconds means the notice must already be in the output when the server reports
  // ready.
  EXPECT_TRUE(daemon.WaitForLine("the services start anyway", 0s)) << daemon.Output();
  // The browse port answers although the catalogue is down; 503 lets a monitor see the fault from
  // the status alone.
  const THttpReply down = HttpGet(daemon.BrowsePort(), "/healthz");
  EXPECT_EQ(down.Status, 503) << down.Body;
  EXPECT_NE(down.Body.find(R"("catalogue":{"ok":false)"), std::string::npos) << down.Body;
  const std::string reason = HealthDetail(down.Body, "catalogue");
  EXPECT_NE(reason.find("backend postgresql, server 127.0.0.1:" + std::to_string(pg.Port())), std::string::npos)
      << down.Body;
  // The reason is raw JSON text, so a path can show itself in three ways: behind a space, behind
  // an escaped quote, or as this test's own directory. The server address may be shown, the places
  // on disk may not.
  for (const std::string& path : {std::string(" /"), std::string("\\\"/"), dir.Path().string()})
    EXPECT_EQ(reason.find(path), std::string::npos) << "no paths in the reason: " << reason;

  const std::string bytes = PictureBytes(28, 30'000);
  const TUploadReply upload = UploadFile(daemon.UploadPort(), "S01-U07\\A-K28", "43466.5.jpg", bytes);
  // The upload must be acknowledged without a catalogue, because the picture only has to reach the
  // storage directory.
  ASSERT_TRUE(upload.Result) << upload.Message << "\n" << daemon.Output();
  // The backslash in the bill's name separates two directory levels: S01-U07\A-K28 lies in
  // S01-U07/A-K28. Filing moves the picture to the same relative path below uploaded.
  const fs::path incoming = home / "ServerPhoto" / "S01-U07" / "A-K28" / "43466.5.jpg";
  const fs::path filed = home / "ServerPhoto" / "uploaded" / "S01-U07" / "A-K28" / "43466.5.jpg";
  // Several passes of the scanner go by without the catalogue: the bill stays where it is.
  std::this_thread::sleep_for(500ms);
  // At 100 ms between scans, half a second leaves room for about five passes. A pass without a
  // catalogue must neither move the file nor alter its bytes.
  EXPECT_EQ(ReadFile(incoming), bytes);
  EXPECT_FALSE(fs::exists(filed));

  pg.Start();
  // The daemon is neither restarted nor signalled; it has to notice the database by itself. The 60
  // seconds allow for the pause between its attempts.
  ASSERT_TRUE(daemon.WaitForLine("处理单子成功:S01-U07\\A-K28", 60s)) << daemon.Output();
  EXPECT_EQ(ReadFile(filed), bytes);
  const THttpReply up = HttpGet(daemon.BrowsePort(), "/healthz");
  EXPECT_EQ(up.Status, 200) << up.Body;
  // The address is made from the SHA-1 of the uploaded bytes, so a hit shows that the late
  // catalogue now knows the picture and not merely that the file was moved.
  const THttpReply picture = HttpGet(daemon.BrowsePort(), "/GetImage/hash/" + Sha1Upper(bytes));
  EXPECT_EQ(picture.Status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print the whole picture to the test
  // log.
  EXPECT_TRUE(picture.Body == bytes);
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
  EXPECT_EQ(daemon.Output().find(pg.Password()), std::string::npos) << "the password is never shown";
}

// Samples of /metrics as python3-prometheus-client's parser reads them, keyed
// "NAME{label=value,...}" with labels sorted; the label node, which every sample must
// carry with the value node, is left out of the key.
std::map<std::string, double> ParsedMetrics(std::uint16_t port, const fs::path& scratch,
                                            const std::string& node = "e2e-node") {
  // This request is itself counted by the server under route=metrics, so the act of measuring
  // moves that one counter.
  const THttpReply reply = HttpGet(port, "/metrics");
  EXPECT_EQ(reply.Status, 200) << reply.Body;
  // The reply goes through a file to the script, whose result is put beside it with .parsed added
  // to the name. Calls that reuse a scratch name overwrite both files.
  WriteFile(scratch, reply.Body);
  const fs::path parsed = scratch.string() + ".parsed";
  const std::string command = "/usr/bin/python3 " PICSERVER_TESTS_DIR "/parse_metrics.py '" + scratch.string() +
                              "' > '" + parsed.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << reply.Body;
  std::map<std::string, double> samples;
  std::istringstream in(ReadFile(parsed));
  std::string name;
  double value = 0;
  // The script's lines are read as pairs split at white space, so names must hold no blanks. The
  // loop ends at the first pair that does not parse.
  while (in >> name >> value) {
    const std::string label = "node=" + node;
    const auto at = name.find(label);
    EXPECT_NE(at, std::string::npos) << name;
    if (at != std::string::npos) {
      // One neighbouring comma goes with the label. {le=1,node=e2e-node,route=hash} loses the
      // comma behind it and becomes {le=1,route=hash}; {le=1,node=e2e-node} loses the one in front
      // and becomes {le=1}. A sample with no other label ends in {}, which is why the keys used
      // below do.
      std::size_t from = at, length = label.size();
      if (name[at + length] == ',')
        ++length;
      else if (name[at - 1] == ',')
        --from, ++length;
      name.erase(from, length);
    }
    samples[name] = value;
  }
  return samples;
}

// The counters are read before and after a known set of requests and compared by their difference,
// so whatever the start-up itself counted does not matter.
TEST(PicserverdMetrics, CountersMoveWithUploadsFilingAndGets) {
  if (std::system("/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-prometheus-client is not installed";
  TTempDir dir("metrics");
  const fs::path home = dir / "home";
  // The name must equal the default of ParsedMetrics, which reports a failure for a sample whose
  // node label is missing or different.
  WriteFile(home / "picserverd.ini", "[Server]\nNodeName=e2e-node\n");
  TDaemon daemon(DaemonPath(), HomeArgs(home, {"--scan-interval-ms", "100"}), dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  auto before = ParsedMetrics(daemon.BrowsePort(), dir / "before.txt");
  // The node's name tells the nodes of a cluster apart in /healthz and in the log file's name.
  const THttpReply health = HttpGet(daemon.BrowsePort(), "/healthz");
  EXPECT_NE(health.Body.find(R"("node":"e2e-node")"), std::string::npos) << health.Body;
  bool named = false;
  for (const auto& f : fs::directory_iterator(home / "log"))
    named = named || f.path().filename().string().starts_with("picserver-e2e-node_");
  EXPECT_TRUE(named);
  // Checked with contains because operator[] on the map would create the entry with 0 and so hide
  // a counter that is not exported.
  ASSERT_TRUE(before.contains("picserver_bills_filed_total{}")) << daemon.Output();

  const std::string bytes(30000, 'p');
  ASSERT_TRUE(UploadFile(daemon.UploadPort(), "S01-U07\\A-K123", "43466.5.jpg", bytes).Result);
  // A pass may begin while the upload is still a part, and file the bill without it; the
  // picture is catalogued once it lies in the archive.
  const fs::path filed = home / "ServerPhoto" / "uploaded" / "S01-U07" / "A-K123" / "43466.5.jpg";
  // Looks every 20 ms for at most 30 seconds. The loop does not tell why it ended, so the ASSERT
  // after it decides between filed and timed out.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !fs::exists(filed) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(filed)) << daemon.Output();
  // A bill counts as filed once the directories its renames touched are flushed, a moment
  // after its picture lies in the archive.
  const char* const billsFiled = "picserver_bills_filed_total{}";
  // Each look fetches /metrics again, an unknown number of times, so requests on route=metrics can
  // be checked only for a minimum below.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       ParsedMetrics(daemon.BrowsePort(), dir / "filing.txt")[billsFiled] == before[billsFiled] &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  // Three hits here, then one miss on the same route and one request to an unknown route. The
  // expectations below rest on these numbers: 3, 1 and 1 by status, and 3 + 1 = 4 for the hash
  // route together.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpGet(daemon.BrowsePort(), "/GetImage/hash/" + Sha1Upper(bytes)).Status, 200);
  EXPECT_EQ(HttpGet(daemon.BrowsePort(), "/GetImage/hash/0000").Status, 404);
  EXPECT_EQ(HttpGet(daemon.BrowsePort(), "/no/such/route").Status, 404);

  auto after = ParsedMetrics(daemon.BrowsePort(), dir / "after.txt");
  // A name missing from a map reads as 0, so a labelled counter that first appears with its first
  // request is counted from zero. A name missing from both maps gives 0 as well.
  auto moved = [&](const std::string& name) { return after[name] - before[name]; };
  // A lower bound, because a pass that began during the upload may have filed the bill once
  // without its picture. The picture itself is filed exactly once, as the next line demands.
  EXPECT_GE(moved(billsFiled), 1);
  EXPECT_EQ(moved("picserver_pictures_filed_total{}"), 1);
  EXPECT_EQ(moved("picserver_filing_errors_total{}"), 0);
  // The presence test has to come before moved is called with this name: moved uses operator[],
  // which inserts the entry, and count would then return 1 whatever the server exported.
  EXPECT_EQ(after.count("picserver_catalogue_locks_lost_total{}"), 1u) << "the lock-loss counter is not exported";
  EXPECT_EQ(moved("picserver_catalogue_locks_lost_total{}"), 0);
  EXPECT_GE(moved("picserver_scanner_passes_total{}"), 1);
  // 1.6e9 seconds after 1970 falls in September 2020, so a gauge left at 0 or one counting from
  // the start of the machine does not pass.
  EXPECT_GT(after["picserver_scanner_last_pass_timestamp_seconds{}"], 1.6e9);
  // At least the 30000 bytes of the picture; what the protocol sends around them may be counted
  // too.
  EXPECT_GE(moved("picserver_upload_received_bytes_total{}"), bytes.size());
  EXPECT_GE(moved("picserver_upload_accepts_completed_total{}"), 1);
  EXPECT_EQ(moved("picserver_http_requests_total{route=hash,status=200}"), 3);
  EXPECT_EQ(moved("picserver_http_requests_total{route=hash,status=404}"), 1);
  EXPECT_EQ(moved("picserver_http_requests_total{route=other,status=404}"), 1);
  EXPECT_GE(moved("picserver_http_requests_total{route=metrics,status=200}"), 1);
  // The duration is recorded without regard to the status: three replies of 200 and one of 404
  // make 4.
  EXPECT_EQ(moved("picserver_http_request_duration_seconds_count{route=hash}"), 4);
  // Histogram buckets are cumulative, so the one without an upper limit holds the full count, 4.
  // The plain value will do here because no hash request came before the first reading.
  EXPECT_EQ(after["picserver_http_request_duration_seconds_bucket{le=+Inf,route=hash}"], 4);
  // Three times 30000 is 90000 bytes of pictures; the 404 reply may add to that.
  EXPECT_GE(moved("picserver_http_response_bytes_total{route=hash}"), 3 * bytes.size());
  // The two states are added because a connection may be in use at the moment of reading; their
  // sum, the size of the pool, stays the same.
  EXPECT_EQ(
      after["picserver_catalogue_connections{state=free}"] + after["picserver_catalogue_connections{state=in_use}"], 5);
  EXPECT_EQ(after["picserver_upload_connections{}"], 0);
  EXPECT_EQ(after["picserver_build_info{version=" + std::string(PICSERVER_VERSION_TEXT) + "}"], 1);
  // Every limit of both ports has its counter; none was met here.
  for (const char* limit : {"picserver_upload_accept_failures_total{}", "picserver_upload_refused_connections_total{}",
                            "picserver_upload_send_queue_overflows_total{}", "picserver_upload_send_timeouts_total{}",
                            "picserver_upload_frame_timeouts_total{}", "picserver_upload_idle_timeouts_total{}",
                            "picserver_upload_refused_peers_total{}", "picserver_upload_too_wide_documents_total{}",
                            "picserver_upload_too_large_files_total{}", "picserver_http_refused_connections_total{}",
                            "picserver_http_accept_failures_total{}", "picserver_http_write_timeouts_total{}"}) {
    // Asked before the value is read, since operator[] would turn a missing counter into the very
    // 0 that is expected.
    ASSERT_TRUE(after.contains(limit)) << limit;
    EXPECT_EQ(after[limit], 0) << limit;
  }
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
}

// /metrics would tell an outsider how busy the server is, /healthz's details where the
// catalogue and the storage lie.
TEST(PicserverdMetrics, OnlyAllowedClientsAreAnswered) {
  TTempDir dir("allow");
  struct TCase {
    std::string Settings;  // picserverd.ini
    std::string From;
    int Status;
  };
  const std::vector<TCase> cases{
      {"", "127.0.0.1", 200},
      {"", "127.0.0.2", 403},
      {"[Server]\nMetricsAllow=127.0.0.1\n", "127.0.0.2", 403},
      {"[Server]\nMetricsAllow=10.0.0.0/8, 127.0.0.0/30\n", "127.0.0.2", 200},
      {"[Server]\nMetricsAllow=\n", "127.0.0.1", 403},
      {"[Server]\nMetricsAllow=localhost\n", "127.0.0.1", 200},  // unreadable: loopback kept, with a warning
      {"[Server]\nMetrics=0\n", "127.0.0.1", 404},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Settings + " from " + c.From);
    // A new home per case, so settings and files of one case cannot affect the next. The counter
    // has moved on when the output file is named: home0 goes with out1.txt.
    const fs::path home = dir / ("home" + std::to_string(run++));
    WriteFile(home / "picserverd.ini", c.Settings);
    TDaemon daemon(DaemonPath(), HomeArgs(home), dir / ("out" + std::to_string(run) + ".txt"));
    ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
    EXPECT_EQ(HttpGet(daemon.BrowsePort(), "/metrics", c.From).Status, c.Status);
    // An outsider is told whether the node is fine, and nothing of what it holds.
    const THttpReply health = HttpGet(daemon.BrowsePort(), "/healthz", c.From);
    // 403 on /metrics does not carry over to /healthz, which still answers a stranger, but with
    // the bare status.
    if (c.Status == 403) {
      EXPECT_EQ(health.Status, 200);
      // The whole body is compared, so a node name or a check's detail slipping into the public
      // answer fails here.
      EXPECT_EQ(health.Body, "{\"status\":\"ok\"}\n");
    } else {
      // Covers 200 for allowed clients and 404 for Metrics=0, which takes /healthz away together
      // with /metrics.
      EXPECT_EQ(health.Status, c.Status);
    }
    // The pictures stay open to everyone.
    EXPECT_EQ(HttpGet(daemon.BrowsePort(), "/GetImage/all", c.From).Status, 200);
    if (c.Settings.find("localhost") != std::string::npos) {
      EXPECT_NE(daemon.Output().find("picserverd.ini: MetricsAllow: 'localhost' is not an IP address"),
                std::string::npos)
          << daemon.Output();
    }
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
  }
}

// Root writes through permission bits, so the storage directory is made read-only the
// way a failing disk does it: a read-only bind mount over it.
class TReadOnlyMount {
 public:
  // Takes two steps because Linux ignores the read-only flag on the call that makes a bind mount;
  // it has to be applied by a remount. Failure is kept in FError instead of thrown, so a test
  // without the right to mount can skip.
  explicit TReadOnlyMount(const fs::path& dir) : FDir(dir) {
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      FError = std::strerror(errno);
      return;
    }
    // Set before the remount: if that second step fails, the writable bind mount exists all the
    // same and Release must remove it.
    FMounted = true;
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      FError = std::strerror(errno);
  }
  ~TReadOnlyMount() { Release(); }
  void Release() {
    // The detaching form takes the mount out of the tree at once, even while a running server has
    // files open below it; a plain unmount would fail as busy.
    if (FMounted) ::umount2(FDir.c_str(), MNT_DETACH);
    // Makes a second call harmless, so Release may be called early and again by the destructor.
    FMounted = false;
  }
  // Empty when both mount steps succeeded; callers must look at it before relying on the directory
  // being read-only.
  const std::string& Error() const { return FError; }

 private:
  fs::path FDir;
  bool FMounted = false;
  std::string FError;
};

// The account that will run the service is what counts: a check run as root says when
// that account cannot write the home or the storage, and a server whose storage it
// cannot write refuses to start, with the reason, rather than failing upload by upload.
TEST(PicserverdCheck, AStorageTheServiceCannotWriteFailsTheCheckAndTheStart) {
  TTempDir dir("rights");
  const fs::path home = dir / "home";
  {
    // The storage directory has to exist before something can be mounted over it, and this start
    // creates it.
    TDaemon first(DaemonPath(), HomeArgs(home), dir / "first.txt");
    ASSERT_TRUE(first.WaitReady()) << first.Output();
    EXPECT_EQ(first.Stop(), 0) << first.Output();
  }
  if (::geteuid() == 0) {
    // Made by root, 0750: another account may not write it.
    fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The check runs as root, for whom the home is writable, yet has to judge by the rights of
    // nobody. With mode 0750 an account that is neither owner nor in the group gets nothing.
    auto [code, output] = RunDaemon(DaemonPath(), {"--check", "--home", home.string(), "--service-account", "nobody"},
                                    dir / "nobody.txt");
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("account: FAILED (nobody cannot write: " + home.string() + ": Permission denied"),
              std::string::npos)
        << output;
  }
  // Declared after dir, so it is unmounted before dir's destructor runs, also when the test
  // returns early.
  TReadOnlyMount readOnly(home / "ServerPhoto");
  if (!readOnly.Error().empty()) GTEST_SKIP() << "cannot mount read-only (needs root): " << readOnly.Error();
  auto [code, output] = RunDaemon(DaemonPath(), {"--check", "--home", home.string()}, dir / "check.txt");
  EXPECT_EQ(code, 1) << output;
  EXPECT_NE(output.find("storage: FAILED (" + (home / "ServerPhoto").string() + "/: "), std::string::npos) << output;
  // The system's own error text is passed on. It differs from the Permission denied of the account
  // check, so an operator can tell a read-only disk from wrong rights.
  EXPECT_NE(output.find((home / "ServerPhoto").string() + ": Read-only file system"), std::string::npos) << output;
  // The same fault met by a real start: it must end with code 1 rather than come up and then turn
  // uploads away.
  auto [startCode, start] = RunDaemon(DaemonPath(), HomeArgs(home), dir / "start.txt");
  EXPECT_EQ(startCode, 1) << start;
  EXPECT_NE(start.find("启动失败:the storage directory " + (home / "ServerPhoto").string() + "/ is not writable by "),
            std::string::npos)
      << start;
  EXPECT_NE(start.find(": Read-only file system"), std::string::npos) << start;
  EXPECT_EQ(start.find("服务已启动"), std::string::npos) << start;
}

// One server keeps running while its storage turns read-only and back, so the state must be found
// out anew and not remembered from the start.
TEST(PicserverdHealth, StorageMadeReadOnlyTurnsTheCheck503AndBack) {
  TTempDir dir("health");
  const fs::path home = dir / "home";
  TDaemon daemon(DaemonPath(), HomeArgs(home), dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  THttpReply healthy = HttpGet(daemon.BrowsePort(), "/healthz");
  EXPECT_EQ(healthy.Status, 200) << healthy.Body;
  EXPECT_NE(healthy.Body.find(R"("status":"ok")"), std::string::npos) << healthy.Body;
  EXPECT_NE(healthy.Body.find(R"("catalogue":{"ok":true,"detail":"backend sqlite)"), std::string::npos) << healthy.Body;
  EXPECT_NE(healthy.Body.find(R"("scanner":{"ok":true)"), std::string::npos) << healthy.Body;
  // Where the catalogue's file lies is no business of a monitor's.
  EXPECT_EQ(HealthDetail(healthy.Body, "catalogue"),
            "backend sqlite, server RADEVEZEVOLocal.db, database RADEVEZEVOLocal")
      << healthy.Body;
  {
    // The mount lives as long as this block; its end restores the storage for the last request.
    TReadOnlyMount readOnly(home / "ServerPhoto");
    if (!readOnly.Error().empty()) GTEST_SKIP() << "cannot mount read-only (needs root): " << readOnly.Error();
    THttpReply failing = HttpGet(daemon.BrowsePort(), "/healthz");
    EXPECT_EQ(failing.Status, 503) << failing.Body;
    EXPECT_NE(failing.Body.find(R"("status":"failing")"), std::string::npos) << failing.Body;
    EXPECT_NE(failing.Body.find(R"("storage":{"ok":false,"detail":")" + (home / "ServerPhoto").string() +
                                "/: Read-only file system\"}"),
              std::string::npos)
        << failing.Body;
    // The catalogue's file lies in the home, outside ServerPhoto, so it is untouched by the mount
    // and just the storage check may fail.
    EXPECT_NE(failing.Body.find(R"("catalogue":{"ok":true)"), std::string::npos) << failing.Body;
  }
  // Back to 200 without a restart, once the mount is gone.
  EXPECT_EQ(HttpGet(daemon.BrowsePort(), "/healthz").Status, 200);
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
}

}  // namespace
}  // namespace picserver::e2e
