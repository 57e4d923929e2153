#include "upload/client_context.h"

#include <atomic>
#include <exception>

#include "common/logger.h"
#include "common/tick.h"

#include "message/msgpack.h"
#include "platform/working_set.h"
#include "upload/file_opera_handler.h"

namespace picserver {

namespace {
// A document that took this much memory leaves enough freed behind it to be worth
// handing back to the system at once; requests of the protocol take a few kilobytes.
constexpr std::size_t kReleaseAfterBytes = 4 * 1024 * 1024;

// The options of a context bound to none; one object, so that a request copies none
// (they hold callbacks and a shared pointer).
const TFileCommandOptions& OptionsOr(const TFileCommandOptions* pvOptions) {
  static const TFileCommandOptions defaults;
  return pvOptions ? *pvOptions : defaults;
}
}  // namespace

void TMyClientContext::NoteLimit(std::atomic<std::int64_t> TIocpDataMonitor::*pvCounter, const std::string& pvText) {
  if (FMonitor) (FMonitor->*pvCounter).fetch_add(1, std::memory_order_relaxed);
  static std::atomic<std::uint32_t> lastLog{0};
  const std::uint32_t now = GetTickCount32();
  std::uint32_t last = lastLog.load(std::memory_order_relaxed);
  if (TickDiff(now, last) >= 1000 && lastLog.compare_exchange_strong(last, now)) logMessage(pvText);
}

void TMyClientContext::DoContextAction(TMemoryStream& pvDataObject) {
  std::size_t decoded = 0;
  Reply(pvDataObject, decoded);
  if (decoded >= kReleaseAfterBytes) ReleaseFreeMemory();
}

void TMyClientContext::Reply(TMemoryStream& pvDataObject, std::size_t& oDecoded) {
  TSimpleMsgPack document;
  try {
    pvDataObject.SetPosition(0);
    const TMsgPackBudget budget = FBudget ? *FBudget : TMsgPackBudget{};
    // A decode that fails may have used up to its whole budget before it gave up.
    oDecoded = MsgPackDecodeBudget(static_cast<std::size_t>(pvDataObject.Size()), {budget.PerInputByte, 0});
    oDecoded = document.DecodeFromStream(pvDataObject, budget);
    TFileOperaHandler::Execute(document, OptionsOr(FOptions), FWho, &FHold);
    document.ForcePathObject("__result.result")->SetAsBoolean(true);
  } catch (const EMsgPackTooWide& e) {
    NoteLimit(&TIocpDataMonitor::FTooWideDocumentCounter, std::string("请求文档过宽:") + e.what());
    document.clear();
    document.ForcePathObject("__result.result")->SetAsBoolean(false);
    document.ForcePathObject("__result.msg")->SetAsString(e.what());
  } catch (const EFileTooLarge& e) {
    NoteLimit(&TIocpDataMonitor::FTooLargeFileCounter, std::string("超出 MaxFileSize:") + e.what());
    document.clear();
    document.ForcePathObject("__result.result")->SetAsBoolean(false);
    document.ForcePathObject("__result.msg")->SetAsString(e.what());
    // The text is the protocol's own and names no limit; a client can tell its user this.
    document.ForcePathObject("__result.maxFileSize")->SetAsInteger(OptionsOr(FOptions).MaxFileSize);
  } catch (const ENoRight& e) {
    NoteLimit(&TIocpDataMonitor::FNoRightCounter, std::string("无权执行:") + e.what());
    document.clear();
    document.ForcePathObject("__result.result")->SetAsBoolean(false);
    document.ForcePathObject("__result.msg")->SetAsString(e.what());
  } catch (const std::exception& e) {
    document.clear();
    document.ForcePathObject("__result.result")->SetAsBoolean(false);
    document.ForcePathObject("__result.msg")->SetAsString(e.what());
  }
  // The payload's storage may still be shared with byte blocks of the document; the
  // stream gives itself fresh storage on the first write, so this is safe.
  pvDataObject.SetSize(0);
  pvDataObject.Reserve(document.EncodedSize());
  document.EncodeToStream(pvDataObject);
  pvDataObject.SetPosition(0);
  WriteObject(pvDataObject);
}

}  // namespace picserver
