/*
 * Shows a bound TCP server's state in a grid of caption and value labels, refilled by a one-second
 * timer. On each refresh the statistics block updates its speeds, the counters are copied into a
 * plain TMonitorReading, filing totals and the web address are added, and FormatMonitorTexts turns
 * the result into the label strings. The constructor neither fills the captions nor starts the
 * timer; CreateAsChild does both, in the order they need. The server pointer is borrowed and may
 * be null, so the refresh and both click handlers test it first.
 */
#include "gui/monitor_panel.h"

#include <QGridLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "common/ole_date.h"
#include "gui/dialogs.h"
#include "gui/monitor_text.h"
#include "gui/run_time_info.h"
#include "gui/translation.h"
#include "maintenance/maintenance.h"
#include "platform/working_set.h"
#include "upload/upload_server.h"

namespace picserver {
namespace {

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }

// Copies field by field and takes no lock. The two Speed_ fields are taken as they stand, which is
// why RefreshState calls CalcSpeed before this.
TMonitorReading Read(const TCoderTcpServer& server, const TIocpDataMonitor& m) {
  TMonitorReading r;
  r.Active = server.Active();
  r.ClientCount = server.ClientCount();
  r.WorkerCount = server.WorkerCount();
  r.PostWSARecvCounter = m.FPostWSARecvCounter;
  r.ResponseWSARecvCounter = m.FResponseWSARecvCounter;
  r.PostWSASendCounter = m.FPostWSASendCounter;
  r.ResponseWSASendCounter = m.FResponseWSASendCounter;
  r.Speed_WSARecvResponse = m.FSpeed_WSARecvResponse;
  r.Speed_WSASendResponse = m.FSpeed_WSASendResponse;
  r.RecvSize = m.FRecvSize;
  r.SentSize = m.FSentSize;
  r.PushSendQueueCounter = m.FPushSendQueueCounter;
  r.PostSendObjectCounter = m.FPostSendObjectCounter;
  r.ResponseSendObjectCounter = m.FResponseSendObjectCounter;
  r.SendRequestAbortCounter = m.FSendRequestAbortCounter;
  r.SendRequestCreateCounter = m.FSendRequestCreateCounter;
  r.SendRequestOutCounter = m.FSendRequestOutCounter;
  r.SendRequestReturnCounter = m.FSendRequestReturnCounter;
  r.AcceptExObjectCounter = m.FAcceptExObjectCounter;
  r.PostWSAAcceptExCounter = m.FPostWSAAcceptExCounter;
  r.ResponseWSAAcceptExCounter = m.FResponseWSAAcceptExCounter;
  r.HandleCreateCounter = m.FHandleCreateCounter;
  r.HandleDestroyCounter = m.FHandleDestroyCounter;
  r.ContextCreateCounter = m.FContextCreateCounter;
  r.ContextOutCounter = m.FContextOutCounter;
  r.ContextReturnCounter = m.FContextReturnCounter;
  r.MaxOnlineCount = m.FMaxOnlineCount;
  return r;
}

}  // namespace

// A release counts as a click only if it is still inside the label. Qt sends the release to the
// label that got the press even when the pointer has left it, so dragging off before letting go
// cancels the click.
void TClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

// Qt delivers a double-click as press, release, double-click, release, so clicked is also emitted,
// before and after this signal. A label that connects both signals must allow for that; here each
// label connects just one.
void TClickLabel::mouseDoubleClickEvent(QMouseEvent* event) {
  QLabel::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton) emit doubleClicked();
}

// Rows 0 to 16 hold the labels, with captions in column 0 and values in columns 1 and 2. Labels,
// layout and timer are children of the panel, so Qt deletes them with it and no destructor is
// needed.
TFMMonitor::TFMMonitor(QWidget* owner, TDialogProvider& dialogs) : QFrame(owner), FDialogs(dialogs) {
  setObjectName("FMMonitor");
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(12, 8, 12, 8);
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(2);
  auto caption = [&](const char* name, int row) {
    auto* label = new QLabel(this);
    label->setObjectName(name);
    grid->addWidget(label, row, 0, Qt::AlignRight | Qt::AlignVCenter);
    return label;
  };
  // By default a value spans columns 1 and 2. Row 0 passes a span of 1 twice, to put the state and
  // the start time side by side.
  auto value = [&](QLabel* label, const char* name, int row, int column = 1, int span = 2) {
    label->setObjectName(name);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(label, row, column, 1, span, Qt::AlignLeft | Qt::AlignVCenter);
    return label;
  };

  lblStateCaption = caption("lblStateCaption", 0);
  lblsvrState = value(new QLabel(this), "lblsvrState", 0, 1, 1);
  lblFirstRunTime = value(new QLabel(this), "lblFirstRunTime", 0, 2, 1);
  // Not made through caption(), which creates a plain QLabel, because this caption must report
  // double-clicks.
  lblRecvCaption = new TClickLabel(this);
  lblRecvCaption->setObjectName("lblRecvCaption");
  lblRecvCaption->setToolTip("double click to reset");
  grid->addWidget(lblRecvCaption, 1, 0, Qt::AlignRight | Qt::AlignVCenter);
  lblPostRecvINfo = value(new QLabel(this), "lblPostRecvINfo", 1);
  lblRecvdSize = value(new QLabel(this), "lblRecvdSize", 2);
  lblSendCaption = caption("lblSendCaption", 3);
  lblSend = value(new QLabel(this), "lblSend", 3);
  lblSentSize = value(new QLabel(this), "lblSentSize", 4);
  lblSendQueueCaption = caption("lblSendQueueCaption", 5);
  lblSendQueue = value(new QLabel(this), "lblSendQueue", 5);
  lblSendRequestCaption = caption("lblSendRequestCaption", 6);
  lblSendRequest = value(new QLabel(this), "lblSendRequest", 6);
  lblSocketHandleCaption = caption("lblSocketHandleCaption", 7);
  lblSocketHandle = value(new QLabel(this), "lblSocketHandle", 7);
  lblAcceptExCaption = caption("lblAcceptExCaption", 8);
  lblAcceptEx = value(new QLabel(this), "lblAcceptEx", 8);
  lblContextCaption = caption("lblContextCaption", 9);
  lblContextInfo = value(new QLabel(this), "lblContextInfo", 9);
  lblOnlineCaption = caption("lblOnlineCaption", 10);
  lblOnlineCounter = value(new QLabel(this), "lblOnlineCounter", 10);
  QFont larger = lblOnlineCounter->font();
  larger.setPointSizeF(larger.pointSizeF() * 1.2);
  lblOnlineCounter->setFont(larger);
  lblWorkerCaption = caption("lblWorkerCaption", 11);
  lblWorkerCount = new TClickLabel(this);
  value(lblWorkerCount, "lblWorkerCount", 11);
  // Undoes the text selection that value() has just switched on, so the mouse serves for clicking
  // alone. It must therefore come after the value() call.
  lblWorkerCount->setTextInteractionFlags(Qt::NoTextInteraction);
  lblWorkerCount->setCursor(Qt::PointingHandCursor);
  lblWorkerCount->setStyleSheet("color: blue;");
  lblRunTimeCaption = caption("lblRunTimeCaption", 12);
  lblRunTimeINfo = value(new QLabel(this), "lblRunTimeINfo", 12);
  lblPCInfo = value(new QLabel(this), "lblPCInfo", 13);
  lblBillsFiledCaption = caption("lblBillsFiledCaption", 14);
  lblBillsFiled = value(new QLabel(this), "lblBillsFiled", 14);
  lblFilingErrorsCaption = caption("lblFilingErrorsCaption", 15);
  lblFilingErrors = value(new QLabel(this), "lblFilingErrors", 15);
  lblWebAddressCaption = caption("lblWebAddressCaption", 16);
  lblWebAddress = value(new QLabel(this), "lblWebAddress", 16);
  // A link the operator can open; the address is this program's own page.
  lblWebAddress->setTextInteractionFlags(Qt::TextBrowserInteraction);
  // QLabel then opens the link in the desktop's browser itself, and no slot for linkActivated is
  // needed.
  lblWebAddress->setOpenExternalLinks(true);
  // Spare width goes to column 2 and spare height to the empty row 17, one past the last label, so
  // the rows stay packed at the top. A new row at the bottom means moving this index too.
  grid->setColumnStretch(2, 1);
  grid->setRowStretch(17, 1);

  // Written once; no refresh touches it. It is the moment the panel was built, whereas the run
  // time in lblRunTimeINfo counts from ProcessStartTime, so the two need not agree exactly.
  lblFirstRunTime->setText(tr("启动时间:") + Text(FormatOleDate(NowOleDate())));

  // Created stopped, so no refresh is due before the caller has bound a server and started it.
  tmrReader = new QTimer(this);
  tmrReader->setObjectName("tmrReader");
  tmrReader->setInterval(1000);
  connect(tmrReader, &QTimer::timeout, this, &TFMMonitor::RefreshState);
  connect(lblRecvCaption, &TClickLabel::doubleClicked, this, &TFMMonitor::lblRecvCaptionDblClick);
  connect(lblWorkerCount, &TClickLabel::clicked, this, &TFMMonitor::lblWorkerCountClick);
}

// Adds the panel to the layout pvParent already has, or installs a vertical one without margins.
// pvParent must not be null; it becomes the panel's owner, so the caller does not delete the
// returned pointer.
TFMMonitor* TFMMonitor::CreateAsChild(QWidget* pvParent, TCoderTcpServer* pvIOCPTcpServer, TDialogProvider& dialogs) {
  auto* panel = new TFMMonitor(pvParent, dialogs);
  panel->LoadCaptions();
  auto* layout = pvParent->layout();
  if (!layout) {
    layout = new QVBoxLayout(pvParent);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  layout->addWidget(panel);
  panel->SetIocpTcpServer(pvIOCPTcpServer);
  panel->tmrReader->start();
  // Fills the labels now instead of after the first interval. No web address function is set yet,
  // so this pass shows the browsing service as stopped until a refresh that follows SetWebAddress.
  panel->RefreshState();
  return panel;
}

// tr() looks the texts up at the time of the call, so calling this again picks up a newly
// installed translation. The start time label is not among them and keeps its wording.
void TFMMonitor::LoadCaptions() {
  lblStateCaption->setText(tr("服务状态"));
  lblRecvCaption->setText(tr("接收信息"));
  lblSendCaption->setText(tr("发送信息"));
  lblSendQueueCaption->setText(tr("发送队列"));
  lblSendRequestCaption->setText(tr("发送请求对象"));
  lblSocketHandleCaption->setText(tr("套接字句柄"));
  lblAcceptExCaption->setText(tr("AcceptEx信息"));
  lblContextCaption->setText(tr("连接信息"));
  lblOnlineCaption->setText(tr("在线信息"));
  lblWorkerCaption->setText(tr("工作线程"));
  lblRunTimeCaption->setText(tr("运行信息"));
  lblBillsFiledCaption->setText(tr("已归档"));
  lblFilingErrorsCaption->setText(tr("归档错误"));
  lblWebAddressCaption->setText(tr("网页地址"));
}

void TFMMonitor::RefreshState() {
  if (!FIocpTcpServer) {
    // Only the state label changes here; the others keep the texts of the last refresh that had a
    // server.
    lblsvrState->setText(CoreText(kMonitorNoServer));
    return;
  }
  // Our server creates its statistics block with itself, so the state "没有创建监控器"
  // of a server without one cannot arise here.
  TIocpDataMonitor& statistics = FIocpTcpServer->DataMonitor();
  // Must run before Read, which copies the speeds. It runs once for each RefreshState, whether the
  // timer or a direct call caused it.
  statistics.CalcSpeed();
  TMonitorReading reading = Read(*FIocpTcpServer, statistics);
  // These totals come from the maintenance module, not from the bound server.
  const TMaintenanceCounters& filing = MaintenanceCounters();
  reading.BillsFiled = filing.BillsFiled;
  reading.PicturesFiled = filing.PicturesFiled;
  reading.FilingErrors = filing.FilingErrors;
  // Calling an unset std::function would throw, hence the test. WebAddress then stays empty, which
  // the formatter shows as the stopped text.
  if (FWebAddress) reading.WebAddress = FWebAddress();
  const TMonitorTexts t =
      FormatMonitorTexts(reading, GetWorkingSetSize(CurrentProcessId()), TRunTimeINfoTools::GetRunTimeINfo(),
                         [](const char* chinese) { return ProgramText(chinese).toStdString(); });
  lblsvrState->setText(Text(t.svrState));
  lblPostRecvINfo->setText(Text(t.PostRecvINfo));
  lblRecvdSize->setText(Text(t.RecvdSize));
  lblSend->setText(Text(t.Send));
  lblSendRequest->setText(Text(t.SendRequest));
  lblSendQueue->setText(Text(t.SendQueue));
  lblSentSize->setText(Text(t.SentSize));
  lblAcceptEx->setText(Text(t.AcceptEx));
  lblSocketHandle->setText(Text(t.SocketHandle));
  lblContextInfo->setText(Text(t.ContextInfo));
  lblOnlineCounter->setText(Text(t.OnlineCounter));
  lblWorkerCount->setText(Text(t.WorkerCount));
  lblRunTimeINfo->setText(Text(t.RunTimeINfo));
  lblPCInfo->setText(Text(t.PCInfo));
  lblBillsFiled->setText(Text(t.BillsFiled));
  lblFilingErrors->setText(Text(t.FilingErrors));
  // The label reads its text as HTML, so the address is escaped once for both the href and the
  // visible part: an & becomes &amp;. The link depends on reading.WebAddress, because t.WebAddress
  // holds the stopped message when there is no address.
  QString address = Text(t.WebAddress).toHtmlEscaped();
  if (!reading.WebAddress.empty()) address = "<a href=\"" + address + "\">" + address + "</a>";
  // Set only on a change, so a link being clicked is not replaced under the mouse.
  if (lblWebAddress->text() != address) lblWebAddress->setText(address);
}

// Clears the whole statistics block, not just the receive counters under whose caption it sits.
// The labels follow at the next refresh, as none is forced here.
void TFMMonitor::lblRecvCaptionDblClick() {
  if (FIocpTcpServer) FIocpTcpServer->DataMonitor().Clear();
}

// The report is fetched at the click, so it can be newer than the count shown in the label.
void TFMMonitor::lblWorkerCountClick() {
  if (FIocpTcpServer) FDialogs.ShowMessage(this, Text(FIocpTcpServer->WorkerStateReport()));
}

}  // namespace picserver
