#pragma once
// The value texts of the monitor panel, made from one reading of the upload server.
// No Qt, so the formats are tested without a display.

#include <cstdint>
#include <functional>
#include <string>

namespace picserver {

// One reading of the upload server and its statistics block. Counters are read one by
// one while workers write them, so a reading may mix nearby moments (a posted-minus-
// completed difference can be briefly negative). The fields mirror the statistics block's
// (upload/upload_server.h); docs/glossary.md says what each counts on Linux.
struct TMonitorReading {
  bool Active = false;
  int ClientCount = 0;
  int WorkerCount = 0;
  std::int32_t PostWSARecvCounter = 0, ResponseWSARecvCounter = 0;
  std::int32_t PostWSASendCounter = 0, ResponseWSASendCounter = 0;
  std::int64_t Speed_WSARecvResponse = 0, Speed_WSASendResponse = 0;
  std::int64_t RecvSize = 0, SentSize = 0;
  std::int32_t PushSendQueueCounter = 0, PostSendObjectCounter = 0;
  std::int32_t ResponseSendObjectCounter = 0, SendRequestAbortCounter = 0;
  std::int32_t SendRequestCreateCounter = 0, SendRequestOutCounter = 0, SendRequestReturnCounter = 0;
  std::int32_t AcceptExObjectCounter = 0, PostWSAAcceptExCounter = 0, ResponseWSAAcceptExCounter = 0;
  std::int32_t HandleCreateCounter = 0, HandleDestroyCounter = 0;
  std::int32_t ContextCreateCounter = 0, ContextOutCounter = 0, ContextReturnCounter = 0;
  std::int32_t MaxOnlineCount = 0;
  // The scanner's totals since the program started (maintenance/maintenance.h).
  std::uint64_t BillsFiled = 0, PicturesFiled = 0, FilingErrors = 0;
  // Where a browser finds the web page ("http://127.0.0.1:12138/"); empty while the
  // browsing service is stopped.
  std::string WebAddress;
};

// The texts of the value labels, named after the labels.
struct TMonitorTexts {
  std::string svrState;
  std::string PostRecvINfo, RecvdSize;
  std::string Send, SentSize;
  std::string SendQueue, SendRequest, SocketHandle, AcceptEx, ContextInfo;
  std::string OnlineCounter, WorkerCount, RunTimeINfo, PCInfo;
  std::string BillsFiled, FilingErrors, WebAddress;
};

// A format text of this file in the chosen language (its {} kept); none: the Chinese.
using TTextTranslator = std::function<std::string(const char* chinese)>;

// The state text when no server is bound.
inline constexpr const char* kMonitorNoServer = "没有监控对象";

// runTime is TRunTimeINfoTools' text; workingSetBytes the process's resident size
// (0 when it could not be read).
TMonitorTexts FormatMonitorTexts(const TMonitorReading& reading, std::uint64_t workingSetBytes, std::string runTime,
                                 const TTextTranslator& translate = {});

// "工作设置(内存):%f kB" with two decimals.
std::string FormatWorkingSet(std::uint64_t workingSetBytes, const TTextTranslator& translate = {});

// The Chinese format texts that FormatMonitorTexts hands to its translator.
extern const char* const kMonitorFormats[];
extern const std::size_t kMonitorFormatCount;

}  // namespace picserver
