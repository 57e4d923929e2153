// The upload server on Boost.Asio.
//
// Notes on the design:
// 1. kWorkerCount I/O threads each run an io_context of their own, and every connection
//    lives on one of them (handed out in turn): accepting, reading, framing and writing.
//    With one shared io_context, the thread that waits in epoll would hand each
//    completion to another thread, one more wake-up per receive. Requests never run
//    there: each connection queues its decoded payloads (FRequests) and, while it has
//    some, is scheduled once on the logic pool, whose worker runs them one at a time in
//    arrival order; different connections run in parallel on different workers.
// 2. Each connection's socket work runs on its own I/O strand. The send queue and the
//    request count are shared with the logic side under TConnection::FLock.
// 3. Back-pressure: while the replies queued plus the requests not yet answered reach
//    kMaxSendingQueueSize, the connection neither decodes nor reads. Whoever frees room
//    (a finished request, a finished write) resumes it.
// 4. At most one receive and one write are in flight per connection. The frame being
//    written lives in FInFlight (I/O strand only) until its write completes.
// 5. A reply that finds nothing queued and no write in flight is first sent at once from
//    the logic thread with one non-blocking send, under FLock, which also guards the
//    socket's closing; only what the socket does not take at once goes through the I/O
//    strand. That saves a thread hop per request.
// 6. The read hand-over. Clients mostly send a request, wait for its reply and send the
//    next one (an upload is a chain of blocks). Were every request read on the I/O
//    strand and handed to a logic worker, each would cost two wake-ups on the server.
//    So while a connection's requests are running, the I/O strand leaves the next read
//    to their logic worker (reader state WORKER): having answered, that worker waits a moment
//    (kLingerTime) in a receive on the socket itself, and runs what arrives. Requests
//    still run only on logic workers, one at a time per connection. The socket object
//    lets go of its descriptor meanwhile (Detach), or the I/O thread's epoll would wake
//    for every block too; the strand attaches it again before its next operation. A
//    worker that hears nothing in time, or finds the pool short of free workers, hands
//    the read back. Exactly one side reads at a time, as the reader state below says;
//    the decoder belongs to whichever it is.
// 7. Framing is the frame decoder's (message/frame_codec.h), which the reader owns: the
//    header lands in its small input buffer, and a payload's remaining bytes are received
//    straight into the stream that the request will run on, taken from the connection's
//    spare or a server-wide pool (the connection is the decoder's payload source). A
//    64 KiB block thus costs no allocation and no copy beyond the kernel's, and the big
//    buffers are not handed back to the C library once per frame (which, in a process
//    with many threads, trims heaps and costs TLB shootdowns on every core).
// 8. Connections are pooled objects handed out as shared_ptr; the deleter runs when
//    the last handler lets go and returns the object to the pool. SafeStop waits for
//    the registry of live connections to empty, so no handler outlives the io_context.
// 9. No lock is held across a system call that can block or that touches epoll: the
//    send at once runs with FWriting claimed instead, Detach and Attach run on the
//    strand alone, and Close only shuts the descriptor down. Raw descriptor calls go
//    through platform/socket_io.h, each behind an assertion on the reader state.
//
// Reader states (TConnection::FReader): who may receive on the descriptor and run the
// decoder. Changed only under FLock.
//
//   STRAND   The I/O strand reads: a receive is posted, or the strand decodes what came.
//            The socket object holds the descriptor (attached, non-blocking).
//   WORKER   The logic worker running the connection's requests reads, by raw calls on
//            the descriptor, which the socket object has let go of (detached) and which
//            is blocking. The strand attaches it again meanwhile only to write a reply
//            that did not go at once; it is non-blocking then, and the worker waits in
//            ppoll instead of in the receive.
//   PAUSED   Nobody reads: the replies queued plus the requests unanswered reached
//            kMaxSendingQueueSize. Decoded bytes may wait in the decoder.
//   CLOSED   Nobody reads or writes again. The descriptor is shut down (which wakes a
//            worker blocked in a receive and fails the strand's operations) but stays
//            open until Recycle, when no thread holds the connection, so that its number
//            is never reused under a thread that still uses it.
//
// Transitions:
//   STRAND -> WORKER  DecodeBuffered: everything decoded, requests running, no write in
//                     flight. The strand detaches the descriptor and makes it blocking
//                     after the change, whatever the state has become meanwhile.
//   WORKER -> STRAND  ReadOnLogic: nothing came in time or the pool is short of free
//                     workers (the strand is posted ResumeReading); or the peer ended
//                     (the strand is posted Close).
//   STRAND, WORKER -> PAUSED   DecodeAvailable: no room for another request.
//   PAUSED -> STRAND  MaybeResume, by whoever freed room (a finished request or write).
//   any -> CLOSED     Close, on the strand: a failed read or write, a refused frame,
//                     or SafeStop.
//
// Raw calls: the worker's receive and ppoll in WORKER (or CLOSED, found after the
// change); the send at once by the logic side in any state, holding the FWriting claim
// (in CLOSED it fails); on the strand, Detach and making the descriptor blocking after
// a hand-over, Attach in any state but CLOSED; shutdown by Close; close by Recycle.

#include "upload/upload_server.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/audit.h"
#include "common/logger.h"
#include "common/proxy_header.h"
#include "message/frame_codec.h"
#include "message/zip_tools.h"
#include "platform/descriptor_limit.h"
#include "platform/socket_io.h"
#include "upload/client_context.h"
#include "upload/logic_pool.h"

namespace picserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The client a trusted proxy relayed, in place of the proxy; an address that does not
// parse leaves the peer as it was.
void TakeRelayedPeer(const TProxyHeader& pHeader, tcp::endpoint& pPeer) {
  if (!pHeader.Relayed) return;
  error_code ec;
  const auto address = asio::ip::make_address(pHeader.SourceAddress, ec);
  if (!ec) pPeer = tcp::endpoint(address, pHeader.SourcePort);
}

constexpr std::size_t kPooledConnectionsMax = 4096;
constexpr std::size_t kPooledSendRequestsMax = 64;
constexpr std::size_t kPooledFrameCapacityMax = (1 << 20) + 4096;
constexpr std::size_t kPooledPayloadsMax = 64;
// A connection's spare send request keeps no more frame storage than this.
constexpr std::size_t kSpareFrameCapacityMax = 64 * 1024;
// How long a logic worker that answered a request waits on its socket for the next.
constexpr std::chrono::microseconds kLingerTime{2000};
// Accepts that failed are tried again after this pause.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// Descriptors kept back from the connection cap derived from the descriptor limit: the
// files being written and read, the catalogue's connections, the log.
constexpr std::uint64_t kReservedDescriptors = 128;
// Keepalive: first probe after this much silence, then every interval, given up after
// the count (a vanished peer is noticed within about four minutes).
constexpr std::chrono::seconds kKeepAliveIdle{120};
constexpr std::chrono::seconds kKeepAliveInterval{30};
constexpr int kKeepAliveProbes = 4;

using TClock = std::chrono::steady_clock;
std::int64_t NowTicks() { return TClock::now().time_since_epoch().count(); }
std::chrono::nanoseconds SinceTicks(std::int64_t aTicks, std::int64_t aNow) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::duration(aNow - aTicks));
}
static_assert(TIOCPStreamDecoder::kInputSize >= TCoderTcpServer::kWSARecvBufferSize);

struct TSendRequest {
  TBytes FFrame;
  std::size_t FSent = 0;  // bytes of FFrame already written
};

// The server's own log, apart from the shared log page: a dated file in one directory.
class TInternalLog {
 public:
  void SetDirectory(std::filesystem::path dir) {
    std::lock_guard lock(FLock);
    FDirectory = std::move(dir);
  }
  void Write(std::string_view text) {
    const auto now = std::chrono::system_clock::now();
    const std::tm local = fmt::localtime(std::chrono::system_clock::to_time_t(now));
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::lock_guard lock(FLock);
    std::error_code ec;
    std::filesystem::create_directories(FDirectory, ec);
    std::ofstream out(FDirectory / fmt::format("TcpServer_{:%Y%m%d}.log", local), std::ios::app | std::ios::binary);
    out << fmt::format("{:%H:%M:%S}:{:03} ", local, millis) << text << '\n';
  }

 private:
  std::mutex FLock;
  std::filesystem::path FDirectory;  // guarded by FLock
};

}  // namespace

class TConnection;
class TTlsRelay;

// See the reader states at the top of the file.
enum class TReader : std::uint8_t { Strand, Worker, Paused, Closed };

struct TCoderTcpServer::Impl {
  // Const while active.
  TIocpDataMonitor FMonitor;
  TIOCPStreamEncoder FEncoder;
  TInternalLog FInternalLog;
  TFileCommandOptions FFileOptions;

  // Controlling thread only.
  std::mutex FControlLock;
  std::filesystem::path FInternalLogDirectory;
  TFileCommandOptions FNextFileOptions;
  TUploadAccessOptions FNextAccess;
  // FNextAccess as of Start; read on the accept strand, unchanged while active.
  TUploadAccessOptions FAccess;
  std::vector<std::unique_ptr<asio::io_context>> FIos;  // one per I/O thread
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> FWork;
  std::size_t FNextIo = 0;                // accept strand while active
  asio::io_context* FAcceptIo = nullptr;  // accept strand: the pending accept's socket's
  std::optional<asio::strand<asio::io_context::executor_type>> FAcceptStrand;
  std::unique_ptr<tcp::acceptor> FAcceptor;         // accept strand while active
  std::unique_ptr<asio::steady_timer> FRetryTimer;  // accept strand while active
  std::unique_ptr<asio::steady_timer> FSweepTimer;  // accept strand while active
  bool FAcceptFailing = false;                      // accept strand: a burst of failures is logged once
  bool FRefusing = false;                           // accept strand: a burst of refusals is logged once
  TUploadServerOptions FNextOptions;                // controlling thread
  TUploadServerHooks FNextHooks;                    // controlling thread
  TUploadServerHooks FHooks;                        // FNextHooks at Start; const while active
  TUploadServerOptions FOptions;                    // FNextOptions at Start; const while active
  std::atomic<int> FMaxConnections{0};              // in force while active
  std::unique_ptr<TLogicPool> FLogic;
  std::vector<std::thread> FIoThreads;
  int FLogicWorkerCount = 0;

  std::atomic<bool> FActive{false};
  std::atomic<int> FPort{0};
  std::atomic<int> FOnline{0};
  std::atomic<int> FPendingRequests{0};

  // Live connections, guarded by FLiveLock.
  std::mutex FLiveLock;
  std::condition_variable FLiveChanged;
  std::unordered_map<TConnection*, std::weak_ptr<TConnection>> FLive;
  // Written under FLiveLock, so that the registry and the flag change together; read
  // without it by running requests.
  std::atomic<bool> FStopping{false};

  // Pools, each guarded by its lock.
  std::mutex FConnectionPoolLock;
  std::vector<std::unique_ptr<TConnection>> FConnectionPool;
  std::mutex FSendPoolLock;
  std::vector<std::unique_ptr<TSendRequest>> FSendPool;
  std::mutex FPayloadPoolLock;
  std::vector<std::unique_ptr<TMemoryStream>> FPayloadPool;

  // The TLS listener (see TTlsRelay). FTls, FTlsAcceptor: like FAccess and FAcceptor.
  TUploadTlsOptions FNextTls;
  TUploadTlsOptions FTls;
  std::unique_ptr<tcp::acceptor> FTlsAcceptor;
  asio::io_context* FTlsAcceptIo = nullptr;  // accept strand
  std::atomic<int> FTlsPort{0};
  // The context new TLS connections take; replaced whole by ReloadTls.
  std::mutex FTlsContextLock;
  std::shared_ptr<asio::ssl::context> FTlsContext;
  // TLS connections not yet handed to a TConnection, and those relaying; guarded by FLiveLock.
  std::unordered_map<TTlsRelay*, std::weak_ptr<TTlsRelay>> FRelays;
  std::atomic<int> FHandshaking{0};
  std::atomic<std::int64_t> FLastTlsLog{0};  // ticks
  void PostTlsAccept();
  void OnTlsAccept(const error_code& ec, tcp::socket socket);
  // Hands one end of a relay's socket pair to a connection of its own, as if accepted
  // from peer; identity: the client certificate's name, or empty. False when refused.
  bool AdoptRelayed(int aHandle, const tcp::endpoint& aPeer, const std::string& aIdentity, asio::io_context& aIo);
  // At most one line a second for failed handshakes.
  void LogTlsFailure(const std::string& aText);

  ~Impl();

  void StopLocked();
  void PostAccept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  // Whether the client (its address, empty when unknown for aUnknown) is among the
  // allowed; counts and logs a refusal. The accept strand, or a connection's I/O strand
  // once its proxy has named the client.
  bool IsAllowedClient(const std::string& aAddress, std::string_view aUnknown);
  std::atomic<std::int64_t> FLastRefusalLog{0};  // ticks
  // Accept strand: closes the connections whose time limits have passed.
  void PostSweep();
  void Sweep();
  std::shared_ptr<TConnection> AcquireConnection();
  // Counts an opened connection among the live ones, unless the server is stopping (then
  // nobody would close it): true when it may start.
  bool AdmitLive(const std::shared_ptr<TConnection>& pConnection);
  void ReturnConnection(TConnection* pvConnection);
  std::unique_ptr<TSendRequest> AcquireSendRequest();
  void ReturnSendRequest(std::unique_ptr<TSendRequest> pvRequest);
  // Into the pool, without counting a return.
  void PoolSendRequest(std::unique_ptr<TSendRequest> pvRequest);
  // An empty stream for a payload of aLength bytes.
  std::unique_ptr<TMemoryStream> AcquirePayload(std::size_t aLength);
  // aLargest: the most the stream has held, which bounds its capacity.
  void ReturnPayload(std::unique_ptr<TMemoryStream> pvPayload, std::size_t aLargest);
};

class TConnection final : public TReplySink, public TPayloadSource, public std::enable_shared_from_this<TConnection> {
 public:
  explicit TConnection(TCoderTcpServer::Impl& pvServer) : FServer(pvServer), FDecoder(this) {
    FContext.BindSink(this);
    FContext.BindOptions(&pvServer.FFileOptions);
    FContext.BindMonitor(&pvServer.FMonitor);
    FContext.BindBudget(&pvServer.FOptions.DocumentBudget);
  }

  // Before Start, on the accepting thread.
  void Open(tcp::socket pvSocket, asio::io_context& pvIo, TLogicPool& pvLogic) {
    FIoStrand.emplace(asio::make_strand(pvIo));
    FLogic = &pvLogic;
    FSocket.emplace(std::move(pvSocket));
    error_code ignored;
    FSocket->non_blocking(true, ignored);
    FHandle = FSocket->native_handle();
    // Bounds the blocking receive of a waiting logic worker (see ReadOnLogic); Asio's own
    // receives never block, so they are not affected.
    SetSocketReceiveTimeout(FHandle, kLingerTime);
    if (FServer.FOptions.KeepAlive) SetSocketKeepAlive(FHandle, kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
    FProtocol = FSocket->local_endpoint(ignored).protocol();
    FPeer = FSocket->remote_endpoint(ignored);
    FContext.BindClient(TAuditWho::Client(PlainAddress(FPeer.address().to_string())));
    FReader = TReader::Strand;
    FPendingRequests = 0;
    FQueuedBytes = 0;
    FReceivedAt = FSendProgressAt = NowTicks();
    FBytesWaiting = false;
    FLimitMet = false;
    FProxyBytes.clear();
    FAwaitingProxy = false;
    FProxyText = PeerText();
  }

  void Start() {
    asio::dispatch(*FIoStrand, [self = shared_from_this()] { self->ReadMore(); });
  }

  // After Open, for one end of a TLS relay's socket pair: the client is the relay's.
  void SetRelayed(const tcp::endpoint& aPeer, const std::string& aIdentity) {
    FPeer = aPeer;
    FProxyText = PeerText();
    const std::string address = PlainAddress(FPeer.address().to_string());
    FContext.BindClient({aIdentity.empty() ? address : aIdentity, address});
  }

  // As Start, for a connection from a trusted proxy: its PROXY header first.
  void StartBehindProxy() {
    FAwaitingProxy = true;
    asio::dispatch(*FIoStrand, [self = shared_from_this()] { self->ReadProxyHeader(); });
  }

  // Any thread.
  void Stop() {
    asio::dispatch(*FIoStrand, [self = shared_from_this()] { self->Close(); });
  }

  // By the deleter: drops everything bound to the io_context and the buffers.
  void Recycle() {
    // The upload's part goes with its connection, so another may write it at once.
    FContext.Hold().Release();
    if (FHandle >= 0) CloseSocket();
    FSocket.reset();
    FIoStrand.reset();
    FLogic = nullptr;
    for (auto& request : FRequests) FServer.ReturnPayload(std::move(request), 0);
    FRequests.clear();
    FDecoder.Reset();
    if (FSparePayload) FServer.ReturnPayload(std::move(FSparePayload), 0);
    if (FInFlight) FServer.ReturnSendRequest(std::move(FInFlight));
    if (FSpareSend) FServer.PoolSendRequest(std::move(FSpareSend));  // counted when kept
    for (auto& request : FSendQueue) FServer.ReturnSendRequest(std::move(request));
    FSendQueue.clear();
  }

  // Logic thread, inside DoContextAction. A reply in memory is first offered to the
  // socket as it stands, behind a header made here, and copied into a frame of its own
  // only when the socket does not take all of it at once.
  void PushReply(TStream& pvReply) override {
    auto* memory = dynamic_cast<TMemoryStream*>(&pvReply);
    auto request = LendSendRequest();
    std::uint8_t header[kFrameHeaderSize];
    if (memory != nullptr) {
      const auto payload = memory->View();
      if (payload.size() > kFrameMaxPayload) {
        FServer.ReturnSendRequest(std::move(request));
        throw EFrameTooLarge();
      }
      PutFrameHeader(header, payload);
      memory->SetPosition(payload.size());
    } else {
      try {
        FServer.FEncoder.Encode(pvReply, request->FFrame);
      } catch (...) {
        FServer.ReturnSendRequest(std::move(request));
        throw;
      }
    }
    const std::span<const std::uint8_t> first =
        memory != nullptr ? std::span<const std::uint8_t>(header) : request->FFrame;
    const std::span<const std::uint8_t> second = memory != nullptr ? memory->View() : std::span<const std::uint8_t>();
    bool sendNow = false;
    {
      std::unique_lock lock(FLock);
      if (FReader == TReader::Closed) {
        lock.unlock();
        ++FServer.FMonitor.FSendRequestAbortCounter;
        FServer.ReturnSendRequest(std::move(request));
        return;
      }
      if (QueuedRepliesLocked() >= TCoderTcpServer::kMaxSendingQueueSize) {
        lock.unlock();
        FServer.ReturnSendRequest(std::move(request));
        throw std::runtime_error(fmt::format("待发送队列已满,最大队列数[{}]!", TCoderTcpServer::kMaxSendingQueueSize));
      }
      const std::size_t frameSize = first.size() + second.size();
      if (FWriting && FQueuedBytes + frameSize > FServer.FOptions.MaxSendQueueBytes) {
        // The client takes its replies far slower than it asks for them.
        const auto waiting = FQueuedBytes;
        lock.unlock();
        FServer.ReturnSendRequest(std::move(request));
        CloseForLimit(FServer.FMonitor.FSendQueueOverflowCounter,
                      fmt::format("{} bytes of replies wait unread (limit {})", waiting + frameSize,
                                  FServer.FOptions.MaxSendQueueBytes));
        return;
      }
      ++FServer.FMonitor.FPushSendQueueCounter;
      // Nothing queued and no write in flight: claimed for a send at once, so that the
      // strand writes nothing meanwhile.
      if (!FWriting) sendNow = FWriting = true;
    }
    FSendProgressAt = NowTicks();
    if (sendNow) {
      const std::size_t sent = SendAtOnce(first, second);
      if (sent == first.size() + second.size()) {
        {
          std::lock_guard lock(FLock);
          FWriting = false;
        }
        ++FServer.FMonitor.FResponseSendObjectCounter;
        KeepSendRequest(std::move(request));
        return;
      }
      request->FSent = sent;
    }
    if (memory != nullptr) {
      // Rare: the socket is busy. The frame gets storage of its own after all.
      request->FFrame.assign(header, header + kFrameHeaderSize);
      request->FFrame.insert(request->FFrame.end(), second.begin(), second.end());
    }
    bool startWrite = false;
    {
      std::unique_lock lock(FLock);
      if (FReader == TReader::Closed) {
        if (sendNow) FWriting = false;
        lock.unlock();
        ++FServer.FMonitor.FSendRequestAbortCounter;
        FServer.ReturnSendRequest(std::move(request));
        return;
      }
      FQueuedBytes += request->FFrame.size() - request->FSent;
      FSendQueue.push_back(std::move(request));
      // The claim passes to the strand; or its write ended meanwhile.
      if (sendNow)
        startWrite = true;
      else if (!FWriting)
        startWrite = FWriting = true;
    }
    if (startWrite) asio::post(*FIoStrand, [self = shared_from_this()] { self->WriteNext(); });
  }

 private:
  // Logic side (PushReply runs one request at a time per connection). A reply that
  // goes out at once returns its send request to the connection's own spare, which the
  // next reply borrows again, so the server-wide pool's lock is not taken per request.
  // Lent and returned are counted as for the pool.
  std::unique_ptr<TSendRequest> LendSendRequest() {
    if (!FSpareSend) return FServer.AcquireSendRequest();
    ++FServer.FMonitor.FSendRequestOutCounter;
    auto request = std::move(FSpareSend);
    request->FFrame.clear();
    request->FSent = 0;
    return request;
  }
  void KeepSendRequest(std::unique_ptr<TSendRequest> pvRequest) {
    ++FServer.FMonitor.FSendRequestReturnCounter;
    if (pvRequest->FFrame.capacity() > kSpareFrameCapacityMax) TBytes().swap(pvRequest->FFrame);
    FSpareSend = std::move(pvRequest);
  }

  // The same header the frame encoder writes.
  static void PutFrameHeader(std::uint8_t* pvHeader, std::span<const std::uint8_t> pvPayload) {
    const auto length = static_cast<std::uint32_t>(pvPayload.size());
    WriteFrameHeader(pvHeader, TZipTools::verifyData(pvPayload.data(), length), length);
  }

  // Logic side, holding the claim on FWriting, without the lock: one send that never
  // waits; returns how much the socket took (0 when it would block, or on a failure
  // that the I/O strand will see). Any reader state: a Close meanwhile has only shut
  // the descriptor down, and the send fails.
  std::size_t SendAtOnce(std::span<const std::uint8_t> pvFirst, std::span<const std::uint8_t> pvSecond) {
    auto& monitor = FServer.FMonitor;
    ++monitor.FPostSendObjectCounter;
    ++monitor.FPostWSASendCounter;
    assert(FHandle >= 0);
    const auto n = SocketSendNow(FHandle, pvFirst, pvSecond);
    ++monitor.FResponseWSASendCounter;
    if (n <= 0) return 0;
    monitor.FSentSize += static_cast<std::int64_t>(n);
    return static_cast<std::size_t>(n);
  }

  std::size_t QueuedRepliesLocked() const { return FSendQueue.size() + (FWriting ? 1 : 0); }
  bool HasRoomLocked() const {
    return QueuedRepliesLocked() + FPendingRequests < TCoderTcpServer::kMaxSendingQueueSize &&
           FQueuedBytes < FServer.FOptions.MaxSendQueueBytes;
  }

  // Room was freed; resume decoding when it was paused for want of room.
  void MaybeResume(bool pvOnIoStrand) {
    {
      std::lock_guard lock(FLock);
      if (FReader != TReader::Paused || !HasRoomLocked()) return;
      FReader = TReader::Strand;
    }
    if (pvOnIoStrand)
      DecodeBuffered();
    else
      asio::post(*FIoStrand, [self = shared_from_this()] { self->DecodeBuffered(); });
  }

  // The reader (STRAND or WORKER, see the notes): where the next bytes go.
  std::array<asio::mutable_buffer, 2> ReceiveBuffers() {
    const auto buffers = FDecoder.ReceiveBuffers();
    return {asio::buffer(buffers[0].data(), buffers[0].size()), asio::buffer(buffers[1].data(), buffers[1].size())};
  }

  // The reader: n bytes arrived in the buffers of ReceiveBuffers.
  void Received(std::size_t n) {
    FServer.FMonitor.FRecvSize += static_cast<std::int64_t>(n);
    FDecoder.Commit(n);
    FReceivedAt = NowTicks();
  }

  // The decoder's payload source. The reader: the last request's stream when it has
  // been given back, else one from the server's pool.
  std::unique_ptr<TMemoryStream> AcquirePayload(std::size_t aLength) override {
    std::unique_ptr<TMemoryStream> payload;
    {
      std::lock_guard lock(FLock);
      payload = std::move(FSparePayload);
    }
    if (payload) return payload;
    return FServer.AcquirePayload(aLength);
  }
  void ReleasePayload(std::unique_ptr<TMemoryStream> pvPayload, std::size_t aLargest) override {
    FServer.ReturnPayload(std::move(pvPayload), aLargest);
  }

  // I/O strand. While a logic worker reads the socket, the socket object lets go of the
  // descriptor, so that the I/O thread's event loop is not woken by every block that
  // arrives for that worker; it is attached again before the strand next uses it.
  // Detach runs right after the change to WORKER, when the worker may have handed the
  // read back already: then the strand's next receive attaches the descriptor again.
  bool Detach() {
    if (!FSocket->is_open()) return true;
    error_code ec;
    FSocket->release(ec);
    return !ec;
  }
  bool Attach() {
    assert(FReader != TReader::Closed);
    if (FSocket->is_open()) return true;
    error_code ec;
    FSocket->assign(FProtocol, FHandle, ec);
    // A worker may have left the descriptor blocking; the strand's operations never wait.
    if (!ec) FSocket->non_blocking(true, ec);
    return !ec;
  }

  // I/O strand. The header names the client that FPeer, UploadAllow and the logs then
  // stand for; the bytes read after it are the first of the client's frames.
  void ReadProxyHeader() {
    const TProxyHeader header = ParseProxyHeader(FProxyBytes);
    if (header.State == TProxyHeader::TState::Invalid) {
      logMessage(fmt::format("upload connection from the proxy {} closed: {}", FProxyText, header.Error), {},
                 TLogLevel::Warning);
      FAwaitingProxy = false;
      Close();
      return;
    }
    if (header.State == TProxyHeader::TState::NeedMore) {
      const std::size_t have = FProxyBytes.size();
      // A little more than asked, as a v1 line's end is unknown; never more than the
      // decoder's input takes at once.
      const std::size_t want = std::max<std::size_t>(header.Length - have, 256);
      FProxyBytes.resize(have + want);
      FSocket->async_read_some(
          asio::buffer(FProxyBytes.data() + have, want),
          asio::bind_executor(*FIoStrand, [self = shared_from_this(), have](const error_code& ec, std::size_t n) {
            self->FProxyBytes.resize(have + (ec ? 0 : n));
            if (ec) {
              self->FAwaitingProxy = false;
              self->Close();
              return;
            }
            self->FServer.FMonitor.FRecvSize += static_cast<std::int64_t>(n);
            self->ReadProxyHeader();
          }));
      return;
    }
    if (header.Relayed) {
      TakeRelayedPeer(header, FPeer);
      // The audit log names the client the proxy relayed, not the proxy.
      FContext.BindClient(TAuditWho::Client(PlainAddress(FPeer.address().to_string())));
    }
    // After FPeer: the sweep reads it once it sees the header done.
    FAwaitingProxy = false;
    if (FServer.FAccess.Allow && !FServer.IsAllowedClient(PlainAddress(FPeer.address().to_string()), {})) {
      Close();
      return;
    }
    const std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(FProxyBytes).subspan(header.Length);
    if (!rest.empty()) {
      const auto buffers = FDecoder.ReceiveBuffers();
      assert(buffers[0].size() >= rest.size());
      std::copy(rest.begin(), rest.end(), buffers[0].begin());
      FDecoder.Commit(rest.size());
      FReceivedAt = NowTicks();
    }
    FProxyBytes.clear();
    if (FProxyBytes.capacity() > 4096) TBytes().swap(FProxyBytes);
    DecodeBuffered();
  }

  // I/O strand.
  void ReadMore() {
    assert(FReader == TReader::Strand);
    if (!Attach()) {
      Close();
      return;
    }
    ++FServer.FMonitor.FPostWSARecvCounter;
    FSocket->async_read_some(
        ReceiveBuffers(),
        asio::bind_executor(*FIoStrand,
                            [self = shared_from_this()](const error_code& ec, std::size_t n) { self->OnRead(ec, n); }));
  }

  void OnRead(const error_code& ec, std::size_t n) {
    ++FServer.FMonitor.FResponseWSARecvCounter;
    if (ec) {
      Close();
      return;
    }
    Received(n);
    DecodeBuffered();
  }

  enum class TDecodeEnd { NeedData, Paused, Closed, Disconnect };

  // The reader: hands complete frames to the logic side while there is room. A frame
  // under way is always finished, as its header was taken while there was room.
  TDecodeEnd DecodeAvailable() {
    for (;;) {
      {
        std::lock_guard lock(FLock);
        if (FReader == TReader::Closed) return TDecodeEnd::Closed;
        if (!FDecoder.InFrame() && !HasRoomLocked()) {
          FReader = TReader::Paused;  // MaybeResume goes on, on the I/O strand
          return TDecodeEnd::Paused;
        }
      }
      auto event = FDecoder.Next();
      switch (event.Kind) {
        case TFrameEvent::TKind::NeedMore:
          FBytesWaiting = FDecoder.Buffered() > 0;  // a frame begun (its header, maybe)
          return TDecodeEnd::NeedData;
        case TFrameEvent::TKind::Disconnect:
          logMessage(
              fmt::format("upload connection {} closed: {}", PeerText(), FrameRefusalText(event.Refusal, event.Header)),
              {}, TLogLevel::Warning);
          return TDecodeEnd::Disconnect;
        case TFrameEvent::TKind::Frame:
          Dispatch(std::move(event.Payload));
          break;
      }
    }
  }

  // I/O strand. When the connection's requests are running, the next read is left to
  // their logic worker (see ReadOnLogic), which saves the hand-off of every request of
  // a client that sends one block after another.
  void DecodeBuffered() {
    switch (DecodeAvailable()) {
      case TDecodeEnd::NeedData: {
        bool handOver = false;
        {
          std::lock_guard lock(FLock);
          if (FReader == TReader::Closed) return;
          // Not while a write is in flight: detaching would cancel it.
          if (FRunningRequests && !FWriting) {
            FReader = TReader::Worker;
            handOver = true;
          }
        }
        if (!handOver) {
          ReadMore();
          return;
        }
        // Outside the lock, as it touches epoll. Blocking for the worker's receive;
        // Attach makes it non-blocking again. A worker that receives before this is
        // done finds the descriptor non-blocking and waits in ppoll instead.
        if (!Detach()) {
          Close();
          return;
        }
        SetSocketBlocking(FHandle, true);
        if (FServer.FHooks.HandedOver) FServer.FHooks.HandedOver();
        return;
      }
      case TDecodeEnd::Disconnect:
        Close();
        return;
      case TDecodeEnd::Paused:
      case TDecodeEnd::Closed:
        return;
    }
  }

  // I/O strand: takes the read back from a logic worker.
  void ResumeReading() {
    {
      std::lock_guard lock(FLock);
      if (FReader == TReader::Closed) return;
    }
    ReadMore();
  }

  // The reader: a complete payload, positioned at 0.
  void Dispatch(std::unique_ptr<TMemoryStream> pvPayload) {
    const auto size = static_cast<std::size_t>(pvPayload->Size());
    bool schedule = false;
    {
      std::lock_guard lock(FLock);
      if (FReader == TReader::Closed) {
        FServer.ReturnPayload(std::move(pvPayload), size);
        return;
      }
      ++FPendingRequests;
      FRequests.push_back(std::move(pvPayload));
      if (!FRunningRequests) schedule = FRunningRequests = true;
    }
    ++FServer.FPendingRequests;
    if (schedule) FLogic->Schedule([self = shared_from_this()] { self->RunRequests(); });
  }

  // Logic worker: this connection's queued requests, one after another; then, while
  // it holds the read, the ones the client sends next.
  void RunRequests() {
    for (;;) {
      std::unique_ptr<TMemoryStream> payload;
      {
        std::unique_lock lock(FLock);
        if (!FRequests.empty()) {
          payload = std::move(FRequests.front());
          FRequests.pop_front();
        } else if (FReader != TReader::Worker) {
          FRunningRequests = false;
          EndRunLocked(lock);
          return;
        }
      }
      if (payload)
        RunRequest(std::move(payload));
      else if (!ReadOnLogic())
        return;
    }
  }

  // Logic worker holding the read. Clients mostly send a request, wait for its reply
  // and send the next, so the worker that just answered waits a little (kLingerTime)
  // for the next one on the socket itself, instead of returning the socket to the I/O
  // strand, which would hand that request over again. True when requests were queued;
  // false when the read went back to the I/O strand and this run of requests ended.
  bool ReadOnLogic() {
    const bool linger = !FServer.FStopping && FLogic->TryBeginLinger();
    const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    TDecodeEnd end = TDecodeEnd::NeedData;
    bool queued = false;
    // The waiting worker sleeps in the receive itself, one call per wake as a blocking
    // reader's, bounded by the socket's receive timeout (kLingerTime); the descriptor was
    // made blocking when the read was handed over. Should the strand have attached it
    // since (for a reply that has to wait), it is non-blocking again: the receive then
    // returns at once, and ppoll does the waiting.
    for (;;) {
      // WORKER; or CLOSED by the strand meanwhile, when the descriptor is shut down but open.
      if (FServer.FHooks.WorkerReceives) FServer.FHooks.WorkerReceives();
      assert(FReader == TReader::Worker || FReader == TReader::Closed);
      const auto buffers = FDecoder.ReceiveBuffers();
      const auto n = SocketReceive(FHandle, buffers[0], buffers[1], !linger);
      if (n > 0) {
        ++FServer.FMonitor.FPostWSARecvCounter;
        ++FServer.FMonitor.FResponseWSARecvCounter;
        Received(static_cast<std::size_t>(n));
        end = DecodeAvailable();
        {
          std::lock_guard lock(FLock);
          queued = !FRequests.empty();
        }
        if (end != TDecodeEnd::NeedData || queued) break;
        // A frame trickling in must not hold the worker past its time either.
        if (std::chrono::steady_clock::now() >= deadline) break;
        continue;
      }
      if (n != -EAGAIN) {
        ++FServer.FMonitor.FPostWSARecvCounter;
        ++FServer.FMonitor.FResponseWSARecvCounter;
        end = TDecodeEnd::Disconnect;  // the peer closed, or the socket failed
        break;
      }
      if (!linger) break;
      // The receive timed out, or the descriptor is non-blocking again.
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      if (SocketWaitReadable(FHandle, deadline - now) <= 0) break;  // nothing came, or a failure
    }
    if (linger) FLogic->EndLinger();
    if (queued && end == TDecodeEnd::NeedData) return true;  // still holding the read
    bool resume = false;
    {
      std::unique_lock lock(FLock);
      // Paused and Closed were set where they were found.
      if (FReader == TReader::Worker) {
        FReader = TReader::Strand;
        resume = end == TDecodeEnd::NeedData;  // a Disconnect: the strand closes
      }
      queued = !FRequests.empty();
      if (!queued) {
        FRunningRequests = false;
        EndRunLocked(lock);
      }
    }
    if (resume)
      asio::post(*FIoStrand, [self = shared_from_this()] { self->ResumeReading(); });
    else if (end == TDecodeEnd::Disconnect)
      asio::post(*FIoStrand, [self = shared_from_this()] { self->Close(); });
    return queued;
  }

  // Logic worker, ending a run of requests: an idle connection keeps no payload of its
  // own, so the spare goes back to the server's pool. Unlocks.
  void EndRunLocked(std::unique_lock<std::mutex>& pvLock) {
    auto spare = std::move(FSparePayload);
    pvLock.unlock();
    // Kept only when it fitted the pool.
    if (spare) FServer.ReturnPayload(std::move(spare), 0);
  }

  // Logic worker. A request that arrived before its connection closed still runs, so
  // a block sent just before a disconnect is not lost; only a stopping server skips it.
  void RunRequest(std::unique_ptr<TMemoryStream> pvPayload) {
    const std::size_t received = pvPayload->Size();
    if (FServer.FHooks.RequestRuns) FServer.FHooks.RequestRuns();
    if (!FServer.FStopping) {
      try {
        FContext.DoContextAction(*pvPayload);
      } catch (const std::exception& e) {
        FServer.FInternalLog.Write(std::string("截获处理逻辑异常:") + e.what());
      }
    }
    const std::size_t largest = std::max(received, pvPayload->Size());
    {
      std::lock_guard lock(FLock);
      --FPendingRequests;
      // Kept for the connection's next frame, which saves the server-wide pool's lock.
      if (!FSparePayload && largest <= kPooledFrameCapacityMax) FSparePayload = std::move(pvPayload);
    }
    if (pvPayload) FServer.ReturnPayload(std::move(pvPayload), largest);
    --FServer.FPendingRequests;
    MaybeResume(false);
  }

  // I/O strand. aDone: the bytes of the reply whose write has just ended.
  void WriteNext(std::size_t aDone = 0) {
    {
      std::lock_guard lock(FLock);
      FQueuedBytes -= std::min(aDone, FQueuedBytes);
      if (FReader == TReader::Closed || FSendQueue.empty()) {
        FWriting = false;
        return;
      }
      FInFlight = std::move(FSendQueue.front());
      FSendQueue.pop_front();
    }
    if (FInFlight->FSent == 0) ++FServer.FMonitor.FPostSendObjectCounter;
    WriteInFlight();
  }

  // I/O strand: one write of what is left of FInFlight, so that every bit of progress
  // is seen (SendTimeout).
  void WriteInFlight() {
    ++FServer.FMonitor.FPostWSASendCounter;
    if (!Attach()) {
      OnWrite(asio::error::bad_descriptor, 0);
      return;
    }
    FSocket->async_write_some(
        asio::buffer(FInFlight->FFrame.data() + FInFlight->FSent, FInFlight->FFrame.size() - FInFlight->FSent),
        asio::bind_executor(
            *FIoStrand, [self = shared_from_this()](const error_code& ec, std::size_t n) { self->OnWrite(ec, n); }));
  }

  void OnWrite(const error_code& ec, std::size_t n) {
    ++FServer.FMonitor.FResponseWSASendCounter;
    if (ec) {
      FServer.ReturnSendRequest(std::move(FInFlight));
      ++FServer.FMonitor.FSendRequestAbortCounter;
      {
        std::lock_guard lock(FLock);
        FWriting = false;
      }
      Close();
      return;
    }
    FServer.FMonitor.FSentSize += static_cast<std::int64_t>(n);
    if (n > 0) FSendProgressAt = NowTicks();
    FInFlight->FSent += n;
    if (FInFlight->FSent < FInFlight->FFrame.size()) {
      WriteInFlight();
      return;
    }
    const std::size_t done = FInFlight->FFrame.size();
    FServer.ReturnSendRequest(std::move(FInFlight));
    ++FServer.FMonitor.FResponseSendObjectCounter;
    WriteNext(done);
    MaybeResume(true);
  }

  // I/O strand. The descriptor is shut down, which wakes a worker blocked in a receive
  // and fails the strand's operations, and stays open until Recycle (see the notes).
  void Close() {
    std::deque<std::unique_ptr<TSendRequest>> aborted;
    {
      std::lock_guard lock(FLock);
      if (FReader == TReader::Closed) return;
      FReader = TReader::Closed;
      aborted.swap(FSendQueue);
      FQueuedBytes = 0;
    }
    SocketShutdown(FHandle);
    if (FSocket->is_open()) {
      error_code ignored;
      FSocket->cancel(ignored);
    }
    if (FServer.FHooks.Closed) FServer.FHooks.Closed();
    FServer.FMonitor.FSendRequestAbortCounter += static_cast<std::int32_t>(aborted.size());
    for (auto& request : aborted) FServer.ReturnSendRequest(std::move(request));
  }

  std::string PeerText() const { return FPeer.address().to_string() + ":" + std::to_string(FPeer.port()); }

  // Any thread: a limit met; logged, and the connection closed on its strand.
  void CloseForLimit(std::atomic<std::int32_t>& aCounter, std::string_view aReason) {
    if (FLimitMet.exchange(true)) return;  // the sweep may find it again before the strand closes it
    ++aCounter;
    logMessage(fmt::format("upload connection {} closed: {}", PeerText(), aReason), {}, TLogLevel::Warning);
    Stop();
  }

 public:
  // Accept strand (the sweep): closes the connection when a time limit has passed.
  void CheckTimeLimits(std::int64_t aNow) {
    const auto& options = FServer.FOptions;
    if (FAwaitingProxy) {
      const auto limit = FServer.FAccess.ProxyHeaderTimeout;
      if (SinceTicks(FReceivedAt, aNow) < limit || FLimitMet.exchange(true)) return;
      ++FServer.FMonitor.FFrameTimeoutCounter;
      logMessage(fmt::format("upload connection from the proxy {} closed: no whole PROXY header within {} ms",
                             FProxyText, limit.count()),
                 {}, TLogLevel::Warning);
      Stop();
      return;
    }
    bool sending = false;
    bool busy = false;
    {
      std::lock_guard lock(FLock);
      if (FReader == TReader::Closed) return;
      sending = FQueuedBytes > 0;
      busy = sending || FRunningRequests || FReader == TReader::Paused;
    }
    // An upload that sends nothing for as long as a stalled frame may take keeps its part
    // from others no longer (a client that went away without a word, a stopped node).
    if (options.FrameTimeout.count() > 0) FContext.Hold().ReleaseIfIdle(options.FrameTimeout);
    const auto receivedAgo = SinceTicks(FReceivedAt, aNow);
    const auto sentAgo = SinceTicks(FSendProgressAt, aNow);
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    if (sending && options.SendTimeout.count() > 0 && sentAgo >= options.SendTimeout) {
      CloseForLimit(FServer.FMonitor.FSendTimeoutCounter,
                    fmt::format("its replies wait and it took none of their bytes for {} ms",
                                duration_cast<milliseconds>(sentAgo).count()));
    } else if (!busy && FBytesWaiting && options.FrameTimeout.count() > 0 && receivedAgo >= options.FrameTimeout) {
      CloseForLimit(FServer.FMonitor.FFrameTimeoutCounter,
                    fmt::format("its frame got no byte for {} ms", duration_cast<milliseconds>(receivedAgo).count()));
    } else if (!busy && !FBytesWaiting && options.IdleTimeout.count() > 0 &&
               std::min(receivedAgo, sentAgo) >= options.IdleTimeout) {
      CloseForLimit(FServer.FMonitor.FIdleTimeoutCounter,
                    fmt::format("idle for {} ms", duration_cast<milliseconds>(std::min(receivedAgo, sentAgo)).count()));
    }
  }

 private:
  // By Recycle, when no thread holds the connection any more.
  void CloseSocket() {
    if (FHandle < 0) return;
    SocketShutdown(FHandle);
    error_code ignored;
    // A detached descriptor is closed through the socket object all the same.
    if (!FSocket->is_open()) FSocket->assign(FProtocol, FHandle, ignored);
    FSocket->close(ignored);
    FHandle = -1;
    ++FServer.FMonitor.FHandleDestroyCounter;
  }

  TCoderTcpServer::Impl& FServer;
  TMyClientContext FContext;

  // I/O strand only (set up by Open before the first handler).
  std::optional<tcp::socket> FSocket;
  std::optional<asio::strand<asio::io_context::executor_type>> FIoStrand;
  TLogicPool* FLogic = nullptr;
  tcp FProtocol = tcp::v6();
  // FSocket's descriptor, attached or not. Set by Open and closed by Recycle, constant
  // in between, so read without the lock by the reader and by the send at once.
  int FHandle = -1;

  // The reader's (design note 6).
  TIOCPStreamDecoder FDecoder;
  tcp::endpoint FPeer;  // set by Open; behind a proxy, by ReadProxyHeader
  // Behind a proxy, until its header is read: what has come of it (I/O strand), and the
  // proxy's address (set by Open).
  TBytes FProxyBytes;
  std::string FProxyText;
  std::atomic<bool> FAwaitingProxy{false};

  // For the time limits: written by the reader, the strand and the send path without
  // the lock, read by the sweep.
  std::atomic<std::int64_t> FReceivedAt{0};      // the last bytes received
  std::atomic<std::int64_t> FSendProgressAt{0};  // the last bytes of a waiting reply sent, or its queueing
  std::atomic<bool> FBytesWaiting{false};        // bytes received that make no whole frame yet
  std::atomic<bool> FLimitMet{false};            // closed for a limit: logged once

  // I/O strand only.
  std::unique_ptr<TSendRequest> FInFlight;

  // Logic side only (see LendSendRequest).
  std::unique_ptr<TSendRequest> FSpareSend;

  // Guarded by FLock.
  std::mutex FLock;
  std::deque<std::unique_ptr<TSendRequest>> FSendQueue;
  bool FWriting = false;          // a write in flight on the strand, or a send at once claimed
  std::size_t FQueuedBytes = 0;   // unsent bytes of the queued replies and the one in flight
  bool FRunningRequests = false;  // scheduled on, or running in, a logic worker
  // Changed only under FLock; read without it only by the assertions at raw calls.
  std::atomic<TReader> FReader{TReader::Strand};
  std::unique_ptr<TMemoryStream> FSparePayload;  // the last request's, for the next frame
  std::deque<std::unique_ptr<TMemoryStream>> FRequests;
  std::size_t FPendingRequests = 0;  // queued plus running
};

// One connection of the TLS listener. TLS ends here, and the frames go on to a
// TConnection of their own through a local socket pair: the connection reads and writes
// its end as it reads a plain client's socket, hand-over to logic workers included
// (design note 6 needs a descriptor that carries the clear frames, which a TLS socket
// is not). The relay runs on its own strand: PROXY header (from a trusted proxy, before
// TLS, as HAProxy sends it), handshake within ProxyHeaderTimeout, then two pumps, TLS
// to pair and pair to TLS, each with one read and one write in flight.
class TTlsRelay final : public std::enable_shared_from_this<TTlsRelay> {
 public:
  static constexpr std::size_t kPumpBuffer = 64 * 1024;

  TTlsRelay(TCoderTcpServer::Impl& pvServer, tcp::socket pvSocket, std::shared_ptr<asio::ssl::context> pvContext,
            asio::io_context& pvIo)
      : FServer(pvServer),
        FIo(pvIo),
        FStrand(asio::make_strand(pvIo)),
        FContext(std::move(pvContext)),
        FStream(std::move(pvSocket), *FContext),
        FPair(FStrand),
        FTimer(FStrand) {
    error_code ignored;
    FPeer = FStream.next_layer().remote_endpoint(ignored);
  }

  ~TTlsRelay() {
    std::lock_guard lock(FServer.FLiveLock);
    FServer.FRelays.erase(this);
    FServer.FLiveChanged.notify_all();
  }

  void Start(bool aProxied) {
    ++FServer.FHandshaking;
    FCounted = true;
    asio::dispatch(FStrand, [self = shared_from_this(), aProxied] {
      self->FTimer.expires_after(self->FServer.FAccess.ProxyHeaderTimeout);
      self->FTimer.async_wait([self](const error_code& ec) {
        if (ec || self->FRelaying) return;
        self->FServer.LogTlsFailure(fmt::format("TLS upload connection from {} closed: no handshake within {} ms",
                                                self->PeerText(), self->FServer.FAccess.ProxyHeaderTimeout.count()));
        self->Close();
      });
      if (aProxied)
        self->ReadProxyHeader();
      else
        self->Handshake();
    });
  }

  // Any thread.
  void Stop() {
    asio::dispatch(FStrand, [self = shared_from_this()] { self->Close(); });
  }

 private:
  std::string PeerText() const { return FPeer.address().to_string() + ":" + std::to_string(FPeer.port()); }

  void DoneHandshaking() {
    if (FCounted) --FServer.FHandshaking;
    FCounted = false;
  }

  // Reads no byte past the header: what follows it is TLS's.
  void ReadProxyHeader() {
    const TProxyHeader header = ParseProxyHeader(FProxyBytes);
    if (header.State == TProxyHeader::TState::Invalid) {
      FServer.LogTlsFailure(
          fmt::format("TLS upload connection from the proxy {} closed: {}", PeerText(), header.Error));
      Close();
      return;
    }
    if (header.State == TProxyHeader::TState::NeedMore) {
      const std::size_t have = FProxyBytes.size();
      FProxyBytes.resize(header.Length);
      asio::async_read(FStream.next_layer(), asio::buffer(FProxyBytes.data() + have, header.Length - have),
                       asio::bind_executor(FStrand, [self = shared_from_this()](const error_code& ec, std::size_t) {
                         if (ec) return self->Close();
                         self->ReadProxyHeader();
                       }));
      return;
    }
    TakeRelayedPeer(header, FPeer);
    TBytes().swap(FProxyBytes);
    if (FServer.FAccess.Allow && !FServer.IsAllowedClient(PlainAddress(FPeer.address().to_string()), {})) {
      Close();
      return;
    }
    Handshake();
  }

  void Handshake() {
    FStream.async_handshake(
        asio::ssl::stream_base::server,
        asio::bind_executor(FStrand, [self = shared_from_this()](const error_code& ec) { self->OnHandshake(ec); }));
  }

  void OnHandshake(const error_code& ec) {
    DoneHandshaking();
    if (ec || FClosed) {
      if (ec)
        FServer.LogTlsFailure(
            fmt::format("TLS upload connection from {} closed: handshake failed ({})", PeerText(), ec.message()));
      Close();
      return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      FServer.LogTlsFailure(
          fmt::format("TLS upload connection from {} closed: no socket pair ({})", PeerText(), std::strerror(errno)));
      Close();
      return;
    }
    error_code ignored;
    FPair.assign(asio::local::stream_protocol(), pair[0], ignored);
    if (!FServer.AdoptRelayed(pair[1], FPeer, PeerCommonName(FStream.native_handle()), FIo)) {
      Close();
      return;
    }
    FRelaying = true;
    FTimer.cancel();
    PumpIn();
    PumpOut();
  }

  // Client to connection.
  void PumpIn() {
    FStream.async_read_some(
        asio::buffer(FIn),
        asio::bind_executor(FStrand, [self = shared_from_this()](const error_code& ec, std::size_t n) {
          if (ec || self->FClosed) {
            // The connection sees the client's end, and answers what it has.
            error_code ignored;
            if (!self->FClosed) self->FPair.shutdown(asio::socket_base::shutdown_send, ignored);
            return;
          }
          asio::async_write(self->FPair, asio::buffer(self->FIn.data(), n),
                            asio::bind_executor(self->FStrand, [self](const error_code& e, std::size_t) {
                              if (e) return self->Close();
                              self->PumpIn();
                            }));
        }));
  }

  // Connection to client; the connection's end of the pair ends the relay.
  void PumpOut() {
    FPair.async_read_some(
        asio::buffer(FOut),
        asio::bind_executor(FStrand, [self = shared_from_this()](const error_code& ec, std::size_t n) {
          if (ec || self->FClosed) return self->Close();
          asio::async_write(self->FStream, asio::buffer(self->FOut.data(), n),
                            asio::bind_executor(self->FStrand, [self](const error_code& e, std::size_t) {
                              if (e) return self->Close();
                              self->PumpOut();
                            }));
        }));
  }

  void Close() {
    DoneHandshaking();
    if (FClosed) return;
    FClosed = true;
    error_code ignored;
    FTimer.cancel();
    // No close_notify: the client has had every reply the connection sent, and waiting
    // for a peer that reads nothing more must not hold the relay.
    FStream.next_layer().shutdown(asio::socket_base::shutdown_both, ignored);
    FStream.next_layer().close(ignored);
    FPair.close(ignored);
  }

  TCoderTcpServer::Impl& FServer;
  asio::io_context& FIo;
  asio::strand<asio::io_context::executor_type> FStrand;
  std::shared_ptr<asio::ssl::context> FContext;  // outlives FStream
  asio::ssl::stream<tcp::socket> FStream;
  asio::local::stream_protocol::socket FPair;
  asio::steady_timer FTimer;
  tcp::endpoint FPeer;
  TBytes FProxyBytes;
  bool FCounted = false;
  bool FRelaying = false;
  bool FClosed = false;
  std::array<std::uint8_t, kPumpBuffer> FIn{};
  std::array<std::uint8_t, kPumpBuffer> FOut{};
};

void TCoderTcpServer::Impl::LogTlsFailure(const std::string& aText) {
  const std::int64_t now = NowTicks();
  std::int64_t last = FLastTlsLog;
  if (SinceTicks(last, now) >= std::chrono::seconds(1) && FLastTlsLog.compare_exchange_strong(last, now))
    logMessage(aText, {}, TLogLevel::Warning);
}

// Accept strand.
void TCoderTcpServer::Impl::PostTlsAccept() {
  FTlsAcceptIo = FIos[FNextIo++ % FIos.size()].get();
  FTlsAcceptor->async_accept(*FTlsAcceptIo,
                             asio::bind_executor(*FAcceptStrand, [this](const error_code& ec, tcp::socket s) {
                               OnTlsAccept(ec, std::move(s));
                             }));
}

void TCoderTcpServer::Impl::OnTlsAccept(const error_code& ec, tcp::socket pvSocket) {
  if (ec == asio::error::operation_aborted || !FTlsAcceptor->is_open()) return;
  if (ec) {
    auto retry = std::make_shared<asio::steady_timer>(*FAcceptStrand);
    retry->expires_after(kAcceptRetryPause);
    retry->async_wait(asio::bind_executor(*FAcceptStrand, [this, retry](const error_code& timerError) {
      if (!timerError && FTlsAcceptor && FTlsAcceptor->is_open()) PostTlsAccept();
    }));
    return;
  }
  error_code ignored;
  error_code peerError;
  const auto peer = pvSocket.remote_endpoint(peerError);
  const std::string address = peerError ? std::string() : PlainAddress(peer.address().to_string());
  const bool proxied = !address.empty() && FAccess.ProxyFrom.Contains(address);
  // Handshakes under way count against the cap, or a flood of them would pass it.
  if (FOnline + FHandshaking >= FMaxConnections ||
      (!proxied && FAccess.Allow && !IsAllowedClient(address, peerError.message()))) {
    if (FOnline + FHandshaking >= FMaxConnections) ++FMonitor.FConnectionRefusedCounter;
    pvSocket.close(ignored);
    PostTlsAccept();
    return;
  }
  pvSocket.set_option(tcp::no_delay(true), ignored);
  if (FOptions.KeepAlive)
    SetSocketKeepAlive(pvSocket.native_handle(), kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
  std::shared_ptr<asio::ssl::context> context;
  {
    std::lock_guard lock(FTlsContextLock);
    context = FTlsContext;
  }
  auto relay = std::make_shared<TTlsRelay>(*this, std::move(pvSocket), std::move(context), *FTlsAcceptIo);
  bool accepted = false;
  {
    std::lock_guard lock(FLiveLock);
    if (!FStopping) {
      FRelays.emplace(relay.get(), relay);
      accepted = true;
    }
  }
  if (accepted) relay->Start(proxied);
  relay.reset();
  PostTlsAccept();
}

// A relay's strand.
bool TCoderTcpServer::Impl::AdoptRelayed(int aHandle, const tcp::endpoint& aPeer, const std::string& aIdentity,
                                         asio::io_context& aIo) {
  tcp::socket socket(aIo);
  error_code ec;
  // A local socket behind a TCP socket object: the connection makes only the calls both
  // kinds take (receive, send, shutdown, receive timeout); TCP's own options fail harmlessly.
  socket.assign(tcp::v6(), aHandle, ec);
  if (ec) {
    ::close(aHandle);
    return false;
  }
  ++FMonitor.FHandleCreateCounter;
  auto connection = AcquireConnection();
  connection->Open(std::move(socket), aIo, *FLogic);
  connection->SetRelayed(aPeer, aIdentity);
  const bool accepted = AdmitLive(connection);
  if (accepted) connection->Start();
  return accepted;
}

TCoderTcpServer::Impl::~Impl() = default;

bool TCoderTcpServer::Impl::AdmitLive(const std::shared_ptr<TConnection>& pConnection) {
  std::lock_guard lock(FLiveLock);
  if (FStopping) return false;
  FLive.emplace(pConnection.get(), pConnection);
  FMonitor.NoteOnline(++FOnline);
  return true;
}

std::shared_ptr<TConnection> TCoderTcpServer::Impl::AcquireConnection() {
  std::unique_ptr<TConnection> connection;
  {
    std::lock_guard lock(FConnectionPoolLock);
    if (!FConnectionPool.empty()) {
      connection = std::move(FConnectionPool.back());
      FConnectionPool.pop_back();
    }
  }
  if (!connection) {
    connection = std::make_unique<TConnection>(*this);
    ++FMonitor.FContextCreateCounter;
  }
  ++FMonitor.FContextOutCounter;
  return std::shared_ptr<TConnection>(connection.release(), [this](TConnection* c) { ReturnConnection(c); });
}

void TCoderTcpServer::Impl::ReturnConnection(TConnection* pvConnection) {
  std::unique_ptr<TConnection> connection(pvConnection);
  connection->Recycle();
  ++FMonitor.FContextReturnCounter;
  // Out of the registry before the pool can lend the object again, or the next
  // connection's entry (same address) would be erased here.
  {
    std::lock_guard lock(FLiveLock);
    if (FLive.erase(pvConnection) > 0) --FOnline;
  }
  {
    std::lock_guard lock(FConnectionPoolLock);
    if (FConnectionPool.size() < kPooledConnectionsMax) FConnectionPool.push_back(std::move(connection));
  }
  connection.reset();
  // SafeStop may go on as soon as the registry is empty; this thread is an I/O or a
  // logic thread that it joins, or its own, so the server outlives the rest of this.
  std::lock_guard lock(FLiveLock);
  FLiveChanged.notify_all();
}

std::unique_ptr<TSendRequest> TCoderTcpServer::Impl::AcquireSendRequest() {
  std::unique_ptr<TSendRequest> request;
  {
    std::lock_guard lock(FSendPoolLock);
    if (!FSendPool.empty()) {
      request = std::move(FSendPool.back());
      FSendPool.pop_back();
    }
  }
  if (!request) {
    request = std::make_unique<TSendRequest>();
    ++FMonitor.FSendRequestCreateCounter;
  }
  ++FMonitor.FSendRequestOutCounter;
  request->FFrame.clear();
  request->FSent = 0;
  return request;
}

void TCoderTcpServer::Impl::ReturnSendRequest(std::unique_ptr<TSendRequest> pvRequest) {
  if (!pvRequest) return;
  ++FMonitor.FSendRequestReturnCounter;
  PoolSendRequest(std::move(pvRequest));
}

void TCoderTcpServer::Impl::PoolSendRequest(std::unique_ptr<TSendRequest> pvRequest) {
  if (pvRequest->FFrame.capacity() > kPooledFrameCapacityMax) TBytes().swap(pvRequest->FFrame);
  std::lock_guard lock(FSendPoolLock);
  if (FSendPool.size() < kPooledSendRequestsMax) FSendPool.push_back(std::move(pvRequest));
}

std::unique_ptr<TMemoryStream> TCoderTcpServer::Impl::AcquirePayload(std::size_t aLength) {
  std::unique_ptr<TMemoryStream> payload;
  if (aLength <= kPooledFrameCapacityMax) {
    std::lock_guard lock(FPayloadPoolLock);
    if (!FPayloadPool.empty()) {
      payload = std::move(FPayloadPool.back());
      FPayloadPool.pop_back();
    }
  }
  if (!payload) return std::make_unique<TMemoryStream>();
  payload->Clear();
  return payload;
}

void TCoderTcpServer::Impl::ReturnPayload(std::unique_ptr<TMemoryStream> pvPayload, std::size_t aLargest) {
  if (!pvPayload || aLargest > kPooledFrameCapacityMax) return;
  std::lock_guard lock(FPayloadPoolLock);
  if (FPayloadPool.size() < kPooledPayloadsMax) FPayloadPool.push_back(std::move(pvPayload));
}

// Accept strand.
void TCoderTcpServer::Impl::PostAccept() {
  ++FMonitor.FPostWSAAcceptExCounter;
  FAcceptIo = FIos[FNextIo++ % FIos.size()].get();
  FAcceptor->async_accept(*FAcceptIo, asio::bind_executor(*FAcceptStrand, [this](const error_code& ec, tcp::socket s) {
    OnAccept(ec, std::move(s));
  }));
}

bool TCoderTcpServer::Impl::IsAllowedClient(const std::string& aAddress, std::string_view aUnknown) {
  if (!aAddress.empty() && FAccess.Allow->Contains(aAddress)) return true;
  ++FMonitor.FRefusedPeerCounter;
  Audit({TAuditWho::Client(aAddress), "connect", {}, {}, "refused", "UploadAllow"});
  // One line per second at most: a scan of the port must not fill the log.
  const std::int64_t now = NowTicks();
  std::int64_t last = FLastRefusalLog;
  if (SinceTicks(last, now) >= std::chrono::seconds(1) && FLastRefusalLog.compare_exchange_strong(last, now))
    logMessage(fmt::format("拒绝连接:{}(不在 UploadAllow 之内)", aAddress.empty() ? std::string(aUnknown) : aAddress));
  return false;
}

void TCoderTcpServer::Impl::OnAccept(const error_code& ec, tcp::socket pvSocket) {
  ++FMonitor.FResponseWSAAcceptExCounter;
  if (ec == asio::error::operation_aborted || !FAcceptor->is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning, and never
    // give up; a burst is logged once.
    ++FMonitor.FAcceptFailureCounter;
    if (!FAcceptFailing)
      logMessage(fmt::format("upload service: accepting a connection failed ({}); retrying every {} ms", ec.message(),
                             kAcceptRetryPause.count()),
                 {}, TLogLevel::Error);
    FAcceptFailing = true;
    FRetryTimer->expires_after(kAcceptRetryPause);
    FRetryTimer->async_wait(asio::bind_executor(*FAcceptStrand, [this](const error_code& timerError) {
      if (!timerError && FAcceptor->is_open()) PostAccept();
    }));
    return;
  }
  if (FAcceptFailing) logMessage("upload service: accepting connections again");
  FAcceptFailing = false;
  ++FMonitor.FHandleCreateCounter;
  if (FOnline >= FMaxConnections) {
    ++FMonitor.FConnectionRefusedCounter;
    if (!FRefusing)
      logMessage(fmt::format("upload service: {} connections, the most allowed (MaxConnections); "
                             "new connections are closed at once",
                             FMaxConnections.load()),
                 {}, TLogLevel::Warning);
    FRefusing = true;
    error_code ignored;
    pvSocket.close(ignored);
    ++FMonitor.FHandleDestroyCounter;
    PostAccept();
    return;
  }
  FRefusing = false;
  error_code ignored;
  error_code peerError;
  const auto peer = pvSocket.remote_endpoint(peerError);
  const std::string address = peerError ? std::string() : PlainAddress(peer.address().to_string());
  // A trusted proxy's client is checked once the proxy has named it.
  const bool proxied = !address.empty() && FAccess.ProxyFrom.Contains(address);
  if (!proxied && FAccess.Allow && !IsAllowedClient(address, peerError.message())) {
    pvSocket.close(ignored);
    ++FMonitor.FHandleDestroyCounter;
    PostAccept();
    return;
  }
  pvSocket.set_option(tcp::no_delay(true), ignored);
  auto connection = AcquireConnection();
  connection->Open(std::move(pvSocket), *FAcceptIo, *FLogic);
  const bool accepted = AdmitLive(connection);
  if (accepted) proxied ? connection->StartBehindProxy() : connection->Start();
  connection.reset();
  PostAccept();
}

namespace {
// The sweep's period: a quarter of the shortest time limit, within 10 ms .. 1 s.
std::chrono::milliseconds SweepPeriod(const TUploadServerOptions& aOptions) {
  std::chrono::milliseconds shortest{1000 * 4};
  for (const auto limit : {aOptions.SendTimeout, aOptions.FrameTimeout, aOptions.IdleTimeout})
    if (limit.count() > 0) shortest = std::min(shortest, limit);
  return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}
}  // namespace

// Accept strand.
void TCoderTcpServer::Impl::PostSweep() {
  FSweepTimer->expires_after(SweepPeriod(FOptions));
  FSweepTimer->async_wait(asio::bind_executor(*FAcceptStrand, [this](const error_code& ec) {
    if (ec || !FAcceptor->is_open()) return;
    Sweep();
    PostSweep();
  }));
}

void TCoderTcpServer::Impl::Sweep() {
  std::vector<std::shared_ptr<TConnection>> live;
  {
    std::lock_guard lock(FLiveLock);
    live.reserve(FLive.size());
    for (auto& [raw, weak] : FLive)
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
  }
  const auto now = NowTicks();
  for (auto& connection : live) connection->CheckTimeLimits(now);
}

void TCoderTcpServer::Impl::StopLocked() {
  if (!FActive) return;
  std::vector<std::shared_ptr<TConnection>> live;
  std::vector<std::shared_ptr<TTlsRelay>> relays;
  {
    std::lock_guard lock(FLiveLock);
    FStopping = true;
    for (auto& [raw, weak] : FLive)
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    for (auto& [raw, weak] : FRelays)
      if (auto relay = weak.lock()) relays.push_back(std::move(relay));
  }
  asio::post(*FAcceptStrand, [this] {
    error_code ignored;
    FAcceptor->close(ignored);
    if (FTlsAcceptor) FTlsAcceptor->close(ignored);
    FRetryTimer->cancel();
    FSweepTimer->cancel();
  });
  for (auto& relay : relays) relay->Stop();
  relays.clear();
  for (auto& connection : live) connection->Stop();
  live.clear();
  {
    std::unique_lock lock(FLiveLock);
    FLiveChanged.wait(lock, [this] { return FLive.empty() && FRelays.empty(); });
  }
  FWork.clear();
  for (auto& thread : FIoThreads) thread.join();
  FIoThreads.clear();
  FLogic->Join();
  FLogic.reset();
  FRetryTimer.reset();
  FSweepTimer.reset();
  FAcceptor.reset();
  FTlsAcceptor.reset();
  FTlsAcceptIo = nullptr;
  FAcceptStrand.reset();
  FAcceptIo = nullptr;
  FIos.clear();
  FActive = false;
}

TCoderTcpServer::TCoderTcpServer() : FImpl(std::make_unique<Impl>()) {}

TCoderTcpServer::~TCoderTcpServer() { SafeStop(); }

void TCoderTcpServer::Start(int port) {
  Impl& s = *FImpl;
  std::lock_guard control(s.FControlLock);
  s.StopLocked();
  s.FMonitor.Clear();
  s.FFileOptions = s.FNextFileOptions;
  s.FAccess = s.FNextAccess;
  s.FTls = s.FNextTls;
  // Before anything listens: files that cannot be used leave the server inactive.
  std::shared_ptr<asio::ssl::context> tlsContext;
  if (s.FTls.Port) tlsContext = MakeServerTlsContext(s.FTls.Files);
  s.FInternalLog.SetDirectory(s.FInternalLogDirectory.empty() ? std::filesystem::current_path() / "log"
                                                              : s.FInternalLogDirectory);

  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < kWorkerCount; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    // The event loop's own descriptors are made now: made lazily by the first
    // connection on each context, they would throw when that connection came at the
    // descriptor limit.
    tcp::socket probe(*ios.back());
    error_code ignored;
    probe.open(tcp::v4(), ignored);
    probe.close(ignored);
  }
  auto acceptor = std::make_unique<tcp::acceptor>(*ios.front());
  std::unique_ptr<tcp::acceptor> tlsAcceptor;
  auto listenOn = [&](tcp::acceptor* acceptor, const tcp::endpoint& endpoint, error_code& ec) {
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && endpoint.protocol() == tcp::v6() && endpoint.address().is_unspecified())
      acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor->close(ignored);
    }
  };
  auto listenAt = [&](tcp::acceptor* acceptor, int port) {
    error_code ec;
    if (!s.FAccess.ListenAddress.empty()) {
      const auto address = asio::ip::make_address(s.FAccess.ListenAddress, ec);
      if (!ec) listenOn(acceptor, tcp::endpoint(address, static_cast<unsigned short>(port)), ec);
      if (ec) throw std::system_error(ec, fmt::format("{} 端口{}监听失败", s.FAccess.ListenAddress, port));
    }
    // Both address families on one socket where the host has IPv6, else IPv4 alone.
    if (s.FAccess.ListenAddress.empty())
      listenOn(acceptor, tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)), ec);
    if (s.FAccess.ListenAddress.empty() && ec) {
      ec.clear();
      listenOn(acceptor, tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)), ec);
    }
    if (ec) throw std::system_error(ec, fmt::format("端口{}监听失败", port));
  };
  listenAt(acceptor.get(), port);
  if (s.FTls.Port) {
    tlsAcceptor = std::make_unique<tcp::acceptor>(*ios.front());
    listenAt(tlsAcceptor.get(), *s.FTls.Port);
  }

  s.FPort = acceptor->local_endpoint().port();
  s.FIos = std::move(ios);
  s.FNextIo = 0;
  s.FAcceptor = std::move(acceptor);
  s.FTlsPort = tlsAcceptor ? tlsAcceptor->local_endpoint().port() : 0;
  s.FTlsAcceptor = std::move(tlsAcceptor);
  {
    std::lock_guard lock(s.FTlsContextLock);
    s.FTlsContext = std::move(tlsContext);
  }
  for (auto& io : s.FIos) s.FWork.push_back(asio::make_work_guard(*io));
  s.FAcceptStrand.emplace(asio::make_strand(s.FIos.front()->get_executor()));
  s.FRetryTimer = std::make_unique<asio::steady_timer>(*s.FAcceptStrand);
  s.FSweepTimer = std::make_unique<asio::steady_timer>(*s.FAcceptStrand);
  s.FAcceptFailing = s.FRefusing = false;
  s.FOptions = s.FNextOptions;
  s.FHooks = s.FNextHooks;
  // 0: unlimited, or unknown.
  const std::uint64_t descriptors = OpenDescriptorLimit() > 0 ? OpenDescriptorLimit() : std::uint64_t{1} << 20;
  s.FMaxConnections =
      s.FOptions.MaxConnections > 0
          ? s.FOptions.MaxConnections
          : static_cast<int>(std::clamp<std::uint64_t>(
                descriptors > 2 * kReservedDescriptors ? (descriptors - kReservedDescriptors) / 2 : descriptors / 4, 16,
                1 << 20));
  logMessage(fmt::format("upload service: at most {} connections (descriptor limit {})", s.FMaxConnections.load(),
                         descriptors));
  // Twice the cores: a worker that waits for its connection's next request sleeps, so
  // busy connections can each keep one without starving the cores.
  s.FLogicWorkerCount = static_cast<int>(std::max(16u, 2 * std::thread::hardware_concurrency()));
  s.FLogic = std::make_unique<TLogicPool>(s.FLogicWorkerCount);
  {
    std::lock_guard lock(s.FLiveLock);
    s.FStopping = false;
  }
  ++s.FMonitor.FAcceptExObjectCounter;
  asio::post(*s.FAcceptStrand, [&s] {
    s.PostAccept();
    if (s.FTlsAcceptor) s.PostTlsAccept();
    s.PostSweep();
  });
  for (auto& io : s.FIos) s.FIoThreads.emplace_back([io = io.get()] { io->run(); });
  s.FActive = true;
}

void TCoderTcpServer::SafeStop() {
  std::lock_guard control(FImpl->FControlLock);
  FImpl->StopLocked();
}

bool TCoderTcpServer::Active() const { return FImpl->FActive; }
int TCoderTcpServer::Port() const { return FImpl->FPort; }
int TCoderTcpServer::LogicWorkerCount() const { return FImpl->FActive ? FImpl->FLogicWorkerCount : 0; }
int TCoderTcpServer::ClientCount() const { return FImpl->FOnline; }
TIocpDataMonitor& TCoderTcpServer::DataMonitor() { return FImpl->FMonitor; }
const TIocpDataMonitor& TCoderTcpServer::DataMonitor() const { return FImpl->FMonitor; }

std::string TCoderTcpServer::WorkerStateReport() const {
  const Impl& s = *FImpl;
  std::size_t pooledConnections = 0;
  std::size_t pooledSendRequests = 0;
  {
    std::lock_guard lock(const_cast<Impl&>(s).FConnectionPoolLock);
    pooledConnections = s.FConnectionPool.size();
  }
  {
    std::lock_guard lock(const_cast<Impl&>(s).FSendPoolLock);
    pooledSendRequests = s.FSendPool.size();
  }
  return fmt::format(
      "状态:{}\n端口:{}\nIO工作线程:{}\n逻辑工作线程:{}\n在线连接:{}\n待处理请求:{}\n上下文池:{}\n发送请求池:{}",
      s.FActive ? "开启" : "关闭", s.FPort.load(), s.FActive ? kWorkerCount : 0, LogicWorkerCount(), s.FOnline.load(),
      s.FPendingRequests.load(), pooledConnections, pooledSendRequests);
}

void TCoderTcpServer::SetTestHooks(TUploadServerHooks aHooks) {
  std::lock_guard control(FImpl->FControlLock);
  FImpl->FNextHooks = std::move(aHooks);
}

void TCoderTcpServer::SetOptions(const TUploadServerOptions& aOptions) {
  std::lock_guard control(FImpl->FControlLock);
  FImpl->FNextOptions = aOptions;
}

int TCoderTcpServer::MaxConnections() const { return FImpl->FActive ? FImpl->FMaxConnections.load() : 0; }

void TCoderTcpServer::SetInternalLogDirectory(std::filesystem::path dir) {
  std::lock_guard control(FImpl->FControlLock);
  FImpl->FInternalLogDirectory = std::move(dir);
}

void TCoderTcpServer::SetAccessOptions(const TUploadAccessOptions& aOptions) {
  std::lock_guard control(FImpl->FControlLock);
  FImpl->FNextAccess = aOptions;
}

void TCoderTcpServer::SetTlsOptions(const TUploadTlsOptions& aOptions) {
  std::lock_guard control(FImpl->FControlLock);
  FImpl->FNextTls = aOptions;
}

void TCoderTcpServer::ReloadTls() {
  Impl& s = *FImpl;
  std::lock_guard control(s.FControlLock);
  if (!s.FActive || !s.FTlsAcceptor) return;
  auto context = MakeServerTlsContext(s.FNextTls.Files);
  std::lock_guard lock(s.FTlsContextLock);
  s.FTlsContext = std::move(context);
}

int TCoderTcpServer::TlsPort() const { return FImpl->FActive ? FImpl->FTlsPort.load() : 0; }

void TCoderTcpServer::SetFileCommandOptions(TFileCommandOptions options) {
  std::lock_guard control(FImpl->FControlLock);
  FImpl->FNextFileOptions = options;
}

}  // namespace picserver
