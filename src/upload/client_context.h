#pragma once
// Connection contexts of the upload server: the framework side (TIOCPCoderClientContext,
// which queues framed replies) and the upload service's request cycle (TMyClientContext).

#include <cstddef>
#include <memory>

#include "common/audit.h"
#include "message/byte_stream.h"
#include "upload/file_opera_handler.h"
#include "upload/upload_server.h"

namespace picserver {

// Where a context's framed replies go. Implemented by the server's connection.
class TReplySink {
 public:
  virtual ~TReplySink() = default;
  // Frames the whole stream and queues it for sending before returning. Throws
  // std::runtime_error when the reply exceeds the frame limit or the connection's
  // queue already holds its maximum of replies; nothing is queued then.
  virtual void PushReply(TStream& pvReply) = 0;
};

class TIOCPCoderClientContext {
 public:
  virtual ~TIOCPCoderClientContext() = default;

  // Called on a logic worker, one payload at a time per connection, in arrival order.
  // The stream is the payload of one frame, positioned at 0; the caller owns it and
  // the callee may reuse it. Exceptions are caught and logged by the server.
  virtual void DoContextAction(TMemoryStream& pvDataObject) = 0;

  // See TReplySink::PushReply.
  void WriteObject(TStream& pvDataObject) { FSink->PushReply(pvDataObject); }

  void BindSink(TReplySink* pvSink) { FSink = pvSink; }

 private:
  TReplySink* FSink = nullptr;
};

// The request cycle: decode the document, run the command, add the envelope
// ("__result.result", and "__result.msg" on failure) and reply with the same document.
class TMyClientContext final : public TIOCPCoderClientContext {
 public:
  void DoContextAction(TMemoryStream& pvDataObject) override;

  // The server's options, which must outlive the context; none: the defaults.
  void BindOptions(const TFileCommandOptions* pvOptions) { FOptions = pvOptions; }
  // Where the limits met are counted; must outlive the context. None: not counted.
  void BindMonitor(TIocpDataMonitor* pvMonitor) { FMonitor = pvMonitor; }
  // The decode budget of each request, which must outlive the context; none: the default.
  void BindBudget(const TMsgPackBudget* pvBudget) { FBudget = pvBudget; }
  // Who the connection's requests come from, for the audit log; set at each open.
  void BindClient(TAuditWho pvWho) { FWho = std::move(pvWho); }
  // The part this connection's upload holds between its blocks; let go by the server
  // when the connection ends or the upload has been idle for FrameTimeout.
  TUploadHold& Hold() { return FHold; }

 private:
  TUploadHold FHold;
  const TFileCommandOptions* FOptions = nullptr;
  TIocpDataMonitor* FMonitor = nullptr;
  const TMsgPackBudget* FBudget = nullptr;
  TAuditWho FWho;
  // Counts a limit met and logs it, at most one line per second for all connections
  // together, so that a client repeating the request cannot flood the log.
  void NoteLimit(std::atomic<std::int64_t> TIocpDataMonitor::*pvCounter, const std::string& pvText);

  // The cycle itself; oDecoded receives the memory the decoded document took, which is
  // freed again by the time it returns.
  void Reply(TMemoryStream& pvDataObject, std::size_t& oDecoded);
};

}  // namespace picserver
