#pragma once
// The upload service's TCP server: framed MessagePack requests on one port, answered by
// the file commands, with the statistics block that the monitor panel shows.
//
// Threads: Start, SafeStop and the destructor belong to one controlling thread (the
// host's or the GUI's). Everything else may be read from any thread at any time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/access_rights.h"
#include "common/address_list.h"
#include "common/tls_context.h"
#include "message/msgpack.h"

namespace picserver {

// Counters of the server's work, written by its threads without locks and read the
// same way; one refresh may therefore mix values of slightly different moments.
class TIocpDataMonitor {
 public:
  // Receive operations posted, and completed. Here: the I/O strand's receives and the
  // logic workers' receives on a handed-over connection alike.
  std::atomic<std::int32_t> FPostWSARecvCounter{0};
  std::atomic<std::int32_t> FResponseWSARecvCounter{0};
  // Send operations posted, and completed.
  std::atomic<std::int32_t> FPostWSASendCounter{0};
  std::atomic<std::int32_t> FResponseWSASendCounter{0};
  // Completed receives and sends per second over the last interval (CalcSpeed).
  std::atomic<std::int64_t> FSpeed_WSARecvResponse{0};
  std::atomic<std::int64_t> FSpeed_WSASendResponse{0};
  // Bytes received, and sent.
  std::atomic<std::int64_t> FRecvSize{0};
  std::atomic<std::int64_t> FSentSize{0};
  // Replies pushed onto send queues, taken off and posted, completed, and aborted.
  std::atomic<std::int32_t> FPushSendQueueCounter{0};
  std::atomic<std::int32_t> FPostSendObjectCounter{0};
  std::atomic<std::int32_t> FResponseSendObjectCounter{0};
  std::atomic<std::int32_t> FSendRequestAbortCounter{0};
  // Send-request objects created, handed out from their pool, and returned to it.
  std::atomic<std::int32_t> FSendRequestCreateCounter{0};
  std::atomic<std::int32_t> FSendRequestOutCounter{0};
  std::atomic<std::int32_t> FSendRequestReturnCounter{0};
  // Accept-request objects created, accepts posted, and accepts completed. Here there is
  // no accept object: the first counts the listeners opened, one per Start.
  std::atomic<std::int32_t> FAcceptExObjectCounter{0};
  std::atomic<std::int32_t> FPostWSAAcceptExCounter{0};
  std::atomic<std::int32_t> FResponseWSAAcceptExCounter{0};
  // Sockets created, and destroyed.
  std::atomic<std::int32_t> FHandleCreateCounter{0};
  std::atomic<std::int32_t> FHandleDestroyCounter{0};
  // Connection contexts created, handed out from their pool, and returned to it.
  std::atomic<std::int32_t> FContextCreateCounter{0};
  std::atomic<std::int32_t> FContextOutCounter{0};
  std::atomic<std::int32_t> FContextReturnCounter{0};
  // The highest number of connections online at one time.
  std::atomic<std::int32_t> FMaxOnlineCount{0};
  // Limits met: connections closed at accept for a peer outside UploadAllow; requests
  // whose document was wider than its decode budget; blocks refused or stored files not
  // read for passing MaxFileSize.
  std::atomic<std::int64_t> FRefusedPeerCounter{0};
  std::atomic<std::int64_t> FTooWideDocumentCounter{0};
  std::atomic<std::int64_t> FTooLargeFileCounter{0};
  // Commands refused for a right the client lacks (access.ini).
  std::atomic<std::int64_t> FNoRightCounter{0};

  // Limits met (see TUploadServerOptions), each also logged: accepts that failed (out
  // of descriptors and the like) and were retried after a pause; connections closed at
  // once beyond MaxConnections; connections closed with more than MaxSendQueueBytes of
  // replies waiting, with replies unread for SendTimeout, with a frame stalled for
  // FrameTimeout, idle for IdleTimeout.
  std::atomic<std::int32_t> FAcceptFailureCounter{0};
  std::atomic<std::int32_t> FConnectionRefusedCounter{0};
  std::atomic<std::int32_t> FSendQueueOverflowCounter{0};
  std::atomic<std::int32_t> FSendTimeoutCounter{0};
  std::atomic<std::int32_t> FFrameTimeoutCounter{0};
  std::atomic<std::int32_t> FIdleTimeoutCounter{0};

  // Resets the bytes received and sent, the posted and completed receive and send
  // counts, the context and send-request creation counts, the send-queue push count
  // and the completed-send-object count. Everything else keeps its value.
  void Clear();

  // Closes the measuring interval of the two rates and opens the next one. The first
  // call only opens an interval; an interval shorter than 1 ms leaves the rates alone.
  // Meant for one caller (the panel's refresh).
  void CalcSpeed(std::uint32_t nowTick);
  void CalcSpeed();

  // Raises FMaxOnlineCount to online when it is higher.
  void NoteOnline(std::int32_t online);

 private:
  std::atomic<bool> FIntervalOpen{false};
  std::atomic<std::uint32_t> FIntervalTick{0};
  std::atomic<std::int32_t> FIntervalRecv{0};
  std::atomic<std::int32_t> FIntervalSend{0};
};

// What the file commands do beyond the protocol, and what they allow.
struct TFileCommandOptions {
  // Durable before acknowledged: the last block of an upload is flushed to disk before
  // its rename, the directory after it, and only then is the reply sent; new directories
  // are flushed into their parents as they are made ("[Server] Sync"). Default on.
  bool Sync = true;
  // The largest file an upload may make, in bytes: a block whose start plus length
  // passes it is refused, and checksums and copies take only files within it. Kept
  // within what the catalogue's 32-bit F_Size can hold.
  std::int64_t MaxFileSize = std::int64_t{1} << 30;
  // Upload, delete and copy refused with an error reply; downloads and file info answer.
  bool ReadOnly = false;
  // Told the digest (upper-case) whose rows a delete removed, so that what is kept per
  // digest elsewhere (thumbnails, known places) goes with it; on the logic worker.
  std::function<void(const std::string& digest)> ContentGone = nullptr;
  // A checksum of a file of at least LongHashFrom bytes is a long hashing job: at most
  // LongHashJobs run at once, server-wide, and the others wait their turn without
  // holding up other connections' requests (the logic pool stands in for them).
  std::int64_t LongHashFrom = std::int64_t{64} << 20;
  int LongHashJobs = 2;
  // Test seam: called when a long hashing job has its turn, before it reads; unset in
  // service.
  std::function<void()> LongHashRuns = {};
  // Days a deleted file, or an archived one replaced by an upload, is kept in the trash
  // (catalogue/trash.h); 0: removed at once. "[Server] TrashDays" (default 7) sets it.
  int TrashDays = 0;
  // The rights of access.ini, read at each command (replaced on a reload); null: every
  // client has every right.
  std::shared_ptr<const TAccessHolder> Access = nullptr;
};

// Who reaches the upload service, and where.
struct TUploadAccessOptions {
  // The local address to listen on ("127.0.0.1", "::1"); empty: every address.
  std::string ListenAddress;
  // Clients allowed to connect; others are closed at once, with a log line. Nothing:
  // everyone.
  std::optional<TAddressList> Allow;
  // Proxies whose connections begin with a PROXY protocol header (v1 or v2) naming the
  // client they relay; Allow and the logs see that client. A connection from them
  // without a whole, valid header within ProxyHeaderTimeout is closed (counted as a
  // stalled frame). Others' bytes are frames from the first: a PROXY header from them
  // is a malformed frame.
  TAddressList ProxyFrom;
  std::chrono::milliseconds ProxyHeaderTimeout{10'000};
};

// The second listener, carrying the same frames inside TLS. Off unless Port is set.
struct TUploadTlsOptions {
  std::optional<int> Port;  // 0: a free port (see TlsPort)
  TTlsFiles Files;
};

// Limits that keep one client from hurting the others. Each default is one that no
// well-behaved client meets; a limit met is logged and counted in the statistics block.
struct TUploadServerOptions {
  // Connections at once, TLS ones and their handshakes included; beyond it a new
  // connection is closed at once. 0: derived from the descriptor limit in force at Start
  // (net/connection_budget.h).
  int MaxConnections = 0;
  // Bytes of replies waiting per connection, beside kMaxSendingQueueSize of them: the
  // connection is not read meanwhile, and one whose replies would pass it is closed.
  std::size_t MaxSendQueueBytes = std::size_t{32} << 20;
  // A connection whose replies wait while it takes none of their bytes this long is
  // closed; 0: never.
  std::chrono::milliseconds SendTimeout{60000};
  // A frame that is begun and gets no further byte this long is dropped with its
  // connection; 0: never.
  std::chrono::milliseconds FrameTimeout{60000};
  // A connection with nothing under way (no frame begun, no request, no reply waiting)
  // this long is closed; 0: never (the default).
  std::chrono::milliseconds IdleTimeout{0};
  // TCP keepalive on every connection, so that a vanished peer is noticed.
  bool KeepAlive = true;
  // The memory one request's document may take decoded, per byte of its frame plus an
  // allowance; a wider one gets an error reply and is counted in FTooWideDocumentCounter.
  TMsgPackBudget DocumentBudget;
};

// Seams for tests that must force an interleaving of the reader hand-over rather than
// hope for it; unset in service. Each is called on the server's own threads.
struct TUploadServerHooks {
  // A logic worker is about to run a request.
  std::function<void()> RequestRuns;
  // The I/O strand has left a connection's read to the logic worker running its requests.
  std::function<void()> HandedOver;
  // A logic worker holding a connection's read is about to receive on its descriptor.
  std::function<void()> WorkerReceives;
  // A connection has just been closed (its descriptor shut down), on its I/O strand.
  std::function<void()> Closed;
};

// Everything an upload server is made with; constant for its life, the TLS files apart
// (see ReloadTls).
struct TUploadServerConfig {
  TUploadServerOptions Limits{};
  TUploadAccessOptions Access{};
  TUploadTlsOptions Tls{};
  TFileCommandOptions FileCommands{};
  // Where the server's own internal log (errors caught around the request handler,
  // "截获处理逻辑异常:...") is written, as a dated file; empty: "log" under the current
  // directory at Start.
  std::filesystem::path InternalLogDirectory{};
  TUploadServerHooks Hooks{};
};

// The framed TCP server of the upload service. Each connection's requests run one at
// a time, in arrival order, on logic worker threads; different connections run in
// parallel. Replies travel back through a bounded per-connection queue; while it is
// full the connection is not read (back-pressure).
class TCoderTcpServer {
 public:
  static constexpr int kWorkerCount = 7;            // I/O threads
  static constexpr int kMaxSendingQueueSize = 100;  // queued replies per connection
  // Bytes per posted receive, at least. Here the receive buffer is the frame decoder's
  // (16 KiB), and a large payload's rest is received into its stream at once.
  static constexpr int kWSARecvBufferSize = 4096;

  explicit TCoderTcpServer(TUploadServerConfig aConfig = {});
  // Stops the server when it is still active.
  ~TCoderTcpServer();

  // Listens on the access options' address, or on all local addresses, at port (0: a
  // free port, see Port), with the TLS listener when the configuration has one, and
  // clears the statistics block. An active server is stopped first. Throws
  // std::system_error when a port cannot be bound, std::runtime_error when the TLS files
  // cannot be used; the server is then inactive.
  void Start(int port);
  // Closes the listener, disconnects every connection and returns once the running
  // requests, the connections and all threads have ended. Harmless when inactive.
  void SafeStop();
  bool Active() const;

  // The bound port while active (the real one when Start got 0); the last one after.
  int Port() const;
  int WorkerCount() const { return kWorkerCount; }
  int LogicWorkerCount() const;
  // Connections online now.
  int ClientCount() const;
  // A few lines on the I/O and logic threads and the pools, for the operator.
  std::string WorkerStateReport() const;

  // Lives as long as the server; never null.
  TIocpDataMonitor& DataMonitor();
  const TIocpDataMonitor& DataMonitor() const;

  // MaxConnections in force while active (derived when the option is 0).
  int MaxConnections() const;

  // Reads the TLS files (those given, which the next Start uses too): connections begun
  // from now on use them, those open keep theirs. Throws std::runtime_error, keeping the
  // files in force, when they cannot be used. Harmless without the TLS listener.
  void ReloadTls(const TTlsFiles& aFiles);
  // The TLS listener's bound port while active; 0 without one.
  int TlsPort() const;

  TCoderTcpServer(const TCoderTcpServer&) = delete;
  TCoderTcpServer& operator=(const TCoderTcpServer&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

}  // namespace picserver
