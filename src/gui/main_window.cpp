/*
 * Builds the control window in code and ties its controls, timers and tray menu to the server
 * host. The constructor makes the controls first, then the monitor panel and the log page that
 * live in them, starts both services, loads the saved settings and finally starts the timers. From
 * then on an operator action or a timer tick becomes a host call, and the service buttons are
 * bound again from the host's active flags. The exit button, the tray's exit item and a due
 * restart all end in closeEvent, where FIfRestart skips the question and FClosed keeps the
 * teardown from running twice.
 */
#include "gui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

#include "common/paths.h"
#include "gui/dialogs.h"
#include "gui/log_page.h"
#include "gui/monitor_panel.h"
#include "shell/host.h"

namespace picserver {
namespace {

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }
std::string Utf8(const QString& text) { return text.toStdString(); }

// A service button offers exactly one action at a time.
void BindAction(QToolButton* button, QAction* action) {
  // setDefaultAction also adds the action to the button's own list, so the former one is taken out
  // first; otherwise start and stop would both stay attached after a switch.
  if (button->defaultAction() == action) return;
  if (button->defaultAction()) button->removeAction(button->defaultAction());
  button->setDefaultAction(action);
}

// The button gets no caption here: it shows the text of whichever action BindAction gives it.
QToolButton* ServiceButton(QWidget* parent, const char* name) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  button->setMinimumWidth(96);
  return button;
}

QPushButton* Button(QWidget* parent, const char* name, const QString& caption) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  return button;
}

}  // namespace

std::string WebPageAddress(const std::string& listen, std::uint16_t port) {
  // Every address: this machine's loopback reaches it, as it does the operator's browser.
  std::string host = listen.empty() || listen == "0.0.0.0" ? "127.0.0.1" : listen == "::" ? "::1" : listen;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port) + "/";
}

TfrmMain::TfrmMain(TServerHost& host, TDialogProvider& dialogs, TMainWindowOptions options)
    : QWidget(nullptr), FHost(host), FDialogs(dialogs) {
  // A value in the options wins over the desktop's answer. It is settled once here and then
  // decides whether hiding is allowed for the window's whole life.
  FTrayAvailable = options.TrayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  // Must come first: the panel, the log page and the service starts below use pnlMonitor, FLogMemo
  // and the port fields made here.
  BuildControls(options);

  FMMonitor = TFMMonitor::CreateAsChild(pnlMonitor, &FHost.UploadServer(), FDialogs);
  // The address is worked out when the panel calls this, so it follows a stop or a start on
  // another port. An empty string means the browsing service is not running.
  FMMonitor->SetWebAddress([this] {
    return FHost.BrowseActive() ? WebPageAddress(FHost.Config().Listen, FHost.BrowsePort()) : std::string();
  });
  // Made before the services start, so that what they log while starting reaches the page too.
  FLogPage = std::make_unique<TLogPage>(*FLogMemo);

  // Errors here escape: a window whose services cannot start is not made.
  StartService(&TServerHost::StartBrowseService, edtPort2);
  // When a start throws, this class's destructor does not run, but FLogPage is a member and is
  // still destroyed before the QWidget base deletes the memo.
  StartService(&TServerHost::StartUploadService, edtPort);
  // setChecked does not emit triggered, so showing the present state does not call RunOnStartup.
  pmmiStartUp->setChecked(FHost.IsRunOnStartup());
  FIfRestart = false;

  FormCreate();
  // Timers start after FormCreate, so a tick finds the host's settings already in the controls and
  // connected.
  tmrHide->start();
  tmrRestart->start();
  if (FTrayAvailable) TrayIcon->show();
}

TfrmMain::~TfrmMain() {
  // The logger must stop feeding the page before the memo goes.
  FLogPage.reset();
  // The panel is a child widget and lives until the QWidget base destructor runs; it is detached
  // from the host's server before that.
  if (FMMonitor) FMMonitor->SetIocpTcpServer(nullptr);
}

// Makes the widgets and their connections without reading the host, so the settings controls hold
// placeholder values until FormCreate fills them. The object names set here are what findChild
// looks for.
void TfrmMain::BuildControls(const TMainWindowOptions& options) {
  setObjectName("frmMain");
  setWindowTitle(tr("岚澈图片服务器"));
  // CustomizeWindowHint turns off the default title bar buttons, so only the ones listed appear: a
  // title and a close button, without minimise or maximise.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(821, 513);
  // Centred on the available area, which leaves out task bars. Without a primary screen the
  // position is left alone.
  if (QScreen* screen = QApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());

  // Each service has a start and a stop action with slots of their own; UpdateServiceButtons picks
  // the one its button carries.
  actOpen = new QAction(tr("启动服务"), this);
  actOpen->setObjectName("actOpen");
  actStop = new QAction(tr("停止服务"), this);
  actStop->setObjectName("actStop");
  actOpenViewSrv = new QAction(tr("启动服务"), this);
  actOpenViewSrv->setObjectName("actOpenViewSrv");
  actStopViewSrv = new QAction(tr("停止服务"), this);
  actStopViewSrv->setObjectName("actStopViewSrv");
  connect(actOpen, &QAction::triggered, this, &TfrmMain::actOpenExecute);
  connect(actStop, &QAction::triggered, this, &TfrmMain::actStopExecute);
  connect(actOpenViewSrv, &QAction::triggered, this, &TfrmMain::actOpenViewSrvExecute);
  connect(actStopViewSrv, &QAction::triggered, this, &TfrmMain::actStopViewSrvExecute);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 6, 8, 8);
  root->setSpacing(6);

  // Top: the settings group and the two buttons on its right.
  auto* top = new QHBoxLayout;
  root->addLayout(top);
  grpSettings = new QGroupBox(tr("设置"), this);
  grpSettings->setObjectName("grpSettings");
  top->addWidget(grpSettings, 1);
  auto* groupLayout = new QVBoxLayout(grpSettings);
  groupLayout->setContentsMargins(6, 4, 6, 6);
  pgcSettings = new QTabWidget(grpSettings);
  pgcSettings->setObjectName("pgcSettings");
  groupLayout->addWidget(pgcSettings);

  auto* storageTab = new QWidget;
  storageTab->setObjectName("tsStorageDir");
  auto* storageRow = new QHBoxLayout(storageTab);
  auto* storageLabel = new QLabel(tr("存储目录"), storageTab);
  storageLabel->setObjectName("lblBasePath");
  BasePathEdit = new QLineEdit(storageTab);
  BasePathEdit->setObjectName("BasePathEdit");
  btnSelDir = Button(storageTab, "btnSelDir", tr("选择目录"));
  storageRow->addWidget(storageLabel);
  storageRow->addWidget(BasePathEdit, 1);
  storageRow->addWidget(btnSelDir);
  pgcSettings->addTab(storageTab, tr("存储目录"));

  auto* otherTab = new QWidget;
  otherTab->setObjectName("tsOther");
  auto* otherGrid = new QGridLayout(otherTab);
  otherGrid->setVerticalSpacing(4);
  btnClear = Button(otherTab, "btnClear", tr("清空实时日志"));
  cbAutoRestart = new QCheckBox(tr("于以下时间前后重启"), otherTab);
  cbAutoRestart->setObjectName("cbAutoRestart");
  teAutoRestart = new QTimeEdit(otherTab);
  teAutoRestart->setObjectName("teAutoRestart");
  teAutoRestart->setDisplayFormat("HH:mm");
  teAutoRestart->setTime(QTime(0, 0));
  cbAutoClean = new QCheckBox(tr("启动时清理"), otherTab);
  cbAutoClean->setObjectName("cbAutoClean");
  seExpireDays = new QSpinBox(otherTab);
  seExpireDays->setObjectName("seExpireDays");
  // The spin box clamps to this range: setValue(400) would show 180.
  seExpireDays->setRange(0, 180);
  seExpireDays->setValue(180);
  auto* daysLabel = new QLabel(tr("天前的数据"), otherTab);
  daysLabel->setObjectName("lblExpireDays");
  btnClean = Button(otherTab, "btnClean", tr("立即清理"));
  otherGrid->addWidget(cbAutoRestart, 0, 0);
  otherGrid->addWidget(teAutoRestart, 0, 1);
  otherGrid->addWidget(btnClear, 0, 3);
  otherGrid->addWidget(cbAutoClean, 1, 0);
  otherGrid->addWidget(seExpireDays, 1, 1);
  otherGrid->addWidget(daysLabel, 1, 2);
  otherGrid->addWidget(btnClean, 1, 3);
  otherGrid->setColumnStretch(4, 1);
  pgcSettings->addTab(otherTab, tr("其他设置"));

  auto* portTab = new QWidget;
  portTab->setObjectName("tsPorts");
  auto* portGrid = new QGridLayout(portTab);
  portGrid->setVerticalSpacing(4);
  auto* uploadLabel = new QLabel(tr("图片上传服务"), portTab);
  uploadLabel->setObjectName("lblUploadPort");
  edtPort = new QLineEdit(options.UploadPortText, portTab);
  edtPort->setObjectName("edtPort");
  btnOpen = ServiceButton(portTab, "btnOpen");
  auto* browseLabel = new QLabel(tr("图片浏览服务"), portTab);
  browseLabel->setObjectName("lblBrowsePort");
  edtPort2 = new QLineEdit(options.BrowsePortText, portTab);
  edtPort2->setObjectName("edtPort2");
  btnStartService = ServiceButton(portTab, "btnStartService");
  portGrid->addWidget(uploadLabel, 0, 0);
  portGrid->addWidget(edtPort, 0, 1);
  portGrid->addWidget(btnOpen, 0, 2);
  portGrid->addWidget(browseLabel, 1, 0);
  portGrid->addWidget(edtPort2, 1, 1);
  portGrid->addWidget(btnStartService, 1, 2);
  portGrid->setColumnStretch(3, 1);
  pgcSettings->addTab(portTab, tr("端口设置"));

  auto* buttons = new QVBoxLayout;
  top->addLayout(buttons);
  btnHide = Button(this, "btnHide", tr("隐藏"));
  btnExit = Button(this, "btnExit", tr("退出"));
  buttons->addSpacing(10);
  buttons->addWidget(btnHide);
  buttons->addWidget(btnExit);
  buttons->addStretch(1);

  // Main area: the monitor panel first, then the log page.
  pgcMain = new QTabWidget(this);
  pgcMain->setObjectName("pgcMain");
  root->addWidget(pgcMain, 1);
  // Created without a parent, like the memo below; addTab hands both to the tab widget, which
  // deletes them with the window.
  pnlMonitor = new QWidget;
  pnlMonitor->setObjectName("pnlMonitor");
  pgcMain->addTab(pnlMonitor, tr("监控面板"));
  FLogMemo = new QPlainTextEdit;
  FLogMemo->setObjectName("Memo1");
  FLogMemo->setReadOnly(true);
  FLogMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  FLogMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  FLogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  pgcMain->addTab(FLogMemo, tr("实时日志"));
  pgcMain->setCurrentIndex(0);

  connect(btnSelDir, &QPushButton::clicked, this, &TfrmMain::btnSelDirClick);
  connect(btnClear, &QPushButton::clicked, this, &TfrmMain::btnClearClick);
  connect(btnExit, &QPushButton::clicked, this, &TfrmMain::btnExitClick);
  connect(btnHide, &QPushButton::clicked, this, &TfrmMain::btnHideClick);
  connect(btnClean, &QPushButton::clicked, this, &TfrmMain::btnCleanClick);

  tmrHide = new QTimer(this);
  tmrHide->setObjectName("tmrHide");
  // Counted from the start in the constructor, not from the first show. It fires once, while
  // tmrRestart below repeats every ten seconds.
  tmrHide->setInterval(5000);
  tmrHide->setSingleShot(true);
  connect(tmrHide, &QTimer::timeout, this, &TfrmMain::tmrHideTimer);
  tmrRestart = new QTimer(this);
  tmrRestart->setObjectName("tmrRestart");
  tmrRestart->setInterval(10000);
  connect(tmrRestart, &QTimer::timeout, this, &TfrmMain::tmrRestartTimer);

  pmTray = new QMenu(this);
  pmTray->setObjectName("pmTray");
  FShowHideItem = pmTray->addAction(tr("显示/隐藏"));
  FShowHideItem->setObjectName("N1");
  pmmiStartUp = pmTray->addAction(tr("开机启动"));
  pmmiStartUp->setObjectName("pmmiStartUp");
  pmmiStartUp->setCheckable(true);
  pmTray->addSeparator();
  FExitItem = pmTray->addAction(tr("退出"));
  FExitItem->setObjectName("N3");
  connect(FShowHideItem, &QAction::triggered, this, &TfrmMain::ShowHideItemClick);
  connect(pmmiStartUp, &QAction::triggered, this, &TfrmMain::pmmiStartUpClick);
  connect(FExitItem, &QAction::triggered, this, &TfrmMain::ExitItemClick);

  TrayIcon = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_DriveNetIcon), this);
  TrayIcon->setObjectName("TrayIcon");
  TrayIcon->setToolTip(tr("岚澈图片服务器"));
  TrayIcon->setContextMenu(pmTray);
  // Other activation reasons, such as a single click, are ignored.
  connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) TrayIconDblClick();
  });
}

void TfrmMain::FormCreate() {
  // The host restored Server.ini, gave a blank directory its default and made the
  // "server_photo" marker; the controls show what it holds.
  const THostSettings& s = FHost.Settings();
  BasePathEdit->setText(Text(s.StorageDir));
  cbAutoClean->setChecked(s.CleanAtStart);
  cbAutoRestart->setChecked(s.AutoRestart);
  seExpireDays->setValue(s.ExpireDays);
  // The seconds stay in the control's value although its HH:mm format does not show them.
  teAutoRestart->setTime(QTime(s.RestartTime.Hour, s.RestartTime.Minute, s.RestartTime.Second));
  // Connected only after the controls are filled, so loading the settings does not send them back
  // to the host as changes.
  ConnectSettings();
}

void TfrmMain::ConnectSettings() {
  // The controls hold the settings while the program runs; each change goes to the host
  // at once, so that whatever it saves or publishes is what the operator sees.
  connect(BasePathEdit, &QLineEdit::textChanged, this,
          [this](const QString& text) { FHost.SetStorageDirText(Utf8(text)); });
  connect(cbAutoClean, &QCheckBox::toggled, this, [this](bool on) { FHost.SetCleanAtStart(on); });
  connect(cbAutoRestart, &QCheckBox::toggled, this, [this](bool on) { FHost.SetAutoRestart(on); });
  connect(seExpireDays, &QSpinBox::valueChanged, this, [this](int days) { FHost.SetExpireDays(days); });
  connect(teAutoRestart, &QTimeEdit::timeChanged, this, [this](QTime time) {
    FHost.SetRestartTime(TTimeOfDay{time.hour(), time.minute(), time.second()});
  });
}

// Reads the host instead of remembering clicks, so the buttons come out right after a failed start
// as well. Nothing calls it when the host changes by itself; callers run it after a start, a stop
// or a renewed show.
void TfrmMain::UpdateServiceButtons() {
  BindAction(btnOpen, FHost.UploadActive() ? actStop : actOpen);
  BindAction(btnStartService, FHost.BrowseActive() ? actStopViewSrv : actOpenViewSrv);
}

// start chooses the service. The field's text goes to the host as typed, and a text it cannot use
// comes back as an exception.
void TfrmMain::StartService(void (TServerHost::*start)(std::string_view), QLineEdit* portField) {
  try {
    (FHost.*start)(Utf8(portField->text()));
  } catch (...) {
    // A failed start needs the buttons set too, so that the start action stays on offer for
    // another try.
    UpdateServiceButtons();
    throw;
  }
  UpdateServiceButtons();
}

// For calls from the event loop: Qt does not support exceptions that leave a slot, so the error
// ends in a box here.
void TfrmMain::StartServiceByOperator(void (TServerHost::*start)(std::string_view), QLineEdit* portField) {
  try {
    StartService(start, portField);
  } catch (const std::exception& e) {
    FDialogs.ShowError(this, Text(e.what()));
  }
}

void TfrmMain::actOpenExecute() { StartServiceByOperator(&TServerHost::StartUploadService, edtPort); }

void TfrmMain::actStopExecute() {
  FHost.StopUploadService();
  UpdateServiceButtons();
}

void TfrmMain::actOpenViewSrvExecute() { StartServiceByOperator(&TServerHost::StartBrowseService, edtPort2); }

void TfrmMain::actStopViewSrvExecute() {
  FHost.StopBrowseService();
  UpdateServiceButtons();
}

void TfrmMain::btnSelDirClick() {
  std::optional<QString> chosen = FDialogs.PickFolder(this, tr("选择图片存储目录"), BasePathEdit->text());
  std::optional<std::string> folder;
  // Cancel is passed on as an empty optional instead of ending the click; the host decides which
  // directory is shown then.
  if (chosen) folder = Utf8(*chosen);
  BasePathEdit->setText(Text(FHost.PickStorageDir(folder)));
}

void TfrmMain::btnClearClick() { FLogPage->Clear(); }

void TfrmMain::btnExitClick() { close(); }

void TfrmMain::btnHideClick() {
  // Without a notification area a hidden window could never come back; it is minimised.
  if (FTrayAvailable)
    hide();
  else
    showMinimized();
  // This is the difference from ShowHideItemClick, which hides the window without calling the
  // host.
  FHost.HideAndStartScanner();
}

void TfrmMain::btnCleanClick() {
  const auto answer = FDialogs.Ask(this, QMessageBox::Warning, tr("是否确认立即清理过期文件"),
                                   QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, true);
  // Any other answer, including a box closed without a choice, starts nothing.
  if (answer == QMessageBox::Yes) FHost.StartCleaner();
}

void TfrmMain::tmrHideTimer() {
  // A fired single-shot timer is already stopped; this matters when the slot is called directly
  // before the five seconds are over.
  tmrHide->stop();
  if (FTrayAvailable) hide();
  // Runs whether or not the window could hide, so the background work does not depend on a
  // notification area.
  FHost.StartBackgroundTasks();
}

void TfrmMain::tmrRestartTimer() {
  // Paused during the check, so that no second tick can come in before the first is finished.
  tmrRestart->stop();
  if (FHost.RestartCheck()) {
    // Set before the close is queued, because closeEvent reads it to skip the exit question.
    FIfRestart = true;
    // Closed outside the timer's handler, so the host is not re-entered from its check.
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
  }
  // Started again even when a restart is due: the close is only queued, and FormClose stops the
  // timer for good.
  tmrRestart->start();
}

void TfrmMain::TrayIconDblClick() {
  // show alone can leave the window beneath others, so it is raised and activated as well. The
  // buttons are refreshed because a service may have changed while it was hidden.
  show();
  raise();
  activateWindow();
  UpdateServiceButtons();
}

void TfrmMain::ShowHideItemClick() {
  // Qt counts a minimised window as visible, so the item hides it rather than restoring it.
  if (isVisible())
    hide();
  else
    show();
  UpdateServiceButtons();
}

void TfrmMain::pmmiStartUpClick() {
  // Qt flips a checkable action before it emits triggered, so this is already the state the
  // operator asked for.
  const bool on = pmmiStartUp->isChecked();
  try {
    FHost.RunOnStartup(on);
  } catch (const std::exception& e) {
    FDialogs.ShowError(this, Text(e.what()));
  }
}

void TfrmMain::ExitItemClick() { close(); }

void TfrmMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for example when a minimised window is
  // restored; the host hears only of shows made by the program.
  if (!event->spontaneous()) FHost.WindowShown();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  // A close after the final one is accepted at once, without a second question or a second
  // shutdown.
  if (FClosed) {
    event->accept();
    return;
  }
  QDir::setCurrent(Text(Utf8FromPath(FHost.Home())));
  if (!FIfRestart) {
    const auto answer = FDialogs.Ask(this, QMessageBox::NoIcon, tr("您确认要退出吗?"),
                                     QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok);
    // Closing the question itself also lands here, and the window and both services carry on.
    if (answer != QMessageBox::Ok) {
      event->ignore();
      return;
    }
  }
  event->accept();
  FormClose();
}

// FClosed is set first, so a close that arrives during the teardown passes straight through
// closeEvent. The timers stop before the host is shut down or restarted, so no tick reaches it
// afterwards. Closed is emitted on both paths, also when the restart could not launch a new
// process.
void TfrmMain::FormClose() {
  FClosed = true;
  tmrHide->stop();
  tmrRestart->stop();
  TrayIcon->hide();
  if (FIfRestart)
    FHost.Restart();  // returns only when the new process could not be started
  else
    FHost.Shutdown();
  emit Closed();
}

}  // namespace picserver
