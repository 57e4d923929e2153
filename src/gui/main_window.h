#pragma once
// TfrmMain: the control window over the server host. It draws the host's state and turns
// each operator action into one host call; every behaviour lives in the host.
// GUI thread only.

#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QAction;
class QCheckBox;
class QGroupBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QSystemTrayIcon;
class QTabWidget;
class QTimeEdit;
class QTimer;
class QToolButton;

namespace picserver {

class TDialogProvider;
class TFMMonitor;
class TLogPage;
class TServerHost;

// The web page's address on the browsing port, for a browser on this machine: the
// listening address, or the loopback when the service listens on every address.
std::string WebPageAddress(const std::string& listen, std::uint16_t port);

struct TMainWindowOptions {
  // The port fields' initial texts; the ports are not saved.
  QString UploadPortText = QStringLiteral("9983");
  QString BrowsePortText = QStringLiteral("12138");
  // Whether the desktop has a notification area; empty: ask QSystemTrayIcon. Without
  // one the window never hides itself, since nothing could bring it back.
  std::optional<bool> TrayAvailable;
};

class TfrmMain : public QWidget {
  Q_OBJECT
 public:
  // Creates the window hidden, with the monitor panel, the log page fed by the shared
  // logger, and both services started (browsing, then upload). A service that cannot
  // start raises its error (THostError) and no window is made. host and dialogs must
  // outlive the window.
  TfrmMain(TServerHost& host, TDialogProvider& dialogs, TMainWindowOptions options = {});
  ~TfrmMain() override;

  void UpdateServiceButtons();
  bool IfRestart() const { return FIfRestart; }
  bool TrayAvailable() const { return FTrayAvailable; }
  TLogPage& LogPage() { return *FLogPage; }

 signals:
  // The window has closed for good (exit or restart): the program should end.
  void Closed();

 public slots:
  void actOpenExecute();
  void actStopExecute();
  void actOpenViewSrvExecute();
  void actStopViewSrvExecute();
  void btnSelDirClick();
  void btnClearClick();
  void btnExitClick();
  void btnHideClick();
  void btnCleanClick();
  void tmrHideTimer();
  void tmrRestartTimer();
  void TrayIconDblClick();
  void ShowHideItemClick();
  void pmmiStartUpClick();
  void ExitItemClick();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls(const TMainWindowOptions& options);
  void FormCreate();
  void ConnectSettings();
  // A start that fails raises its error; ByOperator shows it in the error box instead.
  void StartService(void (TServerHost::*start)(std::string_view), QLineEdit* portField);
  void StartServiceByOperator(void (TServerHost::*start)(std::string_view), QLineEdit* portField);
  void FormClose();

  TServerHost& FHost;
  TDialogProvider& FDialogs;
  bool FTrayAvailable = false;
  bool FIfRestart = false;
  bool FClosed = false;
  std::unique_ptr<TLogPage> FLogPage;
  // Under their own names here; objectName keeps the operator documentation's ("Memo1",
  // "N1", "N3"), by which tests find them.
  QPlainTextEdit* FLogMemo = nullptr;
  QAction* FShowHideItem = nullptr;
  QAction* FExitItem = nullptr;

 public:
  // Controls, under the names the operator documentation uses.
  QGroupBox* grpSettings;
  QTabWidget* pgcSettings;
  QTabWidget* pgcMain;
  QLineEdit* BasePathEdit;
  QPushButton* btnSelDir;
  QPushButton* btnClear;
  QCheckBox* cbAutoRestart;
  QTimeEdit* teAutoRestart;
  QCheckBox* cbAutoClean;
  QSpinBox* seExpireDays;
  QPushButton* btnClean;
  QLineEdit* edtPort;
  QToolButton* btnOpen;
  QLineEdit* edtPort2;
  QToolButton* btnStartService;
  QPushButton* btnHide;
  QPushButton* btnExit;
  QWidget* pnlMonitor;
  TFMMonitor* FMMonitor = nullptr;

  QAction* actOpen;
  QAction* actStop;
  QAction* actOpenViewSrv;
  QAction* actStopViewSrv;

  QTimer* tmrHide;
  QTimer* tmrRestart;
  QSystemTrayIcon* TrayIcon;
  QMenu* pmTray;
  QAction* pmmiStartUp;
};

}  // namespace picserver
