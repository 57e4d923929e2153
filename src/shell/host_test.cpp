/*
 * Drives TServerHost through its public calls and checks what it leaves behind: planned restart
 * times, saved settings, open or free ports, log lines and files. A test usually writes Server.ini
 * into the fixture's FHome first, because the host reads its settings while it is being
 * constructed. Time comes from FNow, which tests move by hand, and a restart is recorded in the
 * FReExecuted fields instead of replacing the process. Services are started on port "0", so the
 * system picks a free port and the test reads the real number back from the host.
 */
#include "shell/host.h"

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "catalogue/db_pool.h"
#include "common/ini_file.h"
#include "common/logger.h"
#include "common/ole_date.h"
#include "common/paths.h"
#include "common/storage_dir.h"
#include "platform/process.h"
#include "shell/startup.h"
#include "shell/testing/host_test_support.h"
#ifndef _WIN32
#include "upload/testing/test_idle_connections.h"
#endif
#include "upload/upload_server.h"

namespace picserver {
namespace {
namespace fs = std::filesystem;
using testing::At;
using testing::Contains;
using testing::MakeTempDir;
using testing::ResourceDir;

// Tries to bind the port on the loopback address; the acceptor closes on return, so the probe
// itself does not keep the port. A failed open needs no check of its own, because binding an
// acceptor that is not open sets ec as well.
bool PortIsFree(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

class HostTest : public testing::THostTest {
 protected:
  // This path comes back as the re-executed program and in the Exec line of the autostart entry,
  // so those expectations change with it.
  THostOptions Options() { return HostOptions("/opt/picserver/bin/picserverd"); }

  // The temporary stream closes at the end of the statement, so the text is on disk before a host
  // is constructed. An earlier Server.ini is replaced.
  void WriteServerIni(const std::string& text) { std::ofstream(FHome / "Server.ini", std::ios::binary) << text; }
};

TEST(RestartTime, PlannedTimeAndLogLine) {
  // A time already past today moves to tomorrow, across the year's end if need be: 23:59 on 31
  // December with 23:30 planned gives 1 January 2027. A restart at midnight is logged as the date
  // alone, without 00:00:00.
  struct Case {
    double Now;
    TTimeOfDay Time;
    double Expected;
    std::string Line;
  } cases[] = {
      {At(2026, 12, 20, 14, 0), {3, 0, 0}, At(2026, 12, 21, 3, 0), "下次重启时间为:2026-12-21 03:00:00"},
      {At(2026, 12, 20, 2, 0), {3, 0, 0}, At(2026, 12, 20, 3, 0), "下次重启时间为:2026-12-20 03:00:00"},
      {At(2026, 12, 20, 14, 0), {0, 0, 0}, At(2026, 12, 21, 0, 0), "下次重启时间为:2026-12-21"},
      {At(2026, 12, 31, 23, 59), {23, 30, 0}, At(2027, 1, 1, 23, 30), "下次重启时间为:2027-01-01 23:30:00"},
      // Not later than the planned moment: still today.
      {At(2026, 12, 20, 3, 0), {3, 0, 0}, At(2026, 12, 20, 3, 0), "下次重启时间为:2026-12-20 03:00:00"},
  };
  for (const auto& c : cases) {
    const double next = ComputeNextRestartTime(c.Now, c.Time);
    // Decoded calendar fields are compared instead of raw doubles, since a day fraction such as
    // 23:30 has no exact binary form.
    EXPECT_EQ(DecodeOleDate(next), DecodeOleDate(c.Expected)) << c.Line;
    EXPECT_EQ(FormatRestartTimeLine(next), c.Line);
  }
}

TEST_F(HostTest, RestoredRestartTimeIsComputedAndLogged) {
  WriteServerIni("[cbAutoRestart]\nChecked=True\n[teAutoRestart]\nEditValue=03:00\n");
  // The capture has to exist before the host, as the line is logged during construction.
  TLogCapture log;
  TServerHost host(Options());
  // A time written without seconds is accepted. The result is the 21st because the fixture's clock
  // starts later than 03:00 on the 20th.
  EXPECT_EQ(DecodeOleDate(host.NextRestartTime()), DecodeOleDate(At(2026, 12, 21, 3, 0)));
  EXPECT_TRUE(Contains(log.Texts(), "下次重启时间为:2026-12-21 03:00:00"));
}

TEST_F(HostTest, RestartTimeFollowsTheTimeFieldOnlyWhileTicked) {
  TServerHost host(Options());
  host.SetRestartTime({3, 0, 0});
  EXPECT_EQ(host.NextRestartTime(), 0) << "unticked: nothing is computed";

  FNow = At(2026, 12, 20, 2, 0);
  TLogCapture log;
  // The time set while unticked was kept, and ticking computes the plan from it: at 02:00 the
  // coming 03:00 is still today.
  host.SetAutoRestart(true);
  EXPECT_EQ(DecodeOleDate(host.NextRestartTime()), DecodeOleDate(At(2026, 12, 20, 3, 0)));
  EXPECT_TRUE(Contains(log.Texts(), "下次重启时间为:2026-12-20 03:00:00"));

  // While ticked, a new time is planned at once. At 02:00 today's midnight has passed, so the plan
  // moves to the 21st.
  host.SetRestartTime({0, 0, 0});
  EXPECT_TRUE(Contains(log.Texts(), "下次重启时间为:2026-12-21"));
}

TEST_F(HostTest, TickingTheRestartDoesNotRestartAtTheNextCheck) {
  TServerHost host(Options());
  host.SetAutoRestart(true);  // time field never set: 00:00, the coming midnight
  EXPECT_EQ(DecodeOleDate(host.NextRestartTime()), DecodeOleDate(At(2026, 12, 21, 0, 0)));
  EXPECT_FALSE(host.RestartCheck());
  // Five seconds past midnight, because the check needs a clock later than the plan, not equal to
  // it.
  FNow = At(2026, 12, 21, 0, 0, 5);
  EXPECT_TRUE(host.RestartCheck());
}

TEST_F(HostTest, RestartCheckIsStrictAndUntickingStopsRestarts) {
  WriteServerIni("[cbAutoRestart]\nChecked=True\n[teAutoRestart]\nEditValue=15:00:00\n");
  int due = 0;
  THostEvents events;
  // The event fires from inside RestartCheck when the restart is due, so the counter must stay at
  // 1 once unticking makes the check return false.
  events.RestartDue = [&] { ++due; };
  TServerHost host(Options(), events);
  FNow = At(2026, 12, 20, 15, 0);
  EXPECT_FALSE(host.RestartCheck()) << "exactly at the planned time is not yet later";
  FNow = At(2026, 12, 20, 15, 0, 9);
  EXPECT_TRUE(host.RestartCheck());
  EXPECT_EQ(due, 1);
  host.SetAutoRestart(false);
  EXPECT_FALSE(host.RestartCheck());
  EXPECT_EQ(due, 1);
}

TEST_F(HostTest, DueRestartReExecutesWithTheSwitchAfterStoppingEverything) {
  WriteServerIni("[cbAutoRestart]\nChecked=True\n[teAutoRestart]\nEditValue=15:00:00\n");
  THostOptions o = Options();
  o.RestartDirectory = FStartDir;
  TServerHost host(std::move(o));
  host.StartUploadService("0");
  host.StartBrowseService("0");
  host.HideAndStartScanner();
  ASSERT_TRUE(host.ScannerRunning());
  // The ports are noted while the services run, since they are needed for the check after Restart
  // has stopped them.
  const std::uint16_t uploadPort = host.UploadPort(), browsePort = host.BrowsePort();

  FNow = At(2026, 12, 20, 15, 0, 1);
  ASSERT_TRUE(host.RestartCheck());
  // Restart returns here only because the fixture's re-execution records its arguments; in
  // picserverd a return means that the exec failed.
  host.Restart();
  EXPECT_EQ(FReExecutedProgram, fs::path("/opt/picserver/bin/picserverd"));
  EXPECT_EQ(FReExecutedArguments, (std::vector<std::string>{"-d", "--home", Utf8FromPath(FHome)}));
  EXPECT_EQ(FReExecutedIn, FStartDir) << "relative arguments keep their meaning";
  EXPECT_FALSE(host.ScannerRunning());
  EXPECT_FALSE(host.UploadActive());
  EXPECT_FALSE(host.BrowseActive());
  EXPECT_TRUE(PortIsFree(uploadPort));
  EXPECT_TRUE(PortIsFree(browsePort));
  EXPECT_TRUE(fs::exists(FHome / "Server.ini"));
}

TEST_F(HostTest, SettingsRoundTripThroughServerIni) {
  THostSettings saved;
  // The values differ from the defaults, such as 30 days against 180, so a key lost on the way
  // would show in the final comparison.
  saved.StorageDir = "/srv/图片/";
  saved.CleanAtStart = true;
  saved.AutoRestart = true;
  saved.ExpireDays = 30;
  saved.RestartTime = {3, 15, 0};
  // A section the host does not know; it must be gone after saving, which shows that the old file
  // is replaced and not merged.
  WriteServerIni("[Stale]\nKey=1\n");
  {
    TServerHost host(Options());
    host.SetSettings(saved);
    ASSERT_TRUE(host.SaveSettings());
  }
  const std::string text = TIniFile(FHome / "Server.ini").Text();
  EXPECT_EQ(text.find("Stale"), std::string::npos) << "the file is written whole:\n" << text;
  // As docs/configuration.md tells the operator: the check box as 1 or 0.
  EXPECT_EQ(TIniFile(FHome / "Server.ini").ReadString("cbAutoRestart", "Checked", ""), "1") << text;
  TServerHost again(Options());
  EXPECT_EQ(again.Settings(), saved);
}

// Both programs make their host first: an old System.ini that cannot say which catalogue
// it means stops either before a pool, a port or an empty catalogue exists.
TEST_F(HostTest, ASystemIniWithoutDriverThatCannotBeToldRefusesTheStart) {
  std::ofstream(FHome / "System.ini", std::ios::trunc) << "[DataBase]\r\nFile=127.0.0.1:WindowsCatalogue\r\n";
  try {
    // The constructor throws, so the host's destructor never runs: the constructor itself must
    // leave neither a pool nor a catalogue file behind.
    TServerHost host(Options());
    ADD_FAILURE() << "the host started";
  } catch (const THostError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Driver=mssql"), std::string::npos) << text;
    EXPECT_NE(text.find("Driver=sqlite"), std::string::npos) << text;
  }
  EXPECT_FALSE(fs::exists(FHome / "WindowsCatalogue.db"));
  EXPECT_FALSE(DBPool()) << "no pool is left installed";
}

TEST_F(HostTest, MissingFileOrKeysKeepTheDefaults) {
  {
    TServerHost host(Options());
    THostSettings expected;
    expected.StorageDir = host.DefaultStorageDir();
    EXPECT_EQ(host.Settings(), expected);
    EXPECT_EQ(host.Settings().ExpireDays, 180);
  }
  // Each key stands alone: the unreadable time falls back to 00:00:00 without spoiling the valid 7
  // days. The two check boxes are stored differently, cbAutoClean as State=cbsChecked and
  // cbAutoRestart under Checked.
  WriteServerIni("[seExpireDays]\nValue=7\n[teAutoRestart]\nEditValue=not a time\n[cbAutoClean]\nState=cbsChecked\n");
  TServerHost host(Options());
  EXPECT_EQ(host.Settings().ExpireDays, 7);
  EXPECT_TRUE(host.Settings().CleanAtStart);
  EXPECT_FALSE(host.Settings().AutoRestart);
  EXPECT_EQ(host.Settings().RestartTime, TTimeOfDay{});
}

TEST_F(HostTest, BlankStorageDirBecomesTheDefaultAndTheMarkerIsMade) {
  // A text of spaces alone counts as no directory at all.
  WriteServerIni("[BasePathEdit]\nText=   \n");
  TServerHost host(Options());
  EXPECT_EQ(host.Settings().StorageDir, Utf8FromPath(FHome / "ServerPhoto") + "/");
  EXPECT_TRUE(fs::exists(FHome / "ServerPhoto" / "server_photo"));
  EXPECT_EQ(fs::current_path(), FHome);
}

TEST_F(HostTest, ExpireDaysStayWithinTheirRange) {
  WriteServerIni("[seExpireDays]\nValue=999\n");
  TServerHost host(Options());
  // 180 is both the upper bound and the default, so 999 ends there; -3 ends at the lower bound, 0.
  EXPECT_EQ(host.Settings().ExpireDays, 180);
  host.SetExpireDays(-3);
  EXPECT_EQ(host.Settings().ExpireDays, 0);
}

TEST_F(HostTest, HeadlessHostNeverWritesServerIni) {
  THostOptions o = Options();
  // picserverd runs with this off, so values from its command line do not end up in Server.ini.
  // SaveSettings still returns true, and callers see no failure.
  o.SavesSettings = false;
  TServerHost host(std::move(o));
  host.SetExpireDays(3);
  EXPECT_TRUE(host.SaveSettings());
  host.PickStorageDir(std::string("/srv/pictures"));
  host.Shutdown();
  EXPECT_FALSE(fs::exists(FHome / "Server.ini"));
}

TEST_F(HostTest, PickingTheStorageDirectory) {
  TServerHost host(Options());
  TLogCapture log;
  // A picked directory gains a trailing separator, while "/" already ends in one and stays as it
  // is.
  EXPECT_EQ(host.PickStorageDir(std::string("/srv/pictures")), "/srv/pictures/");
  EXPECT_EQ(StorageDirSnapshot(), "/srv/pictures/");
  EXPECT_EQ(host.PickStorageDir(std::string("/")), "/");
  EXPECT_EQ(host.PickStorageDir(std::nullopt), "/") << "cancel keeps the directory";
  const auto texts = log.Texts();
  // One line comes from picking "/" and one from the cancel, which logs the unchanged directory
  // again.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "存储目录:/"), 2);
  EXPECT_EQ(TServerHost(Options()).Settings().StorageDir, "/") << "cancel still saved";

  // Typed text is published as it stands: unlike a picked directory, it gets no trailing
  // separator.
  host.SetStorageDirText("/typed/by/hand");
  host.WindowShown();
  EXPECT_EQ(StorageDirSnapshot(), "/typed/by/hand");
}

TEST_F(HostTest, ServicesStartAndStopOnAPort) {
  TServerHost host(Options());
  EXPECT_FALSE(host.UploadActive());
  EXPECT_FALSE(host.BrowseActive());
  host.StartUploadService("0");
  host.StartBrowseService("0");
  EXPECT_TRUE(host.UploadActive());
  EXPECT_TRUE(host.BrowseActive());
  EXPECT_NE(host.UploadPort(), 0);
  EXPECT_NE(host.BrowsePort(), 0);
  EXPECT_THROW(host.StartUploadService("0"), THostError) << "already active";

  const std::uint16_t taken = host.UploadPort();
  host.StopUploadService();
  host.StopBrowseService();
  EXPECT_FALSE(host.UploadActive());
  EXPECT_FALSE(host.BrowseActive());
  EXPECT_TRUE(PortIsFree(taken));
  // Taking the same port again proves that stopping really closed the listening socket.
  host.StartUploadService(std::to_string(taken));
  EXPECT_EQ(host.UploadPort(), taken);
}

TEST_F(HostTest, BadPortsRaiseAndLeaveTheServiceStopped) {
  TServerHost host(Options());
  // Empty, not a number, digits with a tail, above 65535 and negative: "99x" must be refused, not
  // read as port 99.
  for (const char* text : {"", "abc", "99x", "70000", "-1"}) {
    EXPECT_THROW(host.StartUploadService(text), THostError) << text;
    EXPECT_THROW(host.StartBrowseService(text), THostError) << text;
  }
  // A second host occupies real ports, so a failed bind is seen to raise the same THostError as a
  // malformed text. Two hosts can share one home here because the home lock is taken by
  // picserverd's main, not by the host.
  TServerHost other(Options());
  other.StartUploadService("0");
  other.StartBrowseService("0");
  EXPECT_THROW(host.StartUploadService(std::to_string(other.UploadPort())), THostError);
  EXPECT_THROW(host.StartBrowseService(std::to_string(other.BrowsePort())), THostError);
  EXPECT_FALSE(host.UploadActive());
  EXPECT_FALSE(host.BrowseActive());
}

TEST_F(HostTest, AtMostOneScanner) {
  TServerHost host(Options());
  EXPECT_TRUE(host.HideAndStartScanner());
  TLogCapture log;
  EXPECT_FALSE(host.HideAndStartScanner());
  EXPECT_FALSE(host.StartScanner());
  EXPECT_FALSE(log.Texts().empty()) << "an ignored start leaves a log line";
  host.StopScanner();
  EXPECT_FALSE(host.ScannerRunning());
  EXPECT_TRUE(host.StartScanner());
}

TEST_F(HostTest, NoScannerWithoutTheFirstRunMarker) {
  // The scanner starts only if this file is in the home; without it the start returns false and
  // does not throw.
  fs::remove(FHome / "firstrun");
  TServerHost host(Options());
  EXPECT_FALSE(host.HideAndStartScanner());
  EXPECT_FALSE(host.ScannerRunning());
  EXPECT_EQ(StorageDirSnapshot(), host.Settings().StorageDir) << "published all the same";
}

TEST_F(HostTest, AtMostOneCleanerRun) {
  // The first run is held at its opening message until the second start was tried.
  std::mutex lock;
  std::condition_variable changed;
  bool release = false, opened = false;
  std::vector<std::string> messages;
  THostEvents events;
  // Runs on the cleaner's thread. Waiting here keeps the first run alive, so the second start is
  // certain to meet a running cleaner; the wait gives up the lock, which lets the test thread look
  // at opened.
  events.TaskMessage = [&](int, const std::string& text) {
    std::unique_lock l(lock);
    messages.push_back(text);
    opened = true;
    changed.notify_all();
    changed.wait(l, [&] { return release; });
  };
  // Constructed after the mutex, condition variable and messages, so it is destroyed before them
  // and a late callback cannot touch dead objects.
  TServerHost host(Options(), events);
  ASSERT_TRUE(host.StartCleaner());
  {
    std::unique_lock l(lock);
    changed.wait(l, [&] { return opened; });
  }
  EXPECT_TRUE(host.CleanerRunning());
  EXPECT_FALSE(host.StartCleaner());
  {
    std::lock_guard l(lock);
    // Never set back to false, so later messages and the whole second run pass without being held.
    release = true;
    changed.notify_all();
  }
  // Polls for up to 500 x 10 ms, about five seconds, so a stuck cleaner fails the next expectation
  // instead of hanging the test.
  for (int i = 0; i < 500 && host.CleanerRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(host.CleanerRunning());
  EXPECT_TRUE(host.StartCleaner());
  for (int i = 0; i < 500 && host.CleanerRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard l(lock);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "----开始处理过期文件-----");
  EXPECT_EQ(messages.back(), "----过期文件处理结束-----");
}

TEST_F(HostTest, CleanAtStartRunsOneCleanerAfterTheScanner) {
  WriteServerIni("[cbAutoClean]\nState=cbsChecked\n");
  TLogCapture log;
  TServerHost host(Options());
  host.StartBackgroundTasks();
  EXPECT_TRUE(host.ScannerRunning());
  // If no cleaner had been started, this loop would end at once and the log checks below would
  // fail.
  for (int i = 0; i < 500 && host.CleanerRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Contains(log.Texts(), "----开始处理过期文件-----"));
  EXPECT_TRUE(Contains(log.Texts(), "----过期文件处理结束-----"));
}

TEST_F(HostTest, OnlyTaskMessageZeroReachesTheLog) {
  TServerHost host(Options());
  TLogCapture log;
  host.TaskMessage(0, "消息零");
  host.TaskMessage(7, "消息七");
  EXPECT_TRUE(Contains(log.Texts(), "消息零"));
  EXPECT_FALSE(Contains(log.Texts(), "消息七"));
}

#ifndef _WIN32  // the autostart entry of Linux desktops (XDG); Windows has its Run key instead
// XDG_CONFIG_HOME points into the test's own directory for the test's duration.
class StartupEntryTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Copied into a string before setenv, which may invalidate the pointer returned by getenv.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) FOldConfig = old;
    FConfig = FHome / "config";
    setenv("XDG_CONFIG_HOME", FConfig.c_str(), 1);
  }
  void TearDown() override {
    // An empty optional means the variable was not set before, so it is removed again and not left
    // as an empty value.
    if (FOldConfig)
      setenv("XDG_CONFIG_HOME", FOldConfig->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    HostTest::TearDown();
  }
  fs::path Entry() const { return FConfig / "autostart" / PathFromUtf8("图片服务器.desktop"); }

  fs::path FConfig;
  std::optional<std::string> FOldConfig;
};

TEST_F(StartupEntryTest, OnOffAndReflectedAtTheNextStart) {
  {
    TServerHost host(Options());
    EXPECT_FALSE(host.IsRunOnStartup());
    host.RunOnStartup(true);
    EXPECT_TRUE(host.IsRunOnStartup());
  }
  std::ifstream in(Entry());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The newlines on both sides make this a match of the whole line: a path without special
  // characters is written unquoted and without arguments.
  EXPECT_NE(text.find("\nExec=/opt/picserver/bin/picserverd\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=图片服务器\n"), std::string::npos) << text;

  // A new host has no memory of the switch; it reads the state from the entry on disk.
  TServerHost next(Options());
  EXPECT_TRUE(next.IsRunOnStartup());
  next.RunOnStartup(false);
  EXPECT_FALSE(next.IsRunOnStartup());
  EXPECT_FALSE(fs::exists(Entry()));
  EXPECT_NO_THROW(next.RunOnStartup(false)) << "already off";
}

TEST_F(StartupEntryTest, SwitchingOnFailsSilentlyAndOffReportsItsError) {
  fs::create_directories(FConfig);
  // A regular file in place of the autostart directory keeps the entry from being created.
  // Removing a merely absent entry is no error, but this blocked path is one.
  std::ofstream(FConfig / "autostart") << "not a directory";
  TServerHost host(Options());
  EXPECT_NO_THROW(host.RunOnStartup(true));
  EXPECT_FALSE(host.IsRunOnStartup());
  EXPECT_THROW(host.RunOnStartup(false), THostError);
}

TEST_F(StartupEntryTest, ExecQuotesAPathWithSpaces) {
  THostOptions o = Options();
  o.Executable = "/opt/pic server/100%/picserverd";
  TServerHost host(std::move(o));
  host.RunOnStartup(true);
  std::ifstream in(Entry());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The space calls for double quotes, and since % starts a field code in a desktop entry's Exec
  // line, "100%" is written as "100%%".
  EXPECT_NE(text.find("\nExec=\"/opt/pic server/100%%/picserverd\"\n"), std::string::npos) << text;
}
#endif

#ifndef _WIN32  // descriptor limits are Linux's: Windows has no count of handles to respect
// The soft descriptor limit is raised to the hard one; under a hard limit of 1024, 1,100
// idle connections to the upload port leave the process standing and the browsing port
// answering, the upload port closing those beyond its cap at once.
TEST_F(HostTest, PastTheDescriptorLimitBothPortsStandAndTheBrowsingPortAnswers) {
  testing::TDescriptorLimitScope limit;
  const rlim_t hard = limit.Original().rlim_max;
  if (hard < 1200) GTEST_SKIP() << "hard descriptor limit below 1200";
  testing::TIdleConnectionHolder idle;  // before the limit is lowered
  // Lowers only the soft limit, so that the rise back to the hard one can be seen as the work of
  // the host's constructor.
  ASSERT_TRUE(limit.Set(1024, hard));
  {
    TServerHost host(Options());
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, hard);
  }
  // The hard limit comes down only after that check, because an unprivileged process cannot raise
  // it again.
  ASSERT_TRUE(limit.Set(1024, 1024));
  TServerHost host(Options());
  host.StartUploadService("0");
  host.StartBrowseService("0");
  auto& upload = host.UploadServer();
  ASSERT_TRUE(idle.Open(host.UploadPort(), 1100));
  // Waits up to about ten seconds until all connections beyond the cap are counted as refused,
  // that is 1100 minus MaxConnections.
  for (int i = 0; i < 1000 && upload.DataMonitor().FConnectionRefusedCounter < 1100 - upload.MaxConnections(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(upload.ClientCount(), upload.MaxConnections());
  EXPECT_TRUE(host.UploadActive());

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), host.BrowsePort()});
  // With "Connection: close" the server ends the stream after its reply, so the read below
  // finishes at end of file, which lands in ec. Any HTTP status will do; only an answer is
  // required.
  const std::string request = "GET /GetImage/hash/00 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply;

  idle.Release();
  // Once the clients let go, the count must fall to zero, which shows that the server notices
  // closed idle connections and frees their places.
  for (int i = 0; i < 1000 && upload.ClientCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(upload.ClientCount(), 0);
}
#endif

}  // namespace
}  // namespace picserver
