#pragma once
// TFMMonitor: the monitor panel of the upload service's TCP server. Once a second it
// shows the server's state and statistics, the run time and the process's memory.
// GUI thread only.

#include <QFrame>
#include <QLabel>
#include <QTimer>

#include <functional>
#include <string>

namespace picserver {

class TCoderTcpServer;
class TDialogProvider;

// A label that reports clicks and double-clicks.
class TClickLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
 signals:
  void clicked();
  void doubleClicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

class TFMMonitor : public QFrame {
  Q_OBJECT
 public:
  // Sets lblFirstRunTime to "启动时间:" and the creation time. dialogs shows the worker
  // state report and must outlive the panel.
  TFMMonitor(QWidget* owner, TDialogProvider& dialogs);

  // A panel inside pvParent, filling it, bound to pvIOCPTcpServer (which must outlive the
  // panel, or be unbound first), refreshed once at once and then every second.
  static TFMMonitor* CreateAsChild(QWidget* pvParent, TCoderTcpServer* pvIOCPTcpServer, TDialogProvider& dialogs);

  TCoderTcpServer* IocpTcpServer() const { return FIocpTcpServer; }
  void SetIocpTcpServer(TCoderTcpServer* server) { FIocpTcpServer = server; }
  // Where the web page is, asked at each refresh; empty while the browsing service is
  // stopped. Unset: the panel shows the service as stopped.
  void SetWebAddress(std::function<std::string()> address) { FWebAddress = std::move(address); }

  void LoadCaptions();
  void RefreshState();

  QTimer* tmrReader;

 private slots:
  void lblRecvCaptionDblClick();
  void lblWorkerCountClick();

 private:
  QLabel* AddValue(const char* name);

  TCoderTcpServer* FIocpTcpServer = nullptr;
  TDialogProvider& FDialogs;
  std::function<std::string()> FWebAddress;

 public:
  // Caption labels.
  QLabel *lblStateCaption, *lblSendCaption, *lblSendQueueCaption, *lblSendRequestCaption, *lblSocketHandleCaption,
      *lblAcceptExCaption, *lblContextCaption, *lblOnlineCaption, *lblWorkerCaption, *lblRunTimeCaption,
      *lblBillsFiledCaption, *lblFilingErrorsCaption, *lblWebAddressCaption;
  TClickLabel* lblRecvCaption;
  // Value labels.
  QLabel *lblsvrState, *lblFirstRunTime, *lblPostRecvINfo, *lblRecvdSize, *lblSend, *lblSentSize, *lblSendQueue,
      *lblSendRequest, *lblSocketHandle, *lblAcceptEx, *lblContextInfo, *lblOnlineCounter, *lblRunTimeINfo, *lblPCInfo,
      *lblBillsFiled, *lblFilingErrors, *lblWebAddress;
  TClickLabel* lblWorkerCount;
};

}  // namespace picserver
