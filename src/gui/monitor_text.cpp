/*
 * Turns one TMonitorReading into the strings of the monitor panel. The Chinese format texts double
 * as translation keys: each is passed through the translator, if there is one, and the result is
 * filled in by fmt at run time. Byte sizes come from TRunTimeINfoTools, and the run time arrives
 * as finished text. Nothing is kept between calls.
 */
#include "gui/monitor_text.h"

#include <fmt/format.h>

#include "gui/run_time_info.h"

namespace picserver {
namespace {

// Marks a text for lupdate (scripts/update-translations.sh names this macro to it);
// the desktop translates it at run time through the TTextTranslator.
#define PICSERVER_TRANSLATABLE(context, text) text

// The arguments are posted, completed, remaining and rate, in that order. A translation must not
// ask for more values than are passed, since fmt throws format_error for a missing argument.
constexpr const char* kOperationFormat =
    PICSERVER_TRANSLATABLE("picserver", "投递:{}, 回应:{}, 剩余:{} 速度(每秒处理个数):{}");
// The .2f needs a floating-point argument, so FormatWorkingSet converts the byte count to double
// before dividing.
constexpr const char* kWorkingSetFormat = PICSERVER_TRANSLATABLE("picserver", "工作设置(内存):{:.2f} kB");
constexpr const char* kActive = PICSERVER_TRANSLATABLE("picserver", "开启");
constexpr const char* kInactive = PICSERVER_TRANSLATABLE("picserver", "关闭");
constexpr const char* kLentFormat = PICSERVER_TRANSLATABLE("picserver", "创建:{}, 借出:{}, 还回:{}");
constexpr const char* kQueueFormat = PICSERVER_TRANSLATABLE("picserver", "压入/弹出/完成/终止:{}, {}, {}, {}");
constexpr const char* kAcceptFormat = PICSERVER_TRANSLATABLE("picserver", "创建:{}, 投递:{}, 回应:{}");
constexpr const char* kHandleFormat = PICSERVER_TRANSLATABLE("picserver", "创建:{}, 销毁:{}");
constexpr const char* kFiledFormat = PICSERVER_TRANSLATABLE("picserver", "{} 个单子, {} 张图片");
constexpr const char* kErrorsFormat = PICSERVER_TRANSLATABLE("picserver", "{} 个单子留待下次处理");
constexpr const char* kBrowseStopped = PICSERVER_TRANSLATABLE("picserver", "图片浏览服务未启动");

// An empty translator yields the Chinese text itself; calling it untested would throw
// std::bad_function_call.
std::string In(const TTextTranslator& translate, const char* chinese) {
  return translate ? translate(chinese) : std::string(chinese);
}

}  // namespace

// A format added above and passed to In must be listed here too, or users of this list will not
// see it.
const char* const kMonitorFormats[] = {kOperationFormat, kWorkingSetFormat, kActive,       kInactive,
                                       kLentFormat,      kQueueFormat,      kAcceptFormat, kHandleFormat,
                                       kFiledFormat,     kErrorsFormat,     kBrowseStopped};
// Taken here because the header declares the array without a bound, so std::size cannot be used on
// it elsewhere.
const std::size_t kMonitorFormatCount = std::size(kMonitorFormats);

std::string FormatWorkingSet(std::uint64_t workingSetBytes, const TTextTranslator& translate) {
  return fmt::format(fmt::runtime(In(translate, kWorkingSetFormat)), static_cast<double>(workingSetBytes) / 1024.0);
}

TMonitorTexts FormatMonitorTexts(const TMonitorReading& r, std::uint64_t workingSetBytes, std::string runTime,
                                 const TTextTranslator& translate) {
  // fmt::runtime is needed because a translated format is not known at compile time, so a mismatch
  // with the values shows up only when the text is made.
  auto format = [&](const char* chinese, auto... values) {
    return fmt::format(fmt::runtime(In(translate, chinese)), values...);
  };
  auto operation = [&](std::int32_t posted, std::int32_t completed, std::int64_t rate) {
    // Widened to 64 bits before subtracting, so counters far apart cannot overflow. Posted 10 and
    // completed 12 give -2, which is shown as it is.
    return format(kOperationFormat, posted, completed, static_cast<std::int64_t>(posted) - completed, rate);
  };
  TMonitorTexts t;
  t.svrState = In(translate, r.Active ? kActive : kInactive);
  t.PostRecvINfo = operation(r.PostWSARecvCounter, r.ResponseWSARecvCounter, r.Speed_WSARecvResponse);
  t.RecvdSize = TRunTimeINfoTools::TransByteSize(r.RecvSize);
  t.Send = operation(r.PostWSASendCounter, r.ResponseWSASendCounter, r.Speed_WSASendResponse);
  t.SendRequest = format(kLentFormat, r.SendRequestCreateCounter, r.SendRequestOutCounter, r.SendRequestReturnCounter);
  t.SendQueue = format(kQueueFormat, r.PushSendQueueCounter, r.PostSendObjectCounter, r.ResponseSendObjectCounter,
                       r.SendRequestAbortCounter);
  t.SentSize = TRunTimeINfoTools::TransByteSize(r.SentSize);
  t.AcceptEx = format(kAcceptFormat, r.AcceptExObjectCounter, r.PostWSAAcceptExCounter, r.ResponseWSAAcceptExCounter);
  t.SocketHandle = format(kHandleFormat, r.HandleCreateCounter, r.HandleDestroyCounter);
  t.ContextInfo = format(kLentFormat, r.ContextCreateCounter, r.ContextOutCounter, r.ContextReturnCounter);
  // Bypasses the translator, so this text is the same in every language.
  t.OnlineCounter = fmt::format("{}(max.:{})", r.ClientCount, r.MaxOnlineCount);
  t.WorkerCount = fmt::format("{}", r.WorkerCount);
  t.RunTimeINfo = std::move(runTime);
  t.PCInfo = FormatWorkingSet(workingSetBytes, translate);
  t.BillsFiled = format(kFiledFormat, r.BillsFiled, r.PicturesFiled);
  t.FilingErrors = format(kErrorsFormat, r.FilingErrors);
  // A real address passes through unchanged; escaping it for HTML is left to the caller.
  t.WebAddress = r.WebAddress.empty() ? In(translate, kBrowseStopped) : r.WebAddress;
  return t;
}

}  // namespace picserver
