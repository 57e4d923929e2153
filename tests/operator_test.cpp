// End-to-end: what an operator meets running picserverd as a service: the home lock,
// the command line, --check and a start-up against a catalogue that cannot serve.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "common/ini_file.h"
#include "daemon_process.h"

namespace picserver::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> HomeArgs(const fs::path& home, std::initializer_list<std::string> more = {}) {
  std::vector<std::string> args{"--home", home.string(), "--upload-port", "0", "--browse-port", "0"};
  args.insert(args.end(), more);
  return args;
}

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

TEST(PicserverdHomeLock, ServersConflictOnlyOnTheSameHome) {
  TTempDir dir("homelock");
  TDaemon first(DaemonPath(), HomeArgs(dir / "one"), dir / "one.txt");
  TDaemon second(DaemonPath(), HomeArgs(dir / "two"), dir / "two.txt");
  ASSERT_TRUE(first.WaitReady()) << first.Output();
  ASSERT_TRUE(second.WaitReady()) << second.Output();

  // With and without the old "-d", before or after the other options.
  int run = 0;
  for (auto extra : std::vector<std::vector<std::string>>{{}, {"-d"}, {"--clean-at-start", "-d"}}) {
    std::vector<std::string> args = extra;
    for (const auto& a : HomeArgs(dir / "one")) args.push_back(a);
    auto [code, output] = RunDaemon(DaemonPath(), args, dir / ("refused" + std::to_string(run++) + ".txt"));
    EXPECT_EQ(code, 1) << output;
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

  EXPECT_EQ(first.Stop(), 0) << first.Output();
  EXPECT_EQ(second.Stop(), 0) << second.Output();
  // Released with its holder: the home takes a new server at once.
  TDaemon again(DaemonPath(), HomeArgs(dir / "one"), dir / "again.txt");
  ASSERT_TRUE(again.WaitReady()) << again.Output();
  EXPECT_EQ(again.Stop(), 0) << again.Output();
}

TEST(PicserverdHomeLock, LockFileOfAKilledServerBlocksNobody) {
  TTempDir dir("stalelock");
  const fs::path home = dir / "home";
  {
    TDaemon killed(DaemonPath(), HomeArgs(home), dir / "killed.txt");
    ASSERT_TRUE(killed.WaitReady()) << killed.Output();
    ::kill(killed.Pid(), SIGKILL);
    EXPECT_EQ(killed.WaitExit(), -SIGKILL);
  }
  ASSERT_TRUE(fs::exists(home / "picserverd.lock"));
  TDaemon next(DaemonPath(), HomeArgs(home), dir / "next.txt");
  ASSERT_TRUE(next.WaitReady()) << next.Output();
  EXPECT_EQ(ReadFile(home / "picserverd.lock"), std::to_string(next.Pid()) + "\n");
  EXPECT_EQ(next.Stop(), 0) << next.Output();
}

TEST(PicserverdCheck, ReportsCatalogueAndStorageAndExitsByTheirState) {
  TTempDir dir("check");
  const fs::path home = dir / "home";
  {
    auto [code, output] = RunDaemon(DaemonPath(), {"--check", "--home", home.string()}, dir / "good.txt");
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("catalogue: ok (backend sqlite, server " + (home / "RADEVEZEVOLocal.db").string()),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("storage: ok (" + (home / "ServerPhoto").string() + "/, writable)"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("图片上传服务已启动"), std::string::npos) << "a check starts no service\n" << output;
  }
  {
    // Runs beside a server of the same home.
    TDaemon server(DaemonPath(), HomeArgs(home), dir / "server.txt");
    ASSERT_TRUE(server.WaitReady()) << server.Output();
    auto [code, output] = RunDaemon(DaemonPath(), {"--check", "--home", home.string()}, dir / "beside.txt");
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(server.Stop(), 0) << server.Output();
  }
  {
    // Nothing listens on the port: the catalogue fails, named in full.
    const std::string port = std::to_string(FreePort());
    TIniFile ini(home / "System.ini");
    ini.WriteString("DataBase", "Port", port);
    ASSERT_TRUE(ini.Save());
    auto [code, output] = RunDaemon(DaemonPath(),
                                    {"--check", "--home", home.string(), "--db", "127.0.0.1:nothere", "--db-driver",
                                     "postgresql", "--storage", (dir / "missing").string()},
                                    dir / "bad.txt");
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("catalogue: FAILED (backend postgresql, server 127.0.0.1:" + port + ", database nothere: "),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("storage: FAILED (" + (dir / "missing").string() + "/: "), std::string::npos) << output;
    EXPECT_EQ(TIniFile(home / "System.ini").ReadString("DataBase", "Driver", ""), "postgresql");
  }
  auto [code, output] = RunDaemon(DaemonPath(), {"--check", "--home", home.string(), "--db-driver", "oracle"},
                                  dir / "driver.txt");
  EXPECT_NE(code, 0) << output;
  EXPECT_NE(output.find("--db-driver"), std::string::npos) << output;
}

// The catalogue is the server's memory: without it uploads would be filed nowhere, so
// the start fails instead of serving.
TEST(PicserverdStartup, MissingPostgreSqlDatabaseEndsTheStartWithItsName) {
  const char* host = Env("PICSERVER_TEST_PG_HOST");
  if (!host) GTEST_SKIP() << "no test PostgreSQL server (test.sh starts one)";
  TTempDir dir("nodb");
  const fs::path home = dir / "home";
  fs::create_directories(home);
  TIniFile ini(home / "System.ini");
  ini.WriteString("DataBase", "User", Env("PICSERVER_TEST_PG_USER"));
  ini.WriteString("DataBase", "Port", Env("PICSERVER_TEST_PG_PORT"));
  ASSERT_TRUE(ini.Save());
  ::setenv("PICSERVER_DB_PASSWORD", Env("PICSERVER_TEST_PG_PASSWORD"), 1);
  auto [code, output] = RunDaemon(
      DaemonPath(), HomeArgs(home, {"--db", std::string(host) + ":picserver_no_such_db", "--db-driver", "postgresql"}),
      dir / "out.txt");
  ::unsetenv("PICSERVER_DB_PASSWORD");
  EXPECT_EQ(code, 1) << output;
  EXPECT_NE(output.find(std::string("启动失败:cannot use the catalogue (backend postgresql, server ") + host + ":" +
                        Env("PICSERVER_TEST_PG_PORT") + ", database picserver_no_such_db): "),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("picserver_no_such_db"), std::string::npos) << output;
  EXPECT_EQ(output.find("服务已启动"), std::string::npos) << output;
  EXPECT_EQ(output.find(Env("PICSERVER_TEST_PG_PASSWORD")), std::string::npos) << "the password is never shown";
}

}  // namespace
}  // namespace picserver::e2e
