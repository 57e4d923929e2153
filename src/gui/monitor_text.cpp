/*
 * Turns one TMonitorReading, a memory size and a run-time text into the strings of the monitor
 * panel. FormatMonitorTexts fills every field of TMonitorTexts from its arguments alone and keeps
 * no state between calls; the two helpers supply the receive and send lines and the memory line.
 */
#include "gui/monitor_text.h"

#include <fmt/format.h>

#include "gui/run_time_info.h"

namespace picserver {
namespace {

// "投递:%d, 回应:%d, 剩余:%d 速度(每秒处理个数):%d"
std::string OperationLine(std::int32_t posted, std::int32_t completed, std::int64_t rate) {
  // Widening posted before subtracting keeps the difference from overflowing 32 bits. With 120
  // posted and 117 completed, the third number is 3.
  return fmt::format("投递:{}, 回应:{}, 剩余:{} 速度(每秒处理个数):{}", posted, completed,
                     static_cast<std::int64_t>(posted) - completed, rate);
}

}  // namespace

std::string FormatWorkingSet(std::uint64_t workingSetBytes) {
  // Divides as double to keep the fraction: 1,537,280 bytes give 1501.25 kB, and 0 gives 0.00 kB.
  return fmt::format("工作设置(内存):{:.2f} kB", static_cast<double>(workingSetBytes) / 1024.0);
}

TMonitorTexts FormatMonitorTexts(const TMonitorReading& r, std::uint64_t workingSetBytes,
                                 std::string runTime) {
  TMonitorTexts t;
  t.svrState = r.Active ? "开启" : "关闭";
  t.PostRecvINfo = OperationLine(r.PostWSARecvCounter, r.ResponseWSARecvCounter,
                                 r.Speed_WSARecvResponse);
  t.RecvdSize = TRunTimeINfoTools::TransByteSize(r.RecvSize);
  t.Send = OperationLine(r.PostWSASendCounter, r.ResponseWSASendCounter, r.Speed_WSASendResponse);
  t.SendRequest = fmt::format("创建:{}, 借出:{}, 还回:{}", r.SendRequestCreateCounter,
                              r.SendRequestOutCounter, r.SendRequestReturnCounter);
  // The four names stand together in front, so the arguments must keep their order: pushed,
  // popped, completed, aborted.
  t.SendQueue = fmt::format("压入/弹出/完成/终止:{}, {}, {}, {}", r.PushSendQueueCounter,
                            r.PostSendObjectCounter, r.ResponseSendObjectCounter,
                            r.SendRequestAbortCounter);
  t.SentSize = TRunTimeINfoTools::TransByteSize(r.SentSize);
  t.AcceptEx = fmt::format("创建:{}, 投递:{}, 回应:{}", r.AcceptExObjectCounter,
                           r.PostWSAAcceptExCounter, r.ResponseWSAAcceptExCounter);
  t.SocketHandle = fmt::format("创建:{}, 销毁:{}", r.HandleCreateCounter, r.HandleDestroyCounter);
  t.ContextInfo = fmt::format("创建:{}, 借出:{}, 还回:{}", r.ContextCreateCounter,
                              r.ContextOutCounter, r.ContextReturnCounter);
  // Three clients now and a maximum of ten read "3(max.:10)".
  t.OnlineCounter = fmt::format("{}(max.:{})", r.ClientCount, r.MaxOnlineCount);
  t.WorkerCount = fmt::format("{}", r.WorkerCount);
  t.RunTimeINfo = std::move(runTime);
  t.PCInfo = FormatWorkingSet(workingSetBytes);
  return t;
}

}  // namespace picserver
