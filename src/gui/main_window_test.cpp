// The control window, its dialogs and the monitor panel: the real widgets over a real host
// in a temp home, with services on free loopback ports. Boxes are answered by a script.
#include "gui/main_window.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "common/ini_file.h"
#include "common/logger.h"
#include "common/ole_date.h"
#include "common/paths.h"
#include "common/storage_dir.h"
#include "gui/desktop_app.h"
#include "gui/dialogs.h"
#include "gui/log_page.h"
#include "gui/monitor_panel.h"
#include "gui/monitor_text.h"
#include "gui/translation.h"
#include "maintenance/maintenance.h"
#include "platform/process.h"
#include "shell/host.h"
#include "shell/startup.h"
#include "shell/testing/host_test_support.h"
#include "upload/upload_server.h"

// Readable QString values in failure messages.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace picserver {
namespace {
namespace fs = std::filesystem;
using testing::At;
using testing::Contains;
using testing::MakeTempDir;
using testing::ResourceDir;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A control the window keeps private, found by the name the operator documentation gives it.
template <class T>
T& Named(QObject& window, const char* name) {
  // findChild searches the whole tree below window and also checks the type. The throw turns a
  // renamed or retyped control into a failure that names it, instead of a null dereference.
  T* control = window.findChild<T*>(name);
  if (!control) throw std::runtime_error(std::string("no control named ") + name);
  return *control;
}

// Makes a real TCP connection over loopback, so true means that something is listening. The
// error_code overload turns a refusal into false instead of an exception.
bool Accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Port 0 lets the system choose. The acceptor closes on return, so the port is free at that moment
// but not reserved for the caller.
std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Runs the event loop until done holds or the time runs out.
template <class Done>
bool WaitFor(Done done, int milliseconds = 5000) {
  QElapsedTimer timer;
  timer.start();
  // done is tested before the clock, so a condition that already holds returns true without an
  // event being run. processEvents delivers queued calls and timer ticks, and the short sleep
  // gives the service threads time to work between two rounds.
  while (!done()) {
    if (timer.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Answers the boxes from queues and records every box that was asked for.
class TScriptedDialogs : public TDialogProvider {
 public:
  // One Ask call as it was made, kept so that tests can check the text, the icon, the buttons and
  // the default.
  struct TAsked {
    QMessageBox::Icon Icon;
    QString Text;
    QMessageBox::StandardButtons Buttons;
    QMessageBox::StandardButton Default;
    bool TopMost;
  };
  QMessageBox::StandardButton Ask(QWidget*, QMessageBox::Icon icon, const QString& text,
                                  QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton,
                                  bool topMost) override {
    Asked.push_back({icon, text, buttons, defaultButton, topMost});
    // With no answer queued the box returns NoButton. The window takes that as a refusal in both
    // the exit and the clean question, so a box the test did not expect changes nothing.
    if (Answers.empty()) return QMessageBox::NoButton;
    const auto answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
  void ShowError(QWidget*, const QString& text) override { Errors << text; }
  void ShowMessage(QWidget*, const QString& text) override { Messages << text; }
  QString InputText(QWidget*, const QString& caption, const QString& prompt, const QString& initial) override {
    Inputs.push_back({caption, prompt, initial});
    // An unset InputAnswer plays Cancel: the text shown comes back, as the interface demands.
    return InputAnswer.value_or(initial);
  }
  std::optional<QString> PickFolder(QWidget*, const QString& title, const QString&) override {
    PickTitles << title;
    // Unlike Answers this is not used up: the same folder, or the same cancel when empty, is given
    // until a test changes it.
    return Folder;
  }
  void Notify(const QString& text) override { Notifications << text; }

  std::deque<QMessageBox::StandardButton> Answers;
  std::vector<TAsked> Asked;
  QStringList Errors, Messages, Notifications, PickTitles;
  std::vector<QStringList> Inputs;
  std::optional<QString> InputAnswer;
  std::optional<QString> Folder;
};

// The host's test home, and start-at-logon entries inside the home.
class WindowTest : public testing::THostTest {
 protected:
  void SetUp() override {
    THostTest::SetUp();
    // Set before any host exists, so that the start-at-logon entry is written and looked up below
    // the test's home and not in the account running the tests.
    setenv("XDG_CONFIG_HOME", (FHome / "config").c_str(), 1);
  }
  void TearDown() override {
    // The window goes first because it holds a reference to the host; both are gone before the
    // base fixture tears down.
    FWindow.reset();
    FHost.reset();
    THostTest::TearDown();
  }

  // Made on first use and kept. After FHost.reset() the next call builds a new host over the same
  // home, which is how tests imitate a later start of the program.
  TServerHost& Host() {
    if (!FHost) FHost = std::make_unique<TServerHost>(HostOptions("/opt/picserver/bin/picserver"));
    return *FHost;
  }

  // Port text "0" lets the system choose, so tests ask the host for the real ports. The default of
  // false keeps the window from hiding itself, and an empty optional would ask the desktop.
  TfrmMain& Window(std::optional<bool> trayAvailable = false) {
    TMainWindowOptions options;
    options.UploadPortText = "0";
    options.BrowsePortText = "0";
    options.TrayAvailable = trayAvailable;
    // The new window is complete before the old one is destroyed, so tests that open a second one
    // reset FWindow themselves first.
    FWindow = std::make_unique<TfrmMain>(Host(), FDialogs, options);
    return *FWindow;
  }

  std::string ServerIni() const {
    std::ifstream in(FHome / "Server.ini", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are destroyed in reverse order, so the dialogs outlive the host and the window
  // outlives neither of them, even without TearDown.
  TScriptedDialogs FDialogs;
  std::unique_ptr<TServerHost> FHost;
  std::unique_ptr<TfrmMain> FWindow;
};

// QAbstractButton covers push buttons, tool buttons and check boxes alike. The "?" for other types
// equals none of the expected captions, so a control of an unexpected type fails the comparison.
QString Caption(QObject* control) {
  if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->text();
  if (auto* label = qobject_cast<QLabel*>(control)) return label->text();
  if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text();
  if (auto* group = qobject_cast<QGroupBox*>(control)) return group->title();
  if (auto* action = qobject_cast<QAction*>(control)) return action->text();
  return "?";
}

TEST_F(WindowTest, FirstStartShowsDefaultsWithBothServicesListeningBeforeTheFirstShow) {
  TLogCapture log;
  TfrmMain& w = Window();
  // The services are started by the constructor, so the checks below hold for a window that has
  // never been shown.
  ASSERT_FALSE(w.isVisible());
  EXPECT_TRUE(Host().UploadActive());
  EXPECT_TRUE(Host().BrowseActive());
  EXPECT_TRUE(Accepts(Host().UploadPort()));
  EXPECT_TRUE(Accepts(Host().BrowsePort()));
  // A running service offers its stop action, and the tool button takes its text from that action.
  EXPECT_EQ(w.btnOpen->defaultAction(), w.actStop);
  EXPECT_EQ(w.btnStartService->defaultAction(), w.actStopViewSrv);
  EXPECT_EQ(w.btnOpen->text(), "停止服务");

  // The home has no saved settings, so the host's default directory is shown, with its trailing
  // separator.
  EXPECT_EQ(w.BasePathEdit->text().toStdString(), Utf8FromPath(FHome / "ServerPhoto") + "/");
  EXPECT_EQ(w.seExpireDays->value(), 180);
  EXPECT_EQ(w.seExpireDays->minimum(), 0);
  EXPECT_EQ(w.seExpireDays->maximum(), 180);
  EXPECT_FALSE(w.cbAutoClean->isChecked());
  EXPECT_FALSE(w.cbAutoRestart->isChecked());
  EXPECT_FALSE(w.pmmiStartUp->isChecked());
  EXPECT_FALSE(fs::exists(FHome / "Server.ini"));  // nothing saved by a start

  // The first show reaches the host through showEvent and WindowShown; after it the directory must
  // be both in the log and published.
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  EXPECT_TRUE(Contains(log.Texts(), "存储目录:" + w.BasePathEdit->text().toStdString()));
  EXPECT_EQ(StorageDirSnapshot(), w.BasePathEdit->text().toStdString());
}

TEST_F(WindowTest, WindowCaptionsAndControls) {
  TfrmMain& w = Window();
  EXPECT_EQ(w.windowTitle(), "岚澈图片服务器");
  EXPECT_EQ(w.size(), QSize(821, 513));
  // setFixedSize makes the two equal, which is what keeps the operator from resizing the window.
  EXPECT_EQ(w.minimumSize(), w.maximumSize());
  EXPECT_TRUE(w.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);

  // Looked up by object name rather than by member, so the controls the window keeps private are
  // covered as well. The port fields read "0" because Window() passes that text.
  const struct {
    const char* Name;
    const char* Caption;
  } controls[] = {
      {"grpSettings", "设置"},
      {"btnSelDir", "选择目录"},
      {"btnClear", "清空实时日志"},
      {"cbAutoRestart", "于以下时间前后重启"},
      {"cbAutoClean", "启动时清理"},
      {"btnClean", "立即清理"},
      {"edtPort", "0"},
      {"edtPort2", "0"},
      {"btnHide", "隐藏"},
      {"btnExit", "退出"},
      {"actOpen", "启动服务"},
      {"actStop", "停止服务"},
      {"actOpenViewSrv", "启动服务"},
      {"actStopViewSrv", "停止服务"},
      {"N1", "显示/隐藏"},
      {"pmmiStartUp", "开机启动"},
      {"N3", "退出"},
      {"lblBasePath", "存储目录"},
      {"lblExpireDays", "天前的数据"},
      {"lblUploadPort", "图片上传服务"},
      {"lblBrowsePort", "图片浏览服务"},
  };
  for (const auto& c : controls) {
    QObject* control = w.findChild<QObject*>(c.Name);
    ASSERT_NE(control, nullptr) << c.Name;
    EXPECT_EQ(Caption(control), c.Caption) << c.Name;
  }
  for (const char* name : {"BasePathEdit", "teAutoRestart", "seExpireDays", "btnOpen", "btnStartService", "pnlMonitor",
                           "Memo1", "tmrHide", "tmrRestart", "TrayIcon", "pmTray"})
    EXPECT_NE(w.findChild<QObject*>(name), nullptr) << name;

  ASSERT_EQ(w.pgcSettings->count(), 3);
  EXPECT_EQ(w.pgcSettings->tabText(0), "存储目录");
  EXPECT_EQ(w.pgcSettings->tabText(1), "其他设置");
  EXPECT_EQ(w.pgcSettings->tabText(2), "端口设置");
  ASSERT_EQ(w.pgcMain->count(), 2);
  EXPECT_EQ(w.pgcMain->tabText(0), "监控面板");
  EXPECT_EQ(w.pgcMain->tabText(1), "实时日志");
  EXPECT_EQ(w.pgcMain->currentIndex(), 0);
  EXPECT_EQ(w.pgcMain->widget(0), w.pnlMonitor);
  EXPECT_EQ(w.teAutoRestart->displayFormat(), "HH:mm");

  // No event loop has run since the constructor, so neither timer has fired yet. After its one
  // shot tmrHide would no longer be active.
  EXPECT_EQ(w.tmrHide->interval(), 5000);
  EXPECT_TRUE(w.tmrHide->isSingleShot());
  EXPECT_TRUE(w.tmrHide->isActive());
  EXPECT_EQ(w.tmrRestart->interval(), 10000);
  EXPECT_FALSE(w.tmrRestart->isSingleShot());
  EXPECT_TRUE(w.tmrRestart->isActive());

  // A separator counts as an action too, hence four entries for three items.
  const QList<QAction*> menu = w.pmTray->actions();
  ASSERT_EQ(menu.size(), 4);
  EXPECT_EQ(menu[0], &Named<QAction>(w, "N1"));
  EXPECT_EQ(menu[1], w.pmmiStartUp);
  EXPECT_TRUE(menu[2]->isSeparator());
  EXPECT_EQ(menu[3], &Named<QAction>(w, "N3"));
  EXPECT_TRUE(w.pmmiStartUp->isCheckable());
}

TEST_F(WindowTest, StopEditThePortAndStartAgain) {
  TfrmMain& w = Window();
  // Kept now, because the same port is tried again once the service has stopped.
  const std::uint16_t firstPort = Host().UploadPort();
  // The same button stops and starts: a click triggers whichever action is bound, here the stop
  // action, because the service is running.
  w.btnOpen->click();
  EXPECT_FALSE(Host().UploadActive());
  EXPECT_FALSE(Accepts(firstPort));
  EXPECT_EQ(w.btnOpen->defaultAction(), w.actOpen);
  EXPECT_EQ(w.btnOpen->text(), "启动服务");

  const std::uint16_t port = FreePort();
  // The field is read at the moment of the start, so a new text takes effect with the next click.
  w.edtPort->setText(QString::number(port));
  w.btnOpen->click();
  EXPECT_TRUE(FDialogs.Errors.isEmpty()) << FDialogs.Errors.join("|").toStdString();
  EXPECT_TRUE(Host().UploadActive());
  EXPECT_EQ(Host().UploadPort(), port);
  EXPECT_TRUE(Accepts(port));
  EXPECT_EQ(w.btnOpen->defaultAction(), w.actStop);

  // The browsing service the same way, on its own field.
  w.btnStartService->click();
  EXPECT_FALSE(Host().BrowseActive());
  EXPECT_EQ(w.btnStartService->text(), "启动服务");
  const std::uint16_t browsePort = FreePort();
  w.edtPort2->setText(QString::number(browsePort));
  w.btnStartService->click();
  EXPECT_TRUE(Host().BrowseActive());
  EXPECT_TRUE(Accepts(browsePort));
  EXPECT_EQ(w.btnStartService->text(), "停止服务");
}

TEST_F(WindowTest, AStartThatFailsShowsTheErrorAndKeepsTheStartAction) {
  TfrmMain& w = Window();
  asio::io_context io;
  // Holds a port the system chose for the whole test, so the service cannot bind it.
  tcp::acceptor busy(io, {asio::ip::make_address("0.0.0.0"), 0});
  const QString busyPort = QString::number(busy.local_endpoint().port());
  // The texts are no number, nothing, a number with a letter behind it, a number above the highest
  // port 65535, and a port in use. Each round stops the service, fails to start it and then starts
  // it on port "0", so the next round again begins with a running service.
  for (const QString& text : {QString("abc"), QString(""), QString("12x"), QString("70000"), busyPort}) {
    FDialogs.Errors.clear();
    w.btnOpen->click();  // stops
    ASSERT_FALSE(Host().UploadActive());
    w.edtPort->setText(text);
    w.btnOpen->click();
    EXPECT_EQ(FDialogs.Errors.size(), 1) << text.toStdString();
    EXPECT_FALSE(Host().UploadActive()) << text.toStdString();
    // StartService refreshes the buttons on failure too, so the operator can correct the field and
    // click again.
    EXPECT_EQ(w.btnOpen->defaultAction(), w.actOpen) << text.toStdString();
    w.edtPort->setText("0");
    w.btnOpen->click();
    ASSERT_TRUE(Host().UploadActive());
    // Still the one error from the failed try; the good start adds none.
    EXPECT_EQ(FDialogs.Errors.size(), 1);
  }
}

TEST_F(WindowTest, AServiceThatCannotStartMakesNoWindow) {
  asio::io_context io;
  tcp::acceptor busy(io, {asio::ip::make_address("0.0.0.0"), 0});
  TMainWindowOptions options;
  options.UploadPortText = QString::number(busy.local_endpoint().port());
  options.BrowsePortText = "0";
  options.TrayAvailable = false;
  // The browsing service has port "0" and starts first; the upload service then meets the busy
  // port. Its exception leaves the constructor instead of ending in an error box, so no window
  // object comes into being.
  EXPECT_THROW(TfrmMain(Host(), FDialogs, options), std::exception);
  EXPECT_FALSE(Host().UploadActive());
}

TEST_F(WindowTest, PickingAFolderAddsTheSeparatorSavesAndPublishes) {
  TfrmMain& w = Window();
  const fs::path pics = FHome / "Pics";
  fs::create_directories(pics);
  // The rounds run on one window and build on each other: the cancelled pick expects "/" because
  // the round before it chose that. A separator is added only where it is missing, so "/" does not
  // become "//".
  const struct {
    std::optional<QString> Folder;
    std::string Expected;
  } cases[] = {
      {QString::fromStdString(Utf8FromPath(pics)), Utf8FromPath(pics) + "/"},
      {QString::fromStdString(Utf8FromPath(pics) + "/"), Utf8FromPath(pics) + "/"},
      {QString("/"), "/"},
      {std::nullopt, "/"},  // cancelled: unchanged, and still saved and logged
  };
  for (const auto& c : cases) {
    TLogCapture log;
    // Removed in each round, so the file read at the end must have been written by this pick.
    fs::remove(FHome / "Server.ini");
    FDialogs.Folder = c.Folder;
    w.btnSelDir->click();
    EXPECT_EQ(FDialogs.PickTitles.back(), "选择图片存储目录");
    EXPECT_EQ(w.BasePathEdit->text().toStdString(), c.Expected);
    EXPECT_EQ(StorageDirSnapshot(), c.Expected);
    EXPECT_TRUE(Contains(log.Texts(), "存储目录:" + c.Expected)) << c.Expected;
    TIniFile ini(FHome / "Server.ini");
    EXPECT_EQ(ini.ReadString("BasePathEdit", "Text", "?"), c.Expected);
  }
}

TEST_F(WindowTest, SettingsChangedInTheControlsAreWhatIsSaved) {
  TfrmMain& w = Window();
  // No save is asked for here; each change goes to the host through the connections made in
  // ConnectSettings.
  w.cbAutoClean->setChecked(true);
  w.seExpireDays->setValue(30);
  w.BasePathEdit->setText("/srv/typed by hand");
  // An empty Folder plays a cancelled picker, which still makes the host save. What lands in the
  // file is therefore the typed directory and not a picked one.
  FDialogs.Folder.reset();
  w.btnSelDir->click();  // saves
  EXPECT_EQ(Host().Settings().ExpireDays, 30);
  EXPECT_TRUE(Host().Settings().CleanAtStart);
  // Typed directories are used as typed, no separator added.
  EXPECT_EQ(StorageDirSnapshot(), "/srv/typed by hand");
  const std::string ini = ServerIni();
  EXPECT_NE(ini.find("/srv/typed by hand"), std::string::npos) << ini;

  // A second window over a new host restores them.
  FWindow.reset();
  FHost.reset();
  // Nothing in memory is carried over, so these values can only come from the saved file.
  TfrmMain& again = Window();
  EXPECT_TRUE(again.cbAutoClean->isChecked());
  EXPECT_EQ(again.seExpireDays->value(), 30);
  EXPECT_EQ(again.BasePathEdit->text(), "/srv/typed by hand");
}

TEST_F(WindowTest, CancelInTheExitQuestionKeepsEverythingAndSavesNothing) {
  TfrmMain& w = Window();
  w.show();
  QSignalSpy closed(&w, &TfrmMain::Closed);
  // One answer for one question. A second box would find the queue empty and show up in Asked.
  FDialogs.Answers = {QMessageBox::Cancel};
  w.btnExit->click();
  ASSERT_EQ(FDialogs.Asked.size(), 1u);
  EXPECT_EQ(FDialogs.Asked[0].Text, "您确认要退出吗?");
  EXPECT_EQ(FDialogs.Asked[0].Buttons, QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(closed.count(), 0);
  // closeEvent ignored the close before FormClose, so neither the services nor the timers were
  // stopped.
  EXPECT_TRUE(Host().UploadActive());
  EXPECT_TRUE(Host().BrowseActive());
  EXPECT_FALSE(fs::exists(FHome / "Server.ini"));

  // The tray's "退出" asks the same question; OK saves and ends.
  FDialogs.Answers = {QMessageBox::Ok};
  Named<QAction>(w, "N3").trigger();
  EXPECT_EQ(FDialogs.Asked.size(), 2u);
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(Host().UploadActive());
  EXPECT_FALSE(Host().BrowseActive());
  EXPECT_TRUE(fs::exists(FHome / "Server.ini"));
  // Nothing was launched again: an ordinary exit takes the Shutdown branch of FormClose, not
  // Restart.
  EXPECT_TRUE(FReExecutedArguments.empty());
}

TEST_F(WindowTest, LogPageKeepsFiftyThousandAndOneLines) {
  TfrmMain& w = Window();
  QPlainTextEdit& memo = Named<QPlainTextEdit>(w, "Memo1");
  // Clears what the page holds. Lines still queued by the logger cannot disturb the count below,
  // because no event loop runs during this test.
  w.btnClear->click();
  EXPECT_TRUE(memo.document()->isEmpty());
  TLogPage& page = w.LogPage();
  for (int i = 1; i <= 50001; ++i) page.AppendLine("line " + std::to_string(i));
  EXPECT_EQ(memo.document()->blockCount(), 50001);
  EXPECT_EQ(memo.document()->lastBlock().text(), "line 50001");
  page.AppendLine("line 50002");
  EXPECT_EQ(memo.document()->blockCount(), 1);
  EXPECT_EQ(memo.toPlainText(), "line 50002");
  w.btnClear->click();
  EXPECT_TRUE(memo.toPlainText().isEmpty());
}

TEST_F(WindowTest, LinesLoggedOnAnyThreadReachThePageInOrder) {
  TfrmMain& w = Window();
  QPlainTextEdit& memo = Named<QPlainTextEdit>(w, "Memo1");
  w.btnClear->click();
  std::thread([] {
    for (int i = 0; i < 3; ++i) logMessage("来自线程的日志 " + std::to_string(i));
  }).join();
  TSafeLogger::Instance().Flush();
  // The logger passes each line on as a queued call, so nothing appears on the page until this
  // wait runs the event loop. The last line is waited for, since the order is kept.
  ASSERT_TRUE(WaitFor([&] { return memo.toPlainText().contains("来自线程的日志 2"); }));
  const QStringList lines = memo.toPlainText().split('\n');
  // Other lines may stand between them, for example from the service start, so only the test's own
  // are compared.
  QStringList ours = lines.filter("来自线程的日志");
  ASSERT_EQ(ours.size(), 3);
  // A line reads as a time with milliseconds, the level in brackets and the text. The captured
  // digit must match the position in the list, which proves the order.
  const QRegularExpression form(R"(^\d\d:\d\d:\d\d:\d{3} \[message\]:来自线程的日志 (\d)$)");
  for (int i = 0; i < 3; ++i) {
    const auto match = form.match(ours[i]);
    ASSERT_TRUE(match.hasMatch()) << ours[i].toStdString();
    EXPECT_EQ(match.captured(1).toInt(), i);
  }
}

TEST_F(WindowTest, FirstTickHidesPublishesAndStartsTheScanner) {
  TfrmMain& w = Window(/*trayAvailable=*/true);
  w.show();
  // Typed before the tick and not saved, to show that the tick publishes what the field holds at
  // that moment.
  w.BasePathEdit->setText(QString::fromStdString(Utf8FromPath(FHome / "store") + "/"));
  TLogCapture log;
  // The slot is called directly rather than waiting five seconds; that is why it has to stop the
  // timer itself.
  w.tmrHideTimer();
  EXPECT_FALSE(w.tmrHide->isActive());
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(StorageDirSnapshot(), Utf8FromPath(FHome / "store") + "/");
  EXPECT_TRUE(Host().ScannerRunning());
  TSafeLogger::Instance().Flush();
  // Cleaning at start is off by default, so the tick must start the scanner and leave the cleaner
  // alone.
  for (const auto& text : log.Texts()) EXPECT_EQ(text.find("开始处理过期文件"), std::string::npos) << text;
}

TEST_F(WindowTest, FirstTickWithCleanAtStartAlsoRunsTheCleaner) {
  TfrmMain& w = Window(/*trayAvailable=*/true);
  // Set in the control only; the host learns of it at once and consults it when the tick comes.
  w.cbAutoClean->setChecked(true);
  TLogCapture log;
  w.tmrHideTimer();
  EXPECT_TRUE(Host().ScannerRunning());
  // The cleaner's first log line need not be there when the slot returns, so the log is polled.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& text : log.Texts())
      if (text.find("开始处理过期文件") != std::string::npos) return true;
    return false;
  }));
}

TEST_F(WindowTest, WithoutANotificationAreaTheWindowDoesNotHideItself) {
  TfrmMain& w = Window(/*trayAvailable=*/false);
  EXPECT_FALSE(w.TrayAvailable());
  w.show();
  // The tick still starts the background work; only the hiding is left out.
  w.tmrHideTimer();
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(Host().ScannerRunning());
  // "隐藏" minimises instead, where the task bar can bring it back.
  w.btnHide->click();
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.isMinimized());
}

TEST_F(WindowTest, TrayMenuShowHideAndDoubleClick) {
  TfrmMain& w = Window(/*trayAvailable=*/true);
  w.show();
  TLogCapture log;
  Named<QAction>(w, "N1").trigger();  // hides only
  EXPECT_FALSE(w.isVisible());
  // The menu item hides the window and nothing more: no scanner, and no directory in the log.
  EXPECT_FALSE(Host().ScannerRunning());
  TSafeLogger::Instance().Flush();
  EXPECT_FALSE(Contains(log.Texts(), "存储目录:" + w.BasePathEdit->text().toStdString()));

  // Stopped while hidden: showing again binds the button to the start action.
  Host().StopUploadService();
  Named<QAction>(w, "N1").trigger();
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.btnOpen->defaultAction(), w.actOpen);
  EXPECT_TRUE(Contains(log.Texts(), "存储目录:" + w.BasePathEdit->text().toStdString()));

  w.hide();
  // The signals are emitted by hand, so the test needs no real notification area.
  emit w.TrayIcon->activated(QSystemTrayIcon::Trigger);  // a single click does nothing
  EXPECT_FALSE(w.isVisible());
  emit w.TrayIcon->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(Host().ScannerRunning());

  // btnHide, unlike "显示/隐藏" (N1), starts the scanner.
  w.btnHide->click();
  // With a notification area the button hides; without one, as in the test before, it minimises.
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(Host().ScannerRunning());
}

TEST_F(WindowTest, StartAtLogonFromTheTrayMenu) {
  // Below the XDG_CONFIG_HOME that SetUp points into the test's home.
  const fs::path entry = FHome / "config" / "autostart" / "图片服务器.desktop";
  {
    TfrmMain& w = Window();
    EXPECT_FALSE(w.pmmiStartUp->isChecked());
    // trigger flips the check mark and then runs the slot, just as a click in the menu does.
    w.pmmiStartUp->trigger();
    EXPECT_TRUE(w.pmmiStartUp->isChecked());
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(Host().IsRunOnStartup());
  }
  FWindow.reset();
  FHost.reset();
  // The mark of the new window comes from IsRunOnStartup in its constructor, so the state has
  // survived in the entry file and not in an object.
  TfrmMain& again = Window();
  EXPECT_TRUE(again.pmmiStartUp->isChecked());
  again.pmmiStartUp->trigger();
  EXPECT_FALSE(again.pmmiStartUp->isChecked());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(FDialogs.Errors.isEmpty());
}

TEST_F(WindowTest, CleanNowAsksFirst) {
  TfrmMain& w = Window();
  TLogCapture log;
  // Judges by the log rather than by CleanerRunning, because a cleaner with little to do may be
  // finished before anyone asks.
  auto cleanerStarted = [&] {
    for (const auto& text : log.Texts())
      if (text.find("开始处理过期文件") != std::string::npos) return true;
    return false;
  };
  // No comes first, so that a cleaner started without consent would show before the Yes.
  FDialogs.Answers = {QMessageBox::No};
  w.btnClean->click();
  ASSERT_EQ(FDialogs.Asked.size(), 1u);
  const auto& asked = FDialogs.Asked[0];
  EXPECT_EQ(asked.Text, "是否确认立即清理过期文件");
  EXPECT_EQ(asked.Icon, QMessageBox::Warning);
  EXPECT_EQ(asked.Buttons, QMessageBox::Yes | QMessageBox::No);
  // The question has to stay above other windows, since it decides about deleting files.
  EXPECT_TRUE(asked.TopMost);
  EXPECT_FALSE(Host().CleanerRunning());
  EXPECT_FALSE(cleanerStarted());

  FDialogs.Answers = {QMessageBox::Yes};
  w.btnClean->click();
  EXPECT_TRUE(WaitFor(cleanerStarted));
}

TEST_F(WindowTest, DueRestartClosesWithoutAskingAndStartsAgainWithDashD) {
  TfrmMain& w = Window();
  w.show();
  // The host's clock in this fixture: one minute before the restart time set below.
  FNow = At(2026, 12, 20, 2, 59);
  w.teAutoRestart->setTime(QTime(3, 0));
  w.cbAutoRestart->setChecked(true);
  QSignalSpy closed(&w, &TfrmMain::Closed);
  w.tmrRestartTimer();
  // Would deliver a queued close if the check had asked for one, so a count of zero really means
  // that none was asked for.
  QCoreApplication::processEvents();
  EXPECT_EQ(closed.count(), 0);
  EXPECT_TRUE(w.tmrRestart->isActive());

  // Five seconds past the set time. Ticks are ten seconds apart, so the check has to accept a
  // moment shortly after it.
  FNow = At(2026, 12, 20, 3, 0, 5);
  w.tmrRestartTimer();
  // The slot only queues the close, so the event loop has to run before Closed can be emitted.
  ASSERT_TRUE(WaitFor([&] { return closed.count() == 1; }));
  EXPECT_TRUE(w.IfRestart());
  // FIfRestart was set before the close, so closeEvent skipped the exit question; nobody might be
  // there to answer it.
  EXPECT_TRUE(FDialogs.Asked.empty());
  EXPECT_EQ(FReExecutedProgram, fs::path("/opt/picserver/bin/picserver"));
  // "-d" as the first argument lets the new process skip the single-instance question, and
  // "--home" keeps it on the same data.
  EXPECT_EQ(FReExecutedArguments, (std::vector<std::string>{"-d", "--home", Utf8FromPath(FHome)}));
  // The settings are saved on the way to a restart too, so the new process restarts by itself
  // again the next day.
  TIniFile ini(FHome / "Server.ini");
  EXPECT_TRUE(ini.ReadBool("cbAutoRestart", "Checked", false));
  EXPECT_FALSE(Host().UploadActive());
}

TEST_F(WindowTest, RendersTheWindowAndEachTabToPng) {
  TfrmMain& w = Window();
  const fs::path dir = FHome / "render";
  const QStringList files = RenderWindow(w, QString::fromStdString(Utf8FromPath(dir)));
  // One picture as the window opens, three for the settings tabs and two for the main tabs; the
  // numbers in the file names start at one.
  ASSERT_EQ(files.size(), 1 + 3 + 2);
  for (const QString& file : files) {
    const QImage image(file);
    EXPECT_EQ(image.size(), QSize(821, 513)) << file.toStdString();
  }
  EXPECT_TRUE(fs::exists(dir / "settings-3.png"));
  EXPECT_TRUE(fs::exists(dir / "main-2.png"));
  // The tabs are put back as they were.
  EXPECT_EQ(w.pgcSettings->currentIndex(), 0);
  EXPECT_EQ(w.pgcMain->currentIndex(), 0);
  // A directory that cannot be made gives no files.
  std::ofstream(FHome / "plain-file") << "x";
  EXPECT_TRUE(RenderWindow(w, QString::fromStdString(Utf8FromPath(FHome / "plain-file" / "sub"))).isEmpty());
}

std::string FileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The one log file of dir whose name is picserver-NODE_YYYY-MM-DD.log; empty when there is
// none or more than one.
fs::path LogFileOf(const fs::path& dir, const std::string& node) {
  // node goes into the pattern as it is, so it must hold no characters with a meaning in a regular
  // expression. The dots of the extension and the date digits are matched exactly.
  const std::regex name("picserver-" + node + "_\\d{4}-\\d{2}-\\d{2}\\.log");
  std::vector<fs::path> found;
  std::error_code ec;
  // With ec given, a directory that is missing yields an empty range instead of an exception, and
  // the caller gets an empty path.
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (std::regex_match(entry.path().filename().string(), name)) found.push_back(entry.path());
  return found.size() == 1 ? found.front() : fs::path();
}

// Also the screenshots of docs/desktop.md, in Chinese and in English, kept in the build
// tree's desktop-screenshots/.
TEST_F(WindowTest, RenderCommandWritesThePngFilesAndEnds) {
  // The program is expected in the directory of the test binary, as the build places it.
  const fs::path program = OwnExecutablePath().parent_path() / "picserver";
  ASSERT_TRUE(fs::exists(program));
  for (const char* language : {"zh", "en"}) {
    // Each language gets a home of its own, so both runs are first starts and neither finds files
    // of the other.
    const fs::path home = FHome / ("render-home-" + std::string(language));
    const fs::path dir = fs::path(PICSERVER_SCREENSHOT_DIR) / language;
    fs::create_directories(home);
    // English from the setting, Chinese from the option over the setting.
    std::ofstream(home / "picserverd.ini") << "[Server]\nNodeName=desk2\nLanguage=en\n";
    QProcess run;
    // Standard output and error come in one stream, so the checks and the failure messages see
    // everything the program printed.
    run.setProcessChannelMode(QProcess::MergedChannels);
    // "-d" skips the instance question and port "0" avoids clashes, so the run needs no operator
    // and can stand beside other copies.
    QStringList arguments{
        "-d", "--home",   QString::fromStdString(home.string()), "--upload-port", "0", "--browse-port",
        "0",  "--render", QString::fromStdString(dir.string())};
    if (std::string(language) == "zh")
      arguments << "--language"
                << "zh";
    run.start(QString::fromStdString(program.string()), arguments);
    // A run that shows a box and waits for an answer would end up here as a timeout.
    ASSERT_TRUE(run.waitForFinished(60000));
    const std::string output = run.readAll().toStdString();
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(run.exitCode(), 0) << output;
    for (const char* name :
         {"window.png", "settings-1.png", "settings-2.png", "settings-3.png", "main-1.png", "main-2.png"}) {
      // Loading the picture back proves more than its existence: a missing or damaged file gives
      // an image with an empty size.
      EXPECT_EQ(QImage(QString::fromStdString((dir / name).string())).size(), QSize(821, 513)) << name;
      EXPECT_NE(output.find(name), std::string::npos) << output;
    }
    // A fresh home got its first-run files without a box, and no saved settings.
    EXPECT_TRUE(fs::exists(home / "firstrun"));
    EXPECT_FALSE(fs::exists(home / "Server.ini"));
    // The lines logged after the window was made, up to the exit, are in the log file
    // of the documented name.
    const fs::path log = LogFileOf(home / "log", "desk2");
    ASSERT_FALSE(log.empty()) << language;
    EXPECT_NE(FileText(log).find("已生成:" + (dir / "main-2.png").string()), std::string::npos) << FileText(log);
    EXPECT_NE(FileText(log).find(std::string("界面语言:") + language), std::string::npos) << FileText(log);
  }
}

TEST_F(WindowTest, EveryLineTheWindowShowsGoesToTheLogFile) {
  // Set before the window is made, so the file and the page both receive the lines of the service
  // start.
  TSafeLogger::Instance().SetFileOutput(FHome / "log", "desk1");
  TfrmMain& w = Window();
  // As the upload service and the scanner log, from their own threads.
  std::thread([] {
    logMessage("接收文件:S01-U07\\A-K1\\45000.5.jpg");
    logMessage("处理单子成功:S01-U07\\A-K1\\");
  }).join();
  QPlainTextEdit& memo = Named<QPlainTextEdit>(w, "Memo1");
  // Waiting for the second of the two lines is enough, as the page keeps their order.
  ASSERT_TRUE(WaitFor([&] { return memo.toPlainText().contains("处理单子成功"); }));
  const QStringList shown = memo.toPlainText().split('\n', Qt::SkipEmptyParts);
  // A clean exit: the window goes, and what it showed stays in the file.
  FWindow.reset();
  // The file is read next, so the logger has to finish writing first.
  TSafeLogger::Instance().Flush();
  const fs::path file = LogFileOf(FHome / "log", "desk1");
  ASSERT_FALSE(file.empty());
  const std::string text = FileText(file);
  // The logger is shared by the whole test process, so the file output set above is taken back
  // before the line checks.
  TSafeLogger::Instance().SetFileOutput({});
  // The thread's two lines and at least one from the start of the window, so the loop below does
  // not pass on a nearly empty page.
  ASSERT_GE(shown.size(), 3) << shown.join('\n').toStdString();
  for (const QString& line : shown) EXPECT_NE(text.find(line.toStdString()), std::string::npos) << line.toStdString();
}

TEST(DesktopProgram, HelpNeedsNoDisplay) {
  const fs::path program = OwnExecutablePath().parent_path() / "picserver";
  for (const QString& language : {QString("zh"), QString("en")}) {
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A platform that needs a display, and none to be had.
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    run.setProcessEnvironment(environment);
    run.start(QString::fromStdString(program.string()), {"--language", language, "--help"});
    ASSERT_TRUE(run.waitForFinished(30000));
    const QString output = QString::fromUtf8(run.readAll());
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit) << output.toStdString();
    // Creating the GUI application would fail under these settings, so exit code 0 shows that the
    // help is printed before that.
    EXPECT_EQ(run.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("--home") && output.contains("--render") && output.contains("--language"))
        << output.toStdString();
    // The help follows the language option too, although no window or home is involved.
    EXPECT_TRUE(output.contains(language == "en" ? "initial upload service port" : "图片上传服务的初始端口"))
        << output.toStdString();
  }
  QProcess wrong;
  wrong.setProcessChannelMode(QProcess::MergedChannels);
  wrong.start(QString::fromStdString(program.string()), {"--no-such-option"});
  ASSERT_TRUE(wrong.waitForFinished(30000));
  // An unknown option ends the program with the code of a failed start, and the output names the
  // option.
  EXPECT_EQ(wrong.exitCode(), 1);
  EXPECT_TRUE(QString::fromUtf8(wrong.readAll()).contains("no-such-option"));
}

TEST(DesktopProgram, LanguageFromTheSettingOrTheSystem) {
  struct TCase {
    const char* Setting;
    QStringList System;
    TLanguage Expected;
  };
  // A setting of "zh" or "en" decides alone. With an empty setting or "auto" the system's list is
  // searched in order for the first language the program has: German then British English gives
  // English, while German alone or an empty list gives Chinese.
  for (const TCase& c :
       {TCase{"", {"en-US", "zh-CN"}, TLanguage::English}, TCase{"auto", {"zh-CN", "en"}, TLanguage::Chinese},
        TCase{"", {"de-DE", "en-GB"}, TLanguage::English}, TCase{"", {"de-DE"}, TLanguage::Chinese},
        TCase{"", {}, TLanguage::Chinese}, TCase{"zh", {"en-US"}, TLanguage::Chinese},
        TCase{"en", {"zh-TW"}, TLanguage::English}})
    EXPECT_EQ(ChooseLanguage(c.Setting, c.System), c.Expected) << c.Setting << " " << c.System.join(",").toStdString();
}

TEST(DesktopProgram, QtsOwnTextsInChineseToo) {
  ASSERT_TRUE(InstallTranslation(*QCoreApplication::instance(), TLanguage::Chinese));
  // Qt's own button texts come from a separate package, so without its file the test is skipped
  // rather than failed.
  if (!fs::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString() + "/qtbase_zh_CN.qm"))
    GTEST_SKIP() << "qt6-translations-l10n is not installed";
  // Never shown; creating the box is enough to give its standard buttons their texts.
  QMessageBox box(QMessageBox::NoIcon, "", "", QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_EQ(box.button(QMessageBox::Ok)->text(), "确定");
  EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), "取消");
}

// Every text the window, the panel and the boxes show, in English once chosen; the
// panel's formats keep their places for the numbers.
TEST_F(WindowTest, TheWindowInEnglish) {
  // Must come before the window, because the captions are translated once, while the controls are
  // built.
  ASSERT_TRUE(InstallTranslation(*QCoreApplication::instance(), TLanguage::English));
  // The destructor brings Chinese back even when an ASSERT leaves the test early; the other tests
  // compare Chinese texts.
  struct TChinese {
    ~TChinese() { InstallTranslation(*QCoreApplication::instance(), TLanguage::Chinese); }
  } restore;
  TfrmMain& w = Window();
  w.FMMonitor->RefreshState();
  EXPECT_EQ(w.windowTitle(), "Lanche Picture Server");
  EXPECT_EQ(w.btnExit->text(), "Exit");
  EXPECT_EQ(w.btnOpen->text(), "Stop");
  EXPECT_EQ(w.pgcMain->tabText(0), "Monitor");
  EXPECT_EQ(w.FMMonitor->lblsvrState->text(), "running");
  EXPECT_TRUE(w.FMMonitor->lblBillsFiled->text().endsWith(" pictures"))
      << w.FMMonitor->lblBillsFiled->text().toStdString();
  const QRegularExpression chinese("[\u4e00-\u9fff]");
  for (QWidget* widget : w.findChildren<QWidget*>()) {
    // isVisibleTo asks whether the widget would be seen if the window were shown, which leaves out
    // pages of tabs not in front. The directory field is skipped because it shows a path and not a
    // text of the program.
    if (!widget->isVisibleTo(&w) || widget->objectName() == "BasePathEdit") continue;
    const QString text = Caption(widget);
    EXPECT_FALSE(text.contains(chinese)) << widget->objectName().toStdString() << ": " << text.toStdString();
  }
  // Tab titles belong to the tab bar and are no widgets, so the loop above does not reach them.
  for (int i = 0; i < w.pgcSettings->count(); ++i) EXPECT_FALSE(w.pgcSettings->tabText(i).contains(chinese));
  // A reading made by hand, so that the formats can be checked with known numbers and without a
  // server.
  TMonitorReading reading;
  reading.BillsFiled = 3;
  reading.WebAddress = "";
  const TMonitorTexts texts =
      FormatMonitorTexts(reading, 2048, "1 s ", [](const char* text) { return CoreText(text).toStdString(); });
  for (const std::string* text : {&texts.svrState, &texts.PostRecvINfo, &texts.Send, &texts.SendRequest,
                                  &texts.SendQueue, &texts.AcceptEx, &texts.SocketHandle, &texts.ContextInfo,
                                  &texts.PCInfo, &texts.BillsFiled, &texts.FilingErrors, &texts.WebAddress})
    EXPECT_FALSE(QString::fromStdString(*text).contains(chinese)) << *text;
  EXPECT_EQ(texts.BillsFiled, "3 bills, 0 pictures");
  // The memory figure is given in bytes: 2048 / 1024 = 2.00 kB.
  EXPECT_EQ(texts.PCInfo, "working set (memory): 2.00 kB");
  EXPECT_EQ(CoreText(kMessageCaption), "Lanche Software");
  EXPECT_TRUE(DatabasePromptText(FHome).endsWith("Data connection:"));
}

// --- monitor panel ------------------------------------------------------------------

TEST_F(WindowTest, MonitorShowsFilingAndTheWebPage) {
  TfrmMain& w = Window();
  TFMMonitor& panel = *w.FMMonitor;
  // The counters belong to the process and may hold counts from earlier tests, so the expected
  // texts are built from their present values.
  TMaintenanceCounters& counters = MaintenanceCounters();
  ++counters.BillsFiled;
  counters.PicturesFiled += 2;
  ++counters.FilingErrors;
  panel.RefreshState();
  EXPECT_EQ(panel.lblBillsFiledCaption->text(), "已归档");
  EXPECT_EQ(panel.lblBillsFiled->text().toStdString(),
            std::to_string(counters.BillsFiled) + " 个单子, " + std::to_string(counters.PicturesFiled) + " 张图片");
  EXPECT_EQ(panel.lblFilingErrorsCaption->text(), "归档错误");
  EXPECT_EQ(panel.lblFilingErrors->text().toStdString(), std::to_string(counters.FilingErrors) + " 个单子留待下次处理");
  // The host listens on its default address here, which the window turns into a loopback address
  // for the browser.
  const QString address = QString("http://127.0.0.1:%1/").arg(Host().BrowsePort());
  EXPECT_EQ(panel.lblWebAddressCaption->text(), "网页地址");
  EXPECT_EQ(panel.lblWebAddress->text(), "<a href=\"" + address + "\">" + address + "</a>");
  // With the service stopped the window's address function returns an empty string, and the panel
  // shows a sentence instead of a link.
  w.actStopViewSrvExecute();
  panel.RefreshState();
  EXPECT_EQ(panel.lblWebAddress->text(), "图片浏览服务未启动");
  EXPECT_EQ(WebPageAddress("::", 80), "http://[::1]:80/");
  EXPECT_EQ(WebPageAddress("192.168.1.5", 12138), "http://192.168.1.5:12138/");
}

TEST_F(WindowTest, MonitorOfAServerNeverStarted) {
  QWidget parent;
  TCoderTcpServer server;
  TFMMonitor* panel = TFMMonitor::CreateAsChild(&parent, &server, FDialogs);
  EXPECT_EQ(panel->parentWidget(), &parent);
  EXPECT_TRUE(panel->tmrReader->isActive());
  EXPECT_EQ(panel->tmrReader->interval(), 1000);
  // No refresh is called: creating the panel has already taken the first reading.
  EXPECT_EQ(panel->lblsvrState->text(), "关闭");
  EXPECT_EQ(panel->lblPostRecvINfo->text(), "投递:0, 回应:0, 剩余:0 速度(每秒处理个数):0");
  EXPECT_EQ(panel->lblSend->text(), "投递:0, 回应:0, 剩余:0 速度(每秒处理个数):0");
  EXPECT_EQ(panel->lblRecvdSize->text(), "0 TB, 0 GB, 0 MB, 0 KB, 0 B");
  EXPECT_EQ(panel->lblSentSize->text(), "0 TB, 0 GB, 0 MB, 0 KB, 0 B");
  EXPECT_EQ(panel->lblOnlineCounter->text(), "0(max.:0)");
  EXPECT_EQ(panel->lblWorkerCount->text(), "7");
  // Memory use and start time differ from run to run, so only their form is compared.
  EXPECT_TRUE(QRegularExpression(R"(^工作设置\(内存\):\d+\.\d\d kB$)").match(panel->lblPCInfo->text()).hasMatch())
      << panel->lblPCInfo->text().toStdString();
  EXPECT_TRUE(QRegularExpression(R"(^启动时间:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$)")
                  .match(panel->lblFirstRunTime->text())
                  .hasMatch())
      << panel->lblFirstRunTime->text().toStdString();

  const struct {
    QLabel* Label;
    const char* Caption;
  } captions[] = {
      {panel->lblStateCaption, "服务状态"},
      {panel->lblRecvCaption, "接收信息"},
      {panel->lblSendCaption, "发送信息"},
      {panel->lblSendQueueCaption, "发送队列"},
      {panel->lblSendRequestCaption, "发送请求对象"},
      {panel->lblSocketHandleCaption, "套接字句柄"},
      {panel->lblAcceptExCaption, "AcceptEx信息"},
      {panel->lblContextCaption, "连接信息"},
      {panel->lblOnlineCaption, "在线信息"},
      {panel->lblWorkerCaption, "工作线程"},
      {panel->lblRunTimeCaption, "运行信息"},
  };
  for (const auto& c : captions) EXPECT_EQ(c.Label->text(), c.Caption);
  EXPECT_EQ(panel->lblRecvCaption->toolTip(), "double click to reset");
}

TEST_F(WindowTest, MonitorWithoutAServer) {
  QWidget parent;
  TFMMonitor* panel = TFMMonitor::CreateAsChild(&parent, nullptr, FDialogs);
  EXPECT_EQ(panel->lblsvrState->text(), "没有监控对象");
  EXPECT_TRUE(panel->lblPostRecvINfo->text().isEmpty());
  // Emits the signal by hand. With no server there is no state report, and the click must pass
  // without a message box.
  panel->lblWorkerCount->clicked();
  EXPECT_TRUE(FDialogs.Messages.isEmpty());
}

TEST_F(WindowTest, MonitorOfTheRunningUploadServer) {
  TfrmMain& w = Window();
  TFMMonitor& panel = *w.FMMonitor;
  // The panel watches the host's own server object, which stays the same while the service is
  // stopped and started.
  EXPECT_EQ(panel.IocpTcpServer(), &Host().UploadServer());
  // The first refresh after the panel's creation opened the rate interval: rate 0.
  EXPECT_TRUE(panel.lblPostRecvINfo->text().endsWith("速度(每秒处理个数):0"));
  panel.RefreshState();
  EXPECT_EQ(panel.lblsvrState->text(), "开启");

  // Two clients online and some bytes received.
  asio::io_context io;
  tcp::socket a(io), b(io);
  a.connect({asio::ip::make_address("127.0.0.1"), Host().UploadPort()});
  b.connect({asio::ip::make_address("127.0.0.1"), Host().UploadPort()});
  TIocpDataMonitor& statistics = Host().UploadServer().DataMonitor();
  // The server accepts on its own threads, so a client's connect can return before the server has
  // counted it.
  ASSERT_TRUE(WaitFor([&] { return Host().UploadServer().ClientCount() == 2; }));
  panel.RefreshState();
  // The first number is the clients online now, the one in brackets the highest count so far.
  EXPECT_EQ(panel.lblOnlineCounter->text(), "2(max.:2)");
  // Bytes that are no frame: counted as received, then the server drops the connection.
  asio::write(a, asio::buffer(std::string(100, '\0')));
  ASSERT_TRUE(WaitFor([&] { return statistics.FRecvSize > 0; }));
  panel.RefreshState();
  EXPECT_NE(panel.lblRecvdSize->text(), "0 TB, 0 GB, 0 MB, 0 KB, 0 B");

  a.close();
  b.close();
  // Waited for before clearing, so that the traffic of the two clients is over and cannot count
  // again afterwards.
  ASSERT_TRUE(WaitFor([&] { return Host().UploadServer().ClientCount() == 0; }));
  // A double-click on "接收信息" clears the statistics; the online maximum stays.
  QTest::mouseDClick(panel.lblRecvCaption, Qt::LeftButton);
  panel.RefreshState();
  // Only the start is compared; the speed at the end depends on when the refreshes happened.
  EXPECT_TRUE(panel.lblPostRecvINfo->text().startsWith("投递:0, 回应:0, "))
      << panel.lblPostRecvINfo->text().toStdString();
  EXPECT_TRUE(panel.lblSend->text().startsWith("投递:0, 回应:0, ")) << panel.lblSend->text().toStdString();
  EXPECT_EQ(panel.lblRecvdSize->text(), "0 TB, 0 GB, 0 MB, 0 KB, 0 B");
  EXPECT_EQ(panel.lblSentSize->text(), "0 TB, 0 GB, 0 MB, 0 KB, 0 B");
  EXPECT_EQ(panel.lblOnlineCounter->text(), "0(max.:2)");

  // A click on the worker count shows the server's state report.
  QTest::mouseClick(panel.lblWorkerCount, Qt::LeftButton);
  ASSERT_EQ(FDialogs.Messages.size(), 1);
  // Compared with a report taken now, which works because no client is connected and the workers
  // are idle.
  EXPECT_EQ(FDialogs.Messages[0].toStdString(), Host().UploadServer().WorkerStateReport());
}

// --- start-up dialogs ------------------------------------------------------------------

// A running copy of an executable of our own, in the test's home.
class RunningCopy {
 public:
  // The instance check goes by the executable's path, so a copy of sleep in the test's own
  // directory matches this process and no other. Its 30 seconds limit how long it can stay behind
  // if the test is cut short.
  explicit RunningCopy(const fs::path& dir) : FPath(dir / "copy-of-sleep") {
    fs::copy_file("/bin/sleep", FPath);
    FPid = fork();
    if (FPid == 0) {
      execl(FPath.c_str(), FPath.c_str(), "30", static_cast<char*>(nullptr));
      // Reached only when exec fails; _exit leaves without running the test process's exit
      // handlers in the child.
      _exit(127);
    }
    // Until exec has replaced the child's image, /proc shows the test binary.
    for (int i = 0; i < 500 && GetProcessImagePath(static_cast<std::uint32_t>(FPid)) != FPath.string(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~RunningCopy() {
    // Once the child has been reaped its process number may be given to another process, so it
    // must not be signalled any more.
    if (!FReaped) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  const fs::path& Path() const { return FPath; }
  // Whether the copy ended within a few seconds.
  bool Ended() {
    for (int i = 0; i < 500; ++i) {
      // WNOHANG returns at once while the child still runs. Reaping it also removes the zombie,
      // and the assignment records that for the destructor.
      if (waitpid(FPid, nullptr, WNOHANG) == FPid) return FReaped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  fs::path FPath;
  pid_t FPid = -1;
  bool FReaped = false;
};

TEST_F(WindowTest, SingleInstanceQuestion) {
  RunningCopy copy(FHome);
  // "-d" exactly as the first argument skips the check.
  EXPECT_TRUE(RunInstanceCheck({"-d"}, copy.Path(), FDialogs));
  EXPECT_TRUE(FDialogs.Asked.empty());

  // Anything else asks; No ends this process and leaves the other running.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"-D"}, {"/d"}, {"x", "-d"}}) {
    FDialogs.Asked.clear();
    FDialogs.Answers = {QMessageBox::No};
    EXPECT_FALSE(RunInstanceCheck(arguments, copy.Path(), FDialogs));
    ASSERT_EQ(FDialogs.Asked.size(), 1u);
  }
  // The question of the last round; the list is cleared at the start of each.
  const auto& asked = FDialogs.Asked[0];
  EXPECT_EQ(asked.Text, "已存在一个运行中的 图片服务器 实例,需要重启该实例吗?\r\n\r\n是:重启  否:关闭当前");
  EXPECT_EQ(asked.Icon, QMessageBox::Critical);
  EXPECT_EQ(asked.Buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(asked.Default, QMessageBox::No);

  // Yes ends the other copy and goes on.
  FDialogs.Answers = {QMessageBox::Yes};
  EXPECT_TRUE(RunInstanceCheck({}, copy.Path(), FDialogs));
  // The check only sends the request and does not wait, so the end of the copy is awaited here.
  EXPECT_TRUE(copy.Ended());

  // No other copy: no question.
  FDialogs.Asked.clear();
  // Ended() has reaped the copy, so no process with this path is left to be found.
  EXPECT_TRUE(RunInstanceCheck({}, copy.Path(), FDialogs));
  EXPECT_TRUE(FDialogs.Asked.empty());
}

TEST_F(WindowTest, FirstRunInputBox) {
  const fs::path fresh = FHome / "fresh";
  fs::create_directories(fresh);
  // A set answer plays OK with an edited text, which must end up in System.ini.
  FDialogs.InputAnswer = "10.0.0.5:Pictures";
  EXPECT_TRUE(RunDesktopFirstRun(fresh, FDialogs));
  ASSERT_EQ(FDialogs.Inputs.size(), 1u);
  ASSERT_EQ(FDialogs.Inputs[0].size(), 3);
  EXPECT_EQ(FDialogs.Inputs[0][0], "请输入或修改数据库连接信息");
  // The address offered when the home has no System.ini yet.
  EXPECT_EQ(FDialogs.Inputs[0][2], "127.0.0.1:RADEVEZEVOLocal");
  // The box says what the data connection is, for the driver the home names.
  const QString prompt = FDialogs.Inputs[0][1];
  EXPECT_TRUE(prompt.endsWith("\n\n数据连接:")) << prompt.toStdString();
  EXPECT_TRUE(prompt.contains("服务器:数据库")) << prompt.toStdString();
  EXPECT_TRUE(prompt.contains("sqlite") && prompt.contains("数据库名.db")) << prompt.toStdString();
  fs::create_directories(FHome / "pg");
  // Only the driver is named; the explanation in the prompt changes with it.
  std::ofstream(FHome / "pg" / "System.ini") << "[DataBase]\nDriver=postgresql\n";
  const QString postgres = DatabasePromptText(FHome / "pg");
  EXPECT_TRUE(postgres.contains("postgresql") && postgres.contains("数据库服务器的地址")) << postgres.toStdString();
  EXPECT_EQ(TIniFile(fresh / "System.ini").ReadString("DataBase", "File", "?"), "10.0.0.5:Pictures");
  EXPECT_TRUE(fs::exists(fresh / "firstrun"));
  // Any later start shows no box.
  EXPECT_FALSE(RunDesktopFirstRun(fresh, FDialogs));
  EXPECT_EQ(FDialogs.Inputs.size(), 1u);

  // Cancel (the provider gives back the text shown) still writes it and makes the marker.
  const fs::path other = FHome / "other";
  fs::create_directories(other);
  std::ofstream(other / "System.ini") << "[DataBase]\nFile=db1:Shop\n";
  FDialogs.InputAnswer.reset();
  EXPECT_TRUE(RunDesktopFirstRun(other, FDialogs));
  // The box offers what the existing file holds, not the built-in default.
  EXPECT_EQ(FDialogs.Inputs.back()[2], "db1:Shop");
  EXPECT_EQ(TIniFile(other / "System.ini").ReadString("DataBase", "File", "?"), "db1:Shop");
  EXPECT_TRUE(fs::exists(other / "firstrun"));
}

TEST(OperatorNotifier, MessagesFromAnyThreadBecomeBoxesOnTheGuiThread) {
  auto dialogs = std::make_shared<TScriptedDialogs>();
  TGuiOperatorNotifier notifier(dialogs);
  // join returns after Notify has finished on the other thread, so the next check sees that
  // nothing was shown there.
  std::thread([&] { notifier.Notify("数据库连接失败 ERROR refused"); }).join();
  EXPECT_TRUE(dialogs->Notifications.isEmpty());  // not shown on the calling thread
  ASSERT_TRUE(WaitFor([&] { return !dialogs->Notifications.isEmpty(); }));
  EXPECT_EQ(dialogs->Notifications, QStringList{"数据库连接失败 ERROR refused"});

  // A message after the provider is gone is dropped.
  std::weak_ptr<TScriptedDialogs> gone = dialogs;
  dialogs.reset();
  notifier.Notify("late");
  // Gives a late message its chance to be delivered before the test ends.
  QCoreApplication::processEvents();
  EXPECT_TRUE(gone.expired());
}

TEST(QtDialogs, OneNonBlockingBoxPerText) {
  TQtDialogProvider dialogs;
  dialogs.Notify("数据库连接失败 ERROR a");
  dialogs.Notify("数据库连接失败 ERROR a");  // returns at once, and shows no second box
  dialogs.Notify("数据库连接失败 ERROR b");
  // Counts the visible message boxes of the whole application, whoever opened them.
  auto boxes = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QMessageBox*>(w) && w->isVisible()) ++n;
    return n;
  };
  EXPECT_EQ(boxes(), 2);
  EXPECT_EQ(dialogs.OpenNotifications().size(), 2);
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->text().endsWith(" a")) {
      EXPECT_EQ(box->windowTitle(), "岚澈软件提示");
      box->close();
    }
  // close only schedules the deletion of the box, and its text leaves the set when that happens,
  // so the event loop has to run first.
  ASSERT_TRUE(WaitFor([&] { return dialogs.OpenNotifications().size() == 1; }));
  dialogs.Notify("数据库连接失败 ERROR a");  // closed, so it may show again
  EXPECT_EQ(dialogs.OpenNotifications().size(), 2);
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QMessageBox*>(w)) w->close();
  // Lets the closed boxes be deleted while the provider still exists; the result does not matter
  // here.
  WaitFor([&] { return dialogs.OpenNotifications().isEmpty(); });
}

}  // namespace
}  // namespace picserver
