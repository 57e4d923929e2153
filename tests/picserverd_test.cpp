// End-to-end: the real picserverd in temp homes on free loopback ports. Every server
// here starts with "-d" or from its own copy of the executable, since other tests run
// picserverd at the same time.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "common/ini_file.h"
#include "daemon_process.h"

namespace picserver::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the server executable as a child process and judges it from outside, by its printed lines,
// the files in its home, its HTTP replies and its exit code. Args builds a command line with port
// 0 for both services, and the chosen ports are read back from the TDaemon after WaitReady. The
// printed lines also serve as the clock: WaitForLine returns a position, and a later search can
// start there to tell new lines from old ones. Stop is expected to return 0, so an orderly
// shutdown is checked along the way.
constexpr std::string_view kQuestion = "已存在一个运行中的 图片服务器 实例,需要重启该实例吗?";

// Options in first go before the home and the ports, those in more behind them. An empty first
// list starts the server without "-d".
std::vector<std::string> Args(std::initializer_list<std::string> first, const fs::path& home,
                              std::initializer_list<std::string> more = {}) {
  std::vector<std::string> args(first);
  args.insert(args.end(), {"--home", home.string(), "--upload-port", "0", "--browse-port", "0"});
  args.insert(args.end(), more);
  return args;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string Picture(int seed, std::size_t size = 20000) { return PictureBytes(seed, size); }

// Counts the bill directories two levels down that are still waiting to be filed. The archive
// "uploaded" lies beside the shops and is left out.
int CountBills(const fs::path& storage) {
  int count = 0;
  std::error_code ec;
  // With the error code, a storage directory that does not exist gives an empty range and so a
  // count of 0 instead of an exception.
  for (const auto& shop : fs::directory_iterator(storage, ec)) {
    if (!shop.is_directory() || shop.path().filename() == "uploaded") continue;
    for (const auto& bill : fs::directory_iterator(shop.path()))
      if (bill.is_directory()) ++count;
  }
  return count;
}

TEST(Picserverd, FreshProgramDirectoryIsItsHomeWithoutAPrompt) {
  TTempDir dir("fresh");
  // The copy has a directory of its own, which becomes the home because no --home is given.
  // Running the built executable in place would mix in files of other runs.
  const fs::path program = CopyDaemonTo(dir / "bin");
  const fs::path home = program.parent_path();
  TDaemon daemon(program, {"--upload-port", "0", "--browse-port", "0"}, dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();

  EXPECT_EQ(TIniFile(home / "System.ini").ReadString("DataBase", "File", ""), "127.0.0.1:RADEVEZEVOLocal");
  EXPECT_TRUE(fs::exists(home / "firstrun"));
  EXPECT_TRUE(fs::exists(home / "ServerPhoto" / "server_photo"));
  EXPECT_TRUE(daemon.WaitForLine("存储目录:" + (home / "ServerPhoto").string() + "/", 10s)) << daemon.Output();
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();

  // Every line went to log/ as well, in the system's line form.
  ASSERT_TRUE(fs::is_directory(home / "log"));
  std::string logged;
  // The names of the log files are not known here, so the contents of all of them are joined. This
  // happens after Stop, when the server has ended its writing.
  for (const auto& f : fs::directory_iterator(home / "log")) logged += ReadFile(f.path());
  EXPECT_NE(logged.find("[message]:存储目录:"), std::string::npos) << logged;
  EXPECT_FALSE(fs::exists(home / "Server.ini")) << "picserverd never writes Server.ini";
}

TEST(Picserverd, FreshHomeGetsTheProgramFilesAndTheGivenDatabase) {
  TTempDir dir("home");
  // Neither of the two levels exists yet, so the server has to create the parent directory as
  // well.
  const fs::path home = dir / "home" / "nested";
  TDaemon daemon(DaemonPath(), Args({"-d"}, home, {"--db", "127.0.0.1:E2eCatalogue"}), dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  for (const char* name : {"unDataBase.Connection", "picsql.txt", "picsql.sqlite.txt", "firstrun"})
    EXPECT_TRUE(fs::exists(home / name)) << name;
  EXPECT_EQ(TIniFile(home / "System.ini").ReadString("DataBase", "File", ""), "127.0.0.1:E2eCatalogue");
  EXPECT_TRUE(fs::exists(home / "E2eCatalogue.db"));
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
  EXPECT_FALSE(fs::exists(home / "Server.ini"));
}

// A home carried over from the Windows program: its System.ini names server and database
// only (SQL Server was all that program knew), beside its other files.
void MakeWindowsHome(const fs::path& home) {
  fs::create_directories(home);
  WriteFile(home / "System.ini",
            "[DataBase]\r\nFile=127.0.0.1:RADEVEZEVOLocal\r\n[Table]\r\nPhotoListTableName=LC_PHOTOLIST\r\n"
            "PhotoUserTableName=LC_USER\r\n");
  WriteFile(home / "Server.ini", "[cbAutoRestart]\r\nChecked=False\r\n[seExpireDays]\r\nValue=180\r\n");
  WriteFile(home / "firstrun", "");
}

TEST(Picserverd, AWindowsHomeWithoutDriverNeverOpensANewCatalogue) {
  TTempDir dir("windows-home");
  const fs::path home = dir / "home";
  MakeWindowsHome(home);
  auto [code, output] = RunDaemon(DaemonPath(), Args({}, home), dir / "out.txt");
  EXPECT_EQ(code, 1) << output;
  for (const char* says :
       {"启动失败:System.ini [DataBase] has no Driver", "Driver=mssql", "OdbcDriver=", "Driver=sqlite"})
    EXPECT_NE(output.find(says), std::string::npos) << says << "\n" << output;
  EXPECT_EQ(output.find("服务已启动"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(home / "RADEVEZEVOLocal.db")) << "no new, empty catalogue";
  EXPECT_FALSE(TIniFile(home / "System.ini").Find("DataBase", "Driver")) << "the operator decides";

  auto [checkCode, checkOutput] = RunDaemon(DaemonPath(), Args({}, home, {"--check"}), dir / "check.txt");
  EXPECT_EQ(checkCode, 1) << checkOutput;
  EXPECT_NE(checkOutput.find("catalogue: FAILED (settings not read: System.ini [DataBase] has no Driver"),
            std::string::npos)
      << checkOutput;

  // With the SQL Server ODBC driver installed (here the name of one that test.sh
  // registers), the file means what it meant on Windows.
  const char* odbc = std::getenv("PICSERVER_TEST_ODBC_DRIVER");
  if (!odbc || !*odbc) return;
  TIniFile ini(home / "System.ini");
  ini.WriteString("DataBase", "OdbcDriver", odbc);
  ASSERT_TRUE(ini.Save());
  auto [mssqlCode, mssqlOutput] = RunDaemon(DaemonPath(), Args({}, home, {"--check"}), dir / "mssql.txt");
  EXPECT_EQ(mssqlCode, 1) << mssqlOutput;
  EXPECT_NE(mssqlOutput.find("catalogue: FAILED (backend mssql, server 127.0.0.1, database RADEVEZEVOLocal"),
            std::string::npos)
      << mssqlOutput;
  EXPECT_FALSE(fs::exists(home / "RADEVEZEVOLocal.db"));
}

TEST(Picserverd, AnOlderHomeOfThisProgramWithoutDriverKeepsItsSqliteCatalogue) {
  TTempDir dir("older-home");
  const fs::path home = dir / "home";
  const std::string bytes = Picture(3);
  {
    TDaemon daemon(DaemonPath(), Args({}, home, {"--scan-interval-ms", "100"}), dir / "first.txt");
    ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
    EXPECT_EQ(TIniFile(home / "System.ini").ReadString("DataBase", "Driver", ""), "sqlite") << "a new home says so";
    ASSERT_TRUE(UploadFile(daemon.UploadPort(), "S01-U07\\A-K3", "43466.5.jpg", bytes).Result) << daemon.Output();
    // A pass that met the bill before its picture arrived files the bill empty first (and
    // logs its success line too): wait until the picture is served.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (HttpGet(daemon.BrowsePort(), "/GetImage/hash/" + Sha1Upper(bytes)).Status != 200 &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(HttpGet(daemon.BrowsePort(), "/GetImage/hash/" + Sha1Upper(bytes)).Status, 200) << daemon.Output();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
  }
  // As this program's older versions left a home: no Driver, the default then.
  TIniFile ini(home / "System.ini");
  ini.EraseKey("DataBase", "Driver");
  ASSERT_TRUE(ini.Save());
  TDaemon again(DaemonPath(), Args({}, home), dir / "again.txt");
  ASSERT_TRUE(again.WaitReady()) << again.Output();
  EXPECT_TRUE(again.WaitForLine("read as Driver=sqlite", 0s)) << again.Output();
  const THttpReply picture = HttpGet(again.BrowsePort(), "/GetImage/hash/" + Sha1Upper(bytes));
  EXPECT_EQ(picture.Status, 200);
  EXPECT_TRUE(picture.Body == bytes);
  EXPECT_EQ(again.Stop(), 0) << again.Output();
}

// The machine-wide rule is the desktop program's: servers of other homes run beside
// each other, even from one executable (the home lock has its own tests).
TEST(Picserverd, ServersOfOtherHomesRunFromOneExecutable) {
  TTempDir dir("instance");
  const fs::path program = CopyDaemonTo(dir / "bin");
  // Started without "-d", so that the question about a running instance could appear if the server
  // saw one.
  TDaemon first(program, Args({}, dir / "one"), dir / "one.txt");
  ASSERT_TRUE(first.WaitReady()) << first.Output();
  TDaemon second(program, Args({}, dir / "two"), dir / "two.txt");
  ASSERT_TRUE(second.WaitReady()) << second.Output();
  EXPECT_NE(second.UploadPort(), first.UploadPort());
  // The second server started while the first was running, so its output is the place where the
  // question would stand.
  EXPECT_EQ(second.Output().find(kQuestion), std::string::npos) << second.Output();
  EXPECT_EQ(second.Stop(), 0) << second.Output();
  EXPECT_EQ(first.Stop(), 0) << first.Output();
}

TEST(Picserverd, UploadScanAndBrowseThroughOneServer) {
  TTempDir dir("road");
  const fs::path home = dir / "home";
  TDaemon daemon(DaemonPath(), Args({"-d"}, home, {"--scan-interval-ms", "100"}), dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();

  const std::string bytes = Picture(1);
  const TUploadReply reply = UploadFile(daemon.UploadPort(), "S01-U07\\A-K123", "43466.5.jpg", bytes);
  ASSERT_TRUE(reply.Result) << reply.Message << "\n" << daemon.Output();

  const fs::path filed = home / "ServerPhoto" / "uploaded" / "S01-U07" / "A-K123" / "43466.5.jpg";
  // A pass that met the bill's directory before the upload's part was made files the
  // empty bill first ("处理单子成功:" too); the picture comes with a later pass.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (ReadFile(filed) != bytes && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(ReadFile(filed), bytes) << daemon.Output();

  const THttpReply byHash = HttpGet(daemon.BrowsePort(), "/GetImage/hash/" + Sha1Upper(bytes));
  EXPECT_EQ(byHash.Status, 200);
  EXPECT_TRUE(byHash.Body == bytes) << "picture bytes differ, " << byHash.Body.size() << " bytes";
  // Existing clients compare the type exactly.
  EXPECT_EQ(byHash.ContentType, "image/jpg");
  EXPECT_EQ(HttpGet(daemon.BrowsePort(), "/GetImage/fullname/43466.5.jpg").ContentType, "image/jpg");
  const THttpReply rows = HttpGet(daemon.BrowsePort(), "/GetImage/key/K123/A");
  EXPECT_EQ(rows.Status, 200);
  EXPECT_EQ(rows.ContentType, "application/json");
  // Operators grep the filing lines for the bill as the Windows program wrote it.
  // The line reaches the log once the bill's directories are flushed, a moment after the
  // picture lies in the archive.
  EXPECT_TRUE(daemon.WaitForLine("处理单子成功:S01-U07\\A-K123", 30s)) << daemon.Output();
  EXPECT_NE(rows.Body.find(Sha1Upper(bytes)), std::string::npos) << rows.Body;
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
}

TEST(Picserverd, SigtermDuringAScanPassFinishesThePass) {
  TTempDir dir("sigterm");
  const fs::path home = dir / "home";
  const fs::path storage = dir / "storage";
  // 150 bills of three pictures are 450 files of 50,000 bytes, spread over five shop directories.
  // The pass must be long enough to be still running when the stop arrives.
  constexpr int kBills = 150;
  for (int b = 0; b < kBills; ++b)
    for (int p = 0; p < 3; ++p)
      WriteFile(storage / ("S" + std::to_string(b % 5) + "-U1") / ("A-K" + std::to_string(b)) /
                    ("4346" + std::to_string(p) + ".5.jpg"),
                Picture(b * 3 + p, 50000));
  // The pictures are written before the start, so the first pass finds all of them waiting.
  TDaemon daemon(DaemonPath(), Args({"-d"}, home, {"--storage", storage.string(), "--scan-interval-ms", "50"}),
                 dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  // The first filed bill shows that the pass is under way; stopping earlier could end the server
  // before it began.
  auto first = daemon.WaitForLine("处理单子成功:", 60s);
  ASSERT_TRUE(first) << daemon.Output();
  EXPECT_EQ(daemon.Stop(120s), 0) << daemon.Output();

  EXPECT_EQ(CountBills(storage), 0) << "the pass in progress was finished before the exit";
  const auto lines = daemon.Lines();
  // The server has ended and its output is complete, so a wait of 0 s is a plain search.
  auto stopAt = daemon.WaitForLine("收到停止请求", 0s);
  ASSERT_TRUE(stopAt) << daemon.Output();
  // Searching from the stop request on proves the overlap. Without this, the count of 0 above
  // would also hold if the pass had ended before the stop.
  EXPECT_TRUE(daemon.WaitForLine("处理单子成功:", 0s, *stopAt)) << "the stop arrived while the pass ran";
  EXPECT_TRUE(HasLine(lines, "服务已停止")) << daemon.Output();
  EXPECT_FALSE(HasLine(lines, "ERROR")) << daemon.Output();
}

TEST(Picserverd, CleanAtStartRemovesExpiredPictures) {
  TTempDir dir("clean");
  const fs::path home = dir / "home";
  const std::string oldBytes = Picture(7), newBytes = Picture(8);
  // 40000.5 is a day in 2009; the other stamp is far in the future.
  WriteFile(home / "ServerPhoto" / "S01-U07" / "A-K1" / "40000.5.jpg", oldBytes);
  WriteFile(home / "ServerPhoto" / "S01-U07" / "A-K1" / "80000.5.jpg", newBytes);
  {
    TDaemon filing(DaemonPath(), Args({"-d"}, home, {"--scan-interval-ms", "50"}), dir / "filing.txt");
    ASSERT_TRUE(filing.WaitForLine("处理单子成功:", 60s)) << filing.Output();
    EXPECT_EQ(filing.Stop(), 0) << filing.Output();
  }
  const fs::path archive = home / "ServerPhoto" / "uploaded" / "S01-U07" / "A-K1";
  ASSERT_TRUE(fs::exists(archive / "40000.5.jpg"));

  TDaemon cleaning(DaemonPath(), Args({"-d"}, home, {"--clean-at-start", "--expire-days", "30"}), dir / "cleaning.txt");
  ASSERT_TRUE(cleaning.WaitReady()) << cleaning.Output();
  auto end = cleaning.WaitForLine("----过期文件处理结束-----", 60s);
  ASSERT_TRUE(end) << cleaning.Output();
  const auto lines = cleaning.Lines();
  EXPECT_TRUE(HasLine(lines, "----开始处理过期文件-----"));
  EXPECT_TRUE(HasLine(lines, "1条数据待清理")) << cleaning.Output();
  EXPECT_TRUE(HasLine(lines, "删除文件成功,删除记录:")) << cleaning.Output();
  EXPECT_FALSE(fs::exists(archive / "40000.5.jpg"));
  EXPECT_TRUE(fs::exists(archive / "80000.5.jpg"));
  EXPECT_EQ(HttpGet(cleaning.BrowsePort(), "/GetImage/hash/" + Sha1Upper(oldBytes)).Status, 404);
  EXPECT_EQ(HttpGet(cleaning.BrowsePort(), "/GetImage/hash/" + Sha1Upper(newBytes)).Status, 200);
  EXPECT_EQ(cleaning.Stop(), 0) << cleaning.Output();
}

TEST(Picserverd, NoCleanerRunWithoutTheOption) {
  TTempDir dir("noclean");
  TDaemon daemon(DaemonPath(), Args({"-d"}, dir / "home"), dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
  // Looked for after Stop, when no further line can come, because a missing line proves nothing
  // while the server runs.
  EXPECT_FALSE(HasLine(daemon.Lines(), "----开始处理过期文件-----")) << daemon.Output();
}

TEST(Picserverd, StartFailureEndsWithAnErrorAndFreesEverything) {
  TTempDir dir("busy");
  TDaemon first(DaemonPath(), Args({"-d"}, dir / "one"), dir / "one.txt");
  ASSERT_TRUE(first.WaitReady()) << first.Output();
  // The second server has a home of its own and a free browse port, which leaves the occupied
  // upload port as the reason for its failure.
  auto [code, output] = RunDaemon(DaemonPath(),
                                  {"-d", "--home", (dir / "two").string(), "--upload-port",
                                   std::to_string(first.UploadPort()), "--browse-port", "0"},
                                  dir / "two.txt");
  EXPECT_EQ(code, 1) << output;
  EXPECT_NE(output.find("启动失败:"), std::string::npos) << output;
  // The first server must be untouched by the failed start and still end normally.
  EXPECT_EQ(first.Stop(), 0) << first.Output();
}

TEST(Picserverd, MissingSchemaScriptEndsTheServerWithAnError) {
  TTempDir dir("noscript");
  const fs::path program = CopyDaemonTo(dir / "bin");
  // Removes the scripts from the copied program directory. The home is new, so the server cannot
  // find them there either.
  for (const auto& entry : fs::directory_iterator(program.parent_path()))
    if (entry.path().filename().string().starts_with("picsql")) fs::remove(entry.path());
  auto [code, output] = RunDaemon(program, Args({"-d"}, dir / "home"), dir / "out.txt");
  EXPECT_EQ(code, 1) << output;
  EXPECT_NE(output.find("脚本文件picsql.sqlite.txt不存在"), std::string::npos) << output;
}

// The daily restart, for real: the saved settings plan it for the coming minute; the
// process re-executes itself in place with "-d" and binds the same ports again.
TEST(Picserverd, DailyRestartReExecutesOnTheSamePorts) {
  TTempDir dir("restart");
  const fs::path home = dir / "home";
  std::time_t now = std::time(nullptr) + 60;
  std::tm next{};
  localtime_r(&now, &next);
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d", next.tm_hour, next.tm_min);
  WriteFile(home / "Server.ini",
            std::string("[cbAutoRestart]\nChecked=True\n[teAutoRestart]\nEditValue=") + time + "\n");
  const std::string uploadPort = std::to_string(FreePort()), browsePort = std::to_string(FreePort());
  // A relative home must name the same directory after the re-execution.
  TDaemon daemon(DaemonPath(), {"-d", "--home", "home", "--upload-port", uploadPort, "--browse-port", browsePort},
                 dir / "out.txt", dir.Path());
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  auto restarted = daemon.WaitForLine("重启程序:", 100s);
  ASSERT_TRUE(restarted) << daemon.Output();
  auto again = daemon.WaitForLine("图片上传服务已启动,端口:" + uploadPort, 60s, *restarted);
  ASSERT_TRUE(again) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForLine("图片浏览服务已启动,端口:" + browsePort, 5s, *restarted)) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForLine("下次重启时间为:", 5s, *restarted)) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForLine("存储目录:" + (home / "ServerPhoto").string() + "/", 5s, *restarted))
      << daemon.Output();
  EXPECT_FALSE(fs::exists(home / "home"));
  EXPECT_FALSE(daemon.WaitExit(0s)) << "the same process runs on";
  // The new image holds the home lock it was handed.
  auto [refused, output] = RunDaemon(DaemonPath(), {"--home", home.string()}, dir / "refused.txt");
  EXPECT_EQ(refused, 1) << output;
  EXPECT_NE(output.find("in use by process " + std::to_string(daemon.Pid())), std::string::npos) << output;
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
  EXPECT_EQ(TIniFile(home / "Server.ini").ReadString("teAutoRestart", "EditValue", ""), time);
}

}  // namespace
}  // namespace picserver::e2e
