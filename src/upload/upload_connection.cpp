// One connection of the upload server.
//
// Notes on the design (the server's own are at the top of coder_tcp_server.cpp):
// 1. Each connection's socket work runs on its own I/O strand, on one of the server's
//    I/O threads. Requests never run there: the connection queues its decoded payloads
//    (FRequests) and, while it has some, is scheduled once on the logic pool, whose
//    worker runs them one at a time in arrival order. The send queue and the request
//    count are shared with the logic side under FLock.
// 2. Back-pressure: while the replies queued plus the requests not yet answered reach
//    kMaxSendingQueueSize, the connection neither decodes nor reads. Whoever frees room
//    (a finished request, a finished write) resumes it.
// 3. At most one receive and one write are in flight per connection. The frame being
//    written lives in FInFlight (I/O strand only) until its write completes.
// 4. A reply that finds nothing queued and no write in flight is first sent at once from
//    the logic thread with one non-blocking send, under the FWriting claim taken under
//    FLock; only what the socket does not take at once goes through the I/O strand. That
//    saves a thread hop per request. The right to write thus passes between threads:
//    PushReply claims FWriting, sends, and either gives the claim up (all sent) or hands
//    it, with the rest queued, to the strand's WriteNext, which gives it up when the
//    queue is empty.
// 5. The read hand-over. Clients mostly send a request, wait for its reply and send the
//    next one (an upload is a chain of blocks). Were every request read on the I/O
//    strand and handed to a logic worker, each would cost two wake-ups on the server.
//    So while a connection's requests are running, the I/O strand leaves the next read
//    to their logic worker (reader state WORKER): having answered, that worker waits a
//    moment (kLingerTime) in a receive on the socket itself, and runs what arrives.
//    Requests still run only on logic workers, one at a time per connection. The socket
//    object lets go of its descriptor meanwhile (Detach), or the I/O thread's epoll would
//    wake for every block too; the strand attaches it again before its next operation. A
//    worker that hears nothing in time, or finds the pool short of free workers, hands
//    the read back. Exactly one side reads at a time, as the reader state below says;
//    the decoder belongs to whichever it is.
// 6. Framing is the frame decoder's (message/frame_codec.h), which the reader owns: the
//    header lands in its small input buffer, and a payload's remaining bytes are received
//    straight into the stream that the request will run on, taken from the connection's
//    spare or the server-wide pool (the connection is the decoder's payload source). A
//    logic worker waiting for the next block receives the header alone into the input
//    buffer and the rest into the stream in the same call (ReceiveBuffers(true)), so a
//    64 KiB block costs one receive and no copy beyond the kernel's.
// 7. Every send request and payload stream the connection holds is a lease of the
//    server's pools (connection_pools.h), so whatever way a function leaves, what it
//    holds goes back; Recycle lets go of the rest.
// 8. No lock is held across a system call that can block or that touches epoll: the
//    send at once runs with FWriting claimed instead, Detach and Attach run on the
//    strand alone, and Close only shuts the descriptor down. Raw descriptor calls go
//    through platform/socket_io.h, each behind an assertion on the reader state.
//
// Reader states (FReader): who may receive on the descriptor and run the decoder.
// Changed only under FLock.
//
//   STRAND   The I/O strand reads: a receive is posted, or the strand decodes what came.
//            The socket object holds the descriptor (attached, non-blocking).
//   WORKER   The logic worker running the connection's requests reads, by raw calls on
//            the descriptor, which the socket object has let go of (detached) and which
//            is blocking. The strand attaches it again meanwhile only to write a reply
//            that did not go at once; it is non-blocking then, and the worker waits in
//            ppoll instead of in the receive. A TLS connection's descriptor is never
//            blocking: its worker reads through the session, which may hold bytes the
//            socket no longer has, and waits in ppoll only when the session asks.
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
//
// TLS: the same states and claims say who reads (decrypts) and who writes (encrypts);
// the session itself is called by one thread at a time under FTlsLock (held for the
// non-blocking call alone, never with FLock). A reply is framed whole before it is
// encrypted; what the session could not send goes on from the strand where it stopped.
// The handshake, and a PROXY header before it, run on the strand before the first read,
// under a timer of their own (ProxyHeaderTimeout).

#include "upload/upload_connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <fstream>
#include <span>
#include <stdexcept>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/audit.h"
#include "common/logger.h"
#include "common/proxy_header.h"
#include "common/tls_context.h"
#include "message/zip_tools.h"
#include "platform/socket_io.h"
#include "upload/logic_pool.h"

namespace picserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long a logic worker that answered a request waits on its socket for the next.
constexpr std::chrono::microseconds kLingerTime{2000};
// What a TLS session reads of its socket at once: a block of 64 KiB with its document
// and the records' overhead, so that a block costs one read. The session gives the
// buffer back while it holds nothing.
constexpr std::size_t kTlsReadAhead = 128 * 1024;

static_assert(TIOCPStreamDecoder::kInputSize >= TCoderTcpServer::kWSARecvBufferSize);

// The same header the frame encoder writes.
void PutFrameHeader(std::uint8_t* pvHeader, std::span<const std::uint8_t> pvPayload) {
  const auto length = static_cast<std::uint32_t>(pvPayload.size());
  WriteFrameHeader(pvHeader, TZipTools::verifyData(pvPayload.data(), length), length);
}

}  // namespace

void TakeRelayedPeer(const TProxyHeader& pHeader, tcp::endpoint& pPeer) {
  if (!pHeader.Relayed) return;
  error_code ec;
  const auto address = asio::ip::make_address(pHeader.SourceAddress, ec);
  if (!ec) pPeer = tcp::endpoint(address, pHeader.SourcePort);
}

void TInternalLog::SetDirectory(std::filesystem::path dir) {
  TMutexLock lock(FLock);
  FDirectory = std::move(dir);
}

void TInternalLog::Write(std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const std::tm local = fmt::localtime(std::chrono::system_clock::to_time_t(now));
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  TMutexLock lock(FLock);
  std::error_code ec;
  std::filesystem::create_directories(FDirectory, ec);
  std::ofstream out(FDirectory / fmt::format("TcpServer_{:%Y%m%d}.log", local), std::ios::app | std::ios::binary);
  out << fmt::format("{:%H:%M:%S}:{:03} ", local, millis) << text << '\n';
}

bool TConnectionServices::IsAllowedClient(const std::string& aAddress, std::string_view aUnknown) {
  if (!aAddress.empty() && FAccess.Allow->Contains(aAddress)) return true;
  ++FMonitor.FRefusedPeerCounter;
  Audit({TAuditWho::Client(aAddress), "connect", {}, {}, "refused", "UploadAllow"});
  if (FRefusalLog.Due())
    logMessage(fmt::format("拒绝连接:{}(不在 UploadAllow 之内)", aAddress.empty() ? std::string(aUnknown) : aAddress));
  return false;
}

void TConnectionServices::LogTlsFailure(const std::string& aText) {
  if (FTlsFailureLog.Due()) logMessage(aText, {}, TLogLevel::Warning);
}

TConnection::TConnection(TConnectionServices& aServices) : FServices(aServices), FDecoder(this) {
  FContext.BindSink(this);
  FContext.BindOptions(&aServices.FFileOptions);
  FContext.BindMonitor(&aServices.FMonitor);
  FContext.BindBudget(&aServices.FOptions.DocumentBudget);
}

void TConnection::Open(tcp::socket pvSocket, asio::io_context& pvIo, TLogicPool& pvLogic,
                       std::shared_ptr<asio::ssl::context> pvTls) {
  FIoStrand.emplace(asio::make_strand(pvIo));
  FLogic = &pvLogic;
  FSocket.emplace(std::move(pvSocket));
  error_code ignored;
  FSocket->non_blocking(true, ignored);
  FHandle = FSocket->native_handle();
  FIsTls = pvTls != nullptr;
  FTlsContext = std::move(pvTls);
  FHandshaking = false;
  if (FIsTls) {
    // No other thread has the connection yet; the lock keeps the rule all the same.
    TMutexLock lock(FTlsLock);
    FTls.emplace(*FSocket, FTlsContext->native_handle());
    SSL_set_default_read_buffer_len(FTls->Native(), kTlsReadAhead);
  }
  // Bounds the blocking receive of a waiting logic worker (see ReadOnLogic); Asio's own
  // receives never block, so they are not affected.
  SetSocketReceiveTimeout(FHandle, kLingerTime);
  if (FServices.FOptions.KeepAlive) SetSocketKeepAlive(FHandle, kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
  FProtocol = FSocket->local_endpoint(ignored).protocol();
  FPeer = FSocket->remote_endpoint(ignored);
  FContext.BindClient(TAuditWho::Client(PlainAddress(FPeer.address().to_string())));
  FReader = TReader::Strand;
  {
    // No other thread has the connection yet; the lock keeps the rule all the same.
    TMutexLock lock(FLock);
    FPendingRequests = 0;
    FQueuedBytes = 0;
  }
  FReceivedAt = FSendProgressAt = NowTicks();
  FBytesWaiting = false;
  FLimitMet = false;
  FProxyBytes.clear();
  FAwaitingProxy = false;
  FProxyText = PeerText();
}

void TConnection::Start() {
  if (FIsTls) return StartTls(false);
  asio::dispatch(*FIoStrand, [self = shared_from_this()] { self->ReadMore(); });
}

void TConnection::StartBehindProxy() {
  if (FIsTls) return StartTls(true);
  FAwaitingProxy = true;
  asio::dispatch(*FIoStrand, [self = shared_from_this()] { self->ReadProxyHeader(); });
}

// The handshake's time limit covers a PROXY header before it too.
void TConnection::StartTls(bool aProxied) {
  FHandshaking = true;
  asio::dispatch(*FIoStrand, [self = shared_from_this(), aProxied] {
    self->ArmHandshakeTimer();
    aProxied ? self->ReadProxyHeader() : self->Handshake();
  });
}

void TConnection::Stop() {
  asio::dispatch(*FIoStrand, [self = shared_from_this()] { self->Close(); });
}

void TConnection::Recycle() {
  // The upload's part goes with its connection, so another may write it at once.
  FContext.Hold().Release();
  {
    // No other thread holds the connection any more; the lock keeps the rule all the same.
    TMutexLock lock(FTlsLock);
    FTls.reset();
  }
  FTlsContext.reset();
  FIsTls = false;
  FHandshakeTimer.reset();
  FHandshaking = false;
  if (FHandle >= 0) CloseSocket();
  FSocket.reset();
  FIoStrand.reset();
  FLogic = nullptr;
  FDecoder.Reset();
  FInFlight.reset();
  FSpareSend.reset();
  // No other thread holds the connection any more; the lock keeps the rule all the same.
  TMutexLock lock(FLock);
  FRequests.clear();
  FSparePayload.reset();
  FSendQueue.clear();
}

// A reply in memory is first offered to the socket as it stands, behind a header made
// here, and copied into a frame of its own only when the socket does not take all of it
// at once. The lease goes back to the pool by itself on every way out but the two that
// keep it (as the spare, or queued).
void TConnection::PushReply(TStream& pvReply) {
  auto* memory = dynamic_cast<TMemoryStream*>(&pvReply);
  auto request = FServices.FSendRequests.Lend(FSpareSend);
  std::uint8_t header[kFrameHeaderSize];
  if (memory != nullptr) {
    const auto payload = memory->View();
    if (payload.size() > kFrameMaxPayload) throw EFrameTooLarge();
    PutFrameHeader(header, payload);
    memory->SetPosition(payload.size());
    // TLS encrypts one buffer at a time, and the header alone would be a record of its
    // own: the frame is put together first.
    if (FIsTls) {
      request->FFrame.assign(header, header + kFrameHeaderSize);
      request->FFrame.insert(request->FFrame.end(), payload.begin(), payload.end());
      memory = nullptr;
    }
  } else {
    FServices.FEncoder.Encode(pvReply, request->FFrame);
  }
  const std::span<const std::uint8_t> first =
      memory != nullptr ? std::span<const std::uint8_t>(header) : request->FFrame;
  const std::span<const std::uint8_t> second = memory != nullptr ? memory->View() : std::span<const std::uint8_t>();
  bool sendNow = false;
  {
    TMutexLock lock(FLock);
    if (FReader == TReader::Closed) {
      lock.Unlock();
      ++FServices.FMonitor.FSendRequestAbortCounter;
      return;
    }
    if (QueuedRepliesLocked() >= TCoderTcpServer::kMaxSendingQueueSize) {
      lock.Unlock();
      throw std::runtime_error(fmt::format("待发送队列已满,最大队列数[{}]!", TCoderTcpServer::kMaxSendingQueueSize));
    }
    const std::size_t frameSize = first.size() + second.size();
    if (FWriting && FQueuedBytes + frameSize > FServices.FOptions.MaxSendQueueBytes) {
      // The client takes its replies far slower than it asks for them.
      const auto waiting = FQueuedBytes;
      lock.Unlock();
      request.reset();
      CloseForLimit(FServices.FMonitor.FSendQueueOverflowCounter,
                    fmt::format("{} bytes of replies wait unread (limit {})", waiting + frameSize,
                                FServices.FOptions.MaxSendQueueBytes));
      return;
    }
    ++FServices.FMonitor.FPushSendQueueCounter;
    // Nothing queued and no write in flight: claimed for a send at once, so that the
    // strand writes nothing meanwhile.
    if (!FWriting) sendNow = FWriting = true;
  }
  FSendProgressAt = NowTicks();
  if (sendNow) {
    const std::size_t sent = SendAtOnce(first, second);
    if (sent == first.size() + second.size()) {
      {
        TMutexLock lock(FLock);
        FWriting = false;
      }
      ++FServices.FMonitor.FResponseSendObjectCounter;
      FSpareSend = FServices.FSendRequests.Keep(std::move(request));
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
    TMutexLock lock(FLock);
    if (FReader == TReader::Closed) {
      if (sendNow) FWriting = false;
      lock.Unlock();
      ++FServices.FMonitor.FSendRequestAbortCounter;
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

// Logic side, holding the claim on FWriting, without the lock: one send that never
// waits; returns how much the socket took (0 when it would block, or on a failure that
// the I/O strand will see). Any reader state: a Close meanwhile has only shut the
// descriptor down, and the send fails.
std::size_t TConnection::SendAtOnce(std::span<const std::uint8_t> pvFirst, std::span<const std::uint8_t> pvSecond) {
  auto& monitor = FServices.FMonitor;
  ++monitor.FPostSendObjectCounter;
  ++monitor.FPostWSASendCounter;
  assert(FHandle >= 0);
  std::ptrdiff_t n = 0;
  if (FIsTls) {
    assert(pvSecond.empty());
    // What the session could not send now is retried by the strand from where this left
    // off (a record under way included).
    TTlsSocket::TWait wait = TTlsSocket::TWait::None;
    error_code ignored;
    n = static_cast<std::ptrdiff_t>(SendTls(pvFirst, wait, ignored));
  } else {
    n = SocketSendNow(FHandle, pvFirst, pvSecond);
  }
  ++monitor.FResponseWSASendCounter;
  if (n <= 0) return 0;
  monitor.FSentSize += static_cast<std::int64_t>(n);
  return static_cast<std::size_t>(n);
}

std::size_t TConnection::QueuedRepliesLocked() const { return FSendQueue.size() + (FWriting ? 1 : 0); }

bool TConnection::HasRoomLocked() const {
  return QueuedRepliesLocked() + FPendingRequests < TCoderTcpServer::kMaxSendingQueueSize &&
         FQueuedBytes < FServices.FOptions.MaxSendQueueBytes;
}

// Room was freed; resume decoding when it was paused for want of room.
void TConnection::MaybeResume(bool pvOnIoStrand) {
  {
    TMutexLock lock(FLock);
    if (FReader != TReader::Paused || !HasRoomLocked()) return;
    FReader = TReader::Strand;
  }
  if (pvOnIoStrand)
    DecodeBuffered();
  else
    asio::post(*FIoStrand, [self = shared_from_this()] { self->DecodeBuffered(); });
}

// The reader: n bytes arrived in the decoder's receive buffers.
void TConnection::Received(std::size_t n) {
  FServices.FMonitor.FRecvSize += static_cast<std::int64_t>(n);
  FDecoder.Commit(n);
  FReceivedAt = NowTicks();
}

// The reader: the last request's stream when it has been given back, else one from the
// server's pool.
std::unique_ptr<TMemoryStream> TConnection::AcquirePayload(std::size_t aLength) {
  TPayloadPool::TLease payload;
  {
    TMutexLock lock(FLock);
    payload = std::move(FSparePayload);
  }
  if (!payload) payload = FServices.FPayloads.Lend(aLength);
  // The decoder holds plain streams; they come back under a lease in Dispatch or here.
  return std::unique_ptr<TMemoryStream>(payload.release());
}

void TConnection::ReleasePayload(std::unique_ptr<TMemoryStream> pvPayload, std::size_t) {
  FServices.FPayloads.Adopt(std::move(pvPayload));
}

// I/O strand. While a logic worker reads the socket, the socket object lets go of the
// descriptor, so that the I/O thread's event loop is not woken by every block that
// arrives for that worker; it is attached again before the strand next uses it.
// Detach runs right after the change to WORKER, when the worker may have handed the
// read back already: then the strand's next receive attaches the descriptor again.
bool TConnection::Detach() {
  if (!FSocket->is_open()) return true;
  error_code ec;
  FSocket->release(ec);
  // Windows cannot take a socket off its completion port (Asio says so): it stays
  // attached there, with nothing pending, while the worker receives on it directly.
  return !ec || ec == asio::error::operation_not_supported;
}

bool TConnection::Attach() {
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
void TConnection::ReadProxyHeader() {
  const TProxyHeader header = ParseProxyHeader(FProxyBytes);
  if (header.State == TProxyHeader::TState::Invalid) {
    const std::string text = fmt::format("upload connection from the proxy {} closed: {}", FProxyText, header.Error);
    if (FIsTls)
      FServices.LogTlsFailure("TLS " + text);
    else
      logMessage(text, {}, TLogLevel::Warning);
    FAwaitingProxy = false;
    Close();
    return;
  }
  if (header.State == TProxyHeader::TState::NeedMore) {
    const std::size_t have = FProxyBytes.size();
    // A little more than asked, as a v1 line's end is unknown; never more than the
    // decoder's input takes at once. Before TLS, no byte past the header: the rest is
    // the session's.
    const std::size_t want = FIsTls ? header.Length - have : std::max<std::size_t>(header.Length - have, 256);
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
          self->FServices.FMonitor.FRecvSize += static_cast<std::int64_t>(n);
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
  if (FServices.FAccess.Allow && !FServices.IsAllowedClient(PlainAddress(FPeer.address().to_string()), {})) {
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
  if (FIsTls)
    Handshake();
  else
    DecodeBuffered();
}

// I/O strand.
void TConnection::ArmHandshakeTimer() {
  FHandshakeTimer.emplace(*FIoStrand);
  FHandshakeTimer->expires_after(FServices.FAccess.ProxyHeaderTimeout);
  FHandshakeTimer->async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || !self->FHandshaking || self->IsClosed()) return;
    self->FServices.LogTlsFailure(fmt::format("TLS upload connection from {} closed: no handshake within {} ms",
                                              self->PeerText(), self->FServices.FAccess.ProxyHeaderTimeout.count()));
    self->Close();
  });
}

// I/O strand.
void TConnection::Handshake() {
  if (IsClosed()) return;
  error_code ec;
  TTlsSocket::TWait wait = TTlsSocket::TWait::None;
  {
    TMutexLock lock(FTlsLock);
    wait = FTls->HandshakeNow(ec);
  }
  if (wait == TTlsSocket::TWait::None) {
    OnHandshake(ec);
    return;
  }
  FSocket->async_wait(TTlsSocket::SocketWait(wait),
                      asio::bind_executor(*FIoStrand, [self = shared_from_this()](const error_code& waitError) {
                        if (waitError) return self->OnHandshake(waitError);
                        self->Handshake();
                      }));
}

// I/O strand.
void TConnection::OnHandshake(const error_code& ec) {
  if (IsClosed()) return;  // stopped, or out of time (logged then)
  if (ec) {
    FServices.LogTlsFailure(
        fmt::format("TLS upload connection from {} closed: handshake failed ({})", PeerText(), ec.message()));
    Close();
    return;
  }
  std::string identity;
  {
    TMutexLock lock(FTlsLock);
    identity = PeerCommonName(FTls->Native());
  }
  const std::string address = PlainAddress(FPeer.address().to_string());
  FContext.BindClient({identity.empty() ? address : identity, address});
  FHandshakeTimer->cancel();
  // The other time limits count from here.
  FReceivedAt = FSendProgressAt = NowTicks();
  FHandshaking = false;
  DecodeBuffered();
}

bool TConnection::IsClosed() {
  TMutexLock lock(FLock);
  return FReader == TReader::Closed;
}

std::size_t TConnection::ReceiveTls(std::span<std::uint8_t> pvFirst, std::span<std::uint8_t> pvSecond,
                                    TTlsSocket::TWait& oWait, error_code& oError) {
  oWait = TTlsSocket::TWait::None;
  std::size_t taken = 0;
  TMutexLock lock(FTlsLock);
  for (const std::span<std::uint8_t> buffer : {pvFirst, pvSecond}) {
    // Each call gives one record's bytes at most, from what the session has read ahead
    // of the socket (common/tls_socket.cpp).
    for (std::size_t filled = 0; filled < buffer.size();) {
      std::size_t n = 0;
      error_code ec;
      oWait = FTls->ReadNow(asio::buffer(buffer.data() + filled, buffer.size() - filled), n, ec);
      filled += n;
      taken += n;
      if (oWait != TTlsSocket::TWait::None || ec) {
        // A failure shows again at the next call, once these bytes are decoded.
        if (taken == 0) oError = ec;
        return taken;
      }
      // Once the session holds nothing more, the next call would ask the socket, which
      // mostly has nothing yet (the client waits for its reply): the caller decodes
      // first, and calls again before it waits.
      if (SSL_has_pending(FTls->Native()) == 0) return taken;
    }
  }
  return taken;
}

std::size_t TConnection::SendTls(std::span<const std::uint8_t> pvBytes, TTlsSocket::TWait& oWait, error_code& oError) {
  oWait = TTlsSocket::TWait::None;
  std::size_t sent = 0;
  TMutexLock lock(FTlsLock);
  while (sent < pvBytes.size()) {
    std::size_t n = 0;
    oWait = FTls->WriteNow(
        std::string_view(reinterpret_cast<const char*>(pvBytes.data()) + sent, pvBytes.size() - sent), n, oError);
    sent += n;
    if (oWait != TTlsSocket::TWait::None || oError) break;
  }
  return sent;
}

// I/O strand, reading (STRAND). What the session holds comes first: the socket is waited
// for only when the session wants it.
void TConnection::ReadTls() {
  const auto buffers = FDecoder.ReceiveBuffers();
  TTlsSocket::TWait wait = TTlsSocket::TWait::None;
  error_code ec;
  const std::size_t n = ReceiveTls(buffers[0], buffers[1], wait, ec);
  if (n > 0 || ec) {
    // Through the strand's queue, so that a client that keeps the session full does not
    // deepen the stack.
    asio::post(*FIoStrand, [self = shared_from_this(), ec, n] { self->OnRead(ec, n); });
    return;
  }
  FSocket->async_wait(TTlsSocket::SocketWait(wait),
                      asio::bind_executor(*FIoStrand, [self = shared_from_this()](const error_code& waitError) {
                        if (waitError) return self->OnRead(waitError, 0);
                        self->ReadTls();
                      }));
}

// I/O strand.
void TConnection::ReadMore() {
  assert(FReader == TReader::Strand);
  if (!Attach()) {
    Close();
    return;
  }
  ++FServices.FMonitor.FPostWSARecvCounter;
  if (FIsTls) {
    ReadTls();
    return;
  }
  const auto buffers = FDecoder.ReceiveBuffers();
  const std::array<asio::mutable_buffer, 2> receive{asio::buffer(buffers[0].data(), buffers[0].size()),
                                                    asio::buffer(buffers[1].data(), buffers[1].size())};
  FSocket->async_read_some(
      receive, asio::bind_executor(*FIoStrand, [self = shared_from_this()](const error_code& ec, std::size_t n) {
        self->OnRead(ec, n);
      }));
}

void TConnection::OnRead(const error_code& ec, std::size_t n) {
  ++FServices.FMonitor.FResponseWSARecvCounter;
  if (ec) {
    Close();
    return;
  }
  Received(n);
  DecodeBuffered();
}

// The reader: hands complete frames to the logic side while there is room. A frame
// under way is always finished, as its header was taken while there was room.
TConnection::TDecodeEnd TConnection::DecodeAvailable() {
  for (;;) {
    {
      TMutexLock lock(FLock);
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
// their logic worker (see ReadOnLogic), which saves the hand-off of every request of a
// client that sends one block after another.
void TConnection::DecodeBuffered() {
  switch (DecodeAvailable()) {
    case TDecodeEnd::NeedData: {
      bool handOver = false;
      {
        TMutexLock lock(FLock);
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
      // A TLS session's socket stays non-blocking: the session may hold bytes that the
      // socket no longer has, so the worker calls it before waiting in ppoll.
      if (!FIsTls) SetSocketBlocking(FHandle, true);
      if (FServices.FHooks.HandedOver) FServices.FHooks.HandedOver();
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
void TConnection::ResumeReading() {
  {
    TMutexLock lock(FLock);
    if (FReader == TReader::Closed) return;
  }
  ReadMore();
}

// The reader: a complete payload, positioned at 0.
void TConnection::Dispatch(std::unique_ptr<TMemoryStream> pvPayload) {
  auto payload = FServices.FPayloads.Adopt(std::move(pvPayload));
  bool schedule = false;
  {
    TMutexLock lock(FLock);
    if (FReader == TReader::Closed) return;
    ++FPendingRequests;
    FRequests.push_back(std::move(payload));
    if (!FRunningRequests) schedule = FRunningRequests = true;
  }
  ++FServices.FPendingRequests;
  if (schedule) FLogic->Schedule([self = shared_from_this()] { self->RunRequests(); });
}

// Logic worker: this connection's queued requests, one after another; then, while it
// holds the read, the ones the client sends next.
void TConnection::RunRequests() {
  for (;;) {
    TPayloadPool::TLease payload;
    // An idle connection keeps no payload of its own: the spare goes back to the
    // server's pool as this returns, after the lock.
    TPayloadPool::TLease spare;
    {
      TMutexLock lock(FLock);
      if (!FRequests.empty()) {
        payload = std::move(FRequests.front());
        FRequests.pop_front();
      } else if (FReader != TReader::Worker) {
        FRunningRequests = false;
        spare = std::move(FSparePayload);
        return;
      }
    }
    if (payload)
      RunRequest(std::move(payload));
    else if (!ReadOnLogic())
      return;
  }
}

// Logic worker holding the read. Clients mostly send a request, wait for its reply and
// send the next, so the worker that just answered waits a little (kLingerTime) for the
// next one on the socket itself, instead of returning the socket to the I/O strand,
// which would hand that request over again. True when requests were queued; false when
// the read went back to the I/O strand and this run of requests ended.
bool TConnection::ReadOnLogic() {
  const bool linger = !FServices.FStopping && FLogic->TryBeginLinger();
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
    if (FServices.FHooks.WorkerReceives) FServices.FHooks.WorkerReceives();
    assert(FReader == TReader::Worker || FReader == TReader::Closed);
    // The next frame is expected whole (a block sent in one write): its header and its
    // payload come in this one receive (note 6), where a receive into the input buffer
    // first took a second call and a copy of 16 KiB per block. The strand's next read
    // gives the stream back.
    const auto buffers = FDecoder.ReceiveBuffers(true);
    TTlsSocket::TWait tlsWait = TTlsSocket::TWait::None;
    std::ptrdiff_t n = 0;
    if (FIsTls) {
      error_code ec;
      const std::size_t taken = ReceiveTls(buffers[0], buffers[1], tlsWait, ec);
      n = taken > 0 ? static_cast<std::ptrdiff_t>(taken) : ec ? -ECONNRESET : -EAGAIN;
    } else {
      n = SocketReceive(FHandle, buffers[0], buffers[1], !linger);
    }
    if (n > 0) {
      ++FServices.FMonitor.FPostWSARecvCounter;
      ++FServices.FMonitor.FResponseWSARecvCounter;
      Received(static_cast<std::size_t>(n));
      end = DecodeAvailable();
      {
        TMutexLock lock(FLock);
        queued = !FRequests.empty();
      }
      if (end != TDecodeEnd::NeedData || queued) break;
      // A frame trickling in must not hold the worker past its time either.
      if (std::chrono::steady_clock::now() >= deadline) break;
      continue;
    }
    if (n != -EAGAIN) {
      ++FServices.FMonitor.FPostWSARecvCounter;
      ++FServices.FMonitor.FResponseWSARecvCounter;
      end = TDecodeEnd::Disconnect;  // the peer closed, or the socket failed
      break;
    }
    if (!linger) break;
    // A session that has to send before it reads again (a key update answered) leaves
    // that to the strand, which waits for the socket to take it.
    if (tlsWait == TTlsSocket::TWait::Writable) break;
    // The receive timed out, or the descriptor is non-blocking (again, or for TLS).
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (SocketWaitReadable(FHandle, deadline - now) <= 0) break;  // nothing came, or a failure
  }
  if (linger) FLogic->EndLinger();
  if (queued && end == TDecodeEnd::NeedData) return true;  // still holding the read
  bool resume = false;
  TPayloadPool::TLease spare;  // as in RunRequests
  {
    TMutexLock lock(FLock);
    // Paused and Closed were set where they were found.
    if (FReader == TReader::Worker) {
      FReader = TReader::Strand;
      resume = end == TDecodeEnd::NeedData;  // a Disconnect: the strand closes
    }
    queued = !FRequests.empty();
    if (!queued) {
      FRunningRequests = false;
      spare = std::move(FSparePayload);
    }
  }
  if (resume)
    asio::post(*FIoStrand, [self = shared_from_this()] { self->ResumeReading(); });
  else if (end == TDecodeEnd::Disconnect)
    asio::post(*FIoStrand, [self = shared_from_this()] { self->Close(); });
  return queued;
}

// Logic worker. A request that arrived before its connection closed still runs, so a
// block sent just before a disconnect is not lost; only a stopping server skips it.
void TConnection::RunRequest(TPayloadPool::TLease pvPayload) {
  if (FServices.FHooks.RequestRuns) FServices.FHooks.RequestRuns();
  if (!FServices.FStopping) {
    try {
      FContext.DoContextAction(*pvPayload);
    } catch (const std::exception& e) {
      FServices.FInternalLog.Write(std::string("截获处理逻辑异常:") + e.what());
    }
  }
  {
    TMutexLock lock(FLock);
    --FPendingRequests;
    // Kept for the connection's next frame, which saves the server-wide pool's lock.
    if (!FSparePayload && TPayloadPool::Fits(*pvPayload)) FSparePayload = std::move(pvPayload);
  }
  pvPayload.reset();
  --FServices.FPendingRequests;
  MaybeResume(false);
}

// I/O strand. aDone: the bytes of the reply whose write has just ended.
void TConnection::WriteNext(std::size_t aDone) {
  {
    TMutexLock lock(FLock);
    FQueuedBytes -= std::min(aDone, FQueuedBytes);
    if (FReader == TReader::Closed || FSendQueue.empty()) {
      FWriting = false;
      return;
    }
    FInFlight = std::move(FSendQueue.front());
    FSendQueue.pop_front();
  }
  if (FInFlight->FSent == 0) ++FServices.FMonitor.FPostSendObjectCounter;
  WriteInFlight();
}

// I/O strand: one write of what is left of FInFlight, so that every bit of progress is
// seen (SendTimeout).
void TConnection::WriteInFlight() {
  ++FServices.FMonitor.FPostWSASendCounter;
  if (!Attach()) {
    OnWrite(asio::error::bad_descriptor, 0);
    return;
  }
  if (FIsTls) {
    WriteTlsInFlight();
    return;
  }
  FSocket->async_write_some(
      asio::buffer(FInFlight->FFrame.data() + FInFlight->FSent, FInFlight->FFrame.size() - FInFlight->FSent),
      asio::bind_executor(*FIoStrand,
                          [self = shared_from_this()](const error_code& ec, std::size_t n) { self->OnWrite(ec, n); }));
}

// I/O strand: as much as the session sends now, else a wait for the socket it wants.
void TConnection::WriteTlsInFlight() {
  TTlsSocket::TWait wait = TTlsSocket::TWait::None;
  error_code ec;
  const std::size_t n = SendTls(std::span<const std::uint8_t>(FInFlight->FFrame).subspan(FInFlight->FSent), wait, ec);
  if (n > 0 || ec || wait == TTlsSocket::TWait::None) {
    OnWrite(ec, n);
    return;
  }
  FSocket->async_wait(TTlsSocket::SocketWait(wait),
                      asio::bind_executor(*FIoStrand, [self = shared_from_this()](const error_code& waitError) {
                        if (waitError) return self->OnWrite(waitError, 0);
                        self->WriteTlsInFlight();
                      }));
}

void TConnection::OnWrite(const error_code& ec, std::size_t n) {
  ++FServices.FMonitor.FResponseWSASendCounter;
  if (ec) {
    FInFlight.reset();
    ++FServices.FMonitor.FSendRequestAbortCounter;
    {
      TMutexLock lock(FLock);
      FWriting = false;
    }
    Close();
    return;
  }
  FServices.FMonitor.FSentSize += static_cast<std::int64_t>(n);
  if (n > 0) FSendProgressAt = NowTicks();
  FInFlight->FSent += n;
  if (FInFlight->FSent < FInFlight->FFrame.size()) {
    WriteInFlight();
    return;
  }
  const std::size_t done = FInFlight->FFrame.size();
  FInFlight.reset();
  ++FServices.FMonitor.FResponseSendObjectCounter;
  WriteNext(done);
  MaybeResume(true);
}

// I/O strand. The descriptor is shut down, which wakes a worker blocked in a receive and
// fails the strand's operations, and stays open until Recycle (see the notes).
void TConnection::Close() {
  std::deque<TSendRequestPool::TLease> aborted;
  {
    TMutexLock lock(FLock);
    if (FReader == TReader::Closed) return;
    FReader = TReader::Closed;
    aborted.swap(FSendQueue);
    FQueuedBytes = 0;
  }
  if (FHandshakeTimer) FHandshakeTimer->cancel();
  // No close_notify for TLS: the client has had every reply sent, and a peer that reads
  // nothing more must not hold the connection.
  SocketShutdown(FHandle);
  if (FSocket->is_open()) {
    error_code ignored;
    FSocket->cancel(ignored);
  }
  if (FServices.FHooks.Closed) FServices.FHooks.Closed();
  FServices.FMonitor.FSendRequestAbortCounter += static_cast<std::int32_t>(aborted.size());
}

std::string TConnection::PeerText() const { return FPeer.address().to_string() + ":" + std::to_string(FPeer.port()); }

// Any thread: a limit met; logged, and the connection closed on its strand.
void TConnection::CloseForLimit(std::atomic<std::int32_t>& aCounter, std::string_view aReason) {
  if (FLimitMet.exchange(true)) return;  // the sweep may find it again before the strand closes it
  ++aCounter;
  logMessage(fmt::format("upload connection {} closed: {}", PeerText(), aReason), {}, TLogLevel::Warning);
  Stop();
}

// The server's sweep, on its accept strand.
void TConnection::CheckTimeLimits(std::int64_t aNow) {
  const auto& options = FServices.FOptions;
  if (FHandshaking) return;  // the handshake's own timer
  if (FAwaitingProxy) {
    const auto limit = FServices.FAccess.ProxyHeaderTimeout;
    if (SinceTicks(FReceivedAt, aNow) < limit || FLimitMet.exchange(true)) return;
    ++FServices.FMonitor.FFrameTimeoutCounter;
    logMessage(fmt::format("upload connection from the proxy {} closed: no whole PROXY header within {} ms", FProxyText,
                           limit.count()),
               {}, TLogLevel::Warning);
    Stop();
    return;
  }
  bool sending = false;
  bool busy = false;
  {
    TMutexLock lock(FLock);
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
    CloseForLimit(FServices.FMonitor.FSendTimeoutCounter,
                  fmt::format("its replies wait and it took none of their bytes for {} ms",
                              duration_cast<milliseconds>(sentAgo).count()));
  } else if (!busy && FBytesWaiting && options.FrameTimeout.count() > 0 && receivedAgo >= options.FrameTimeout) {
    CloseForLimit(FServices.FMonitor.FFrameTimeoutCounter,
                  fmt::format("its frame got no byte for {} ms", duration_cast<milliseconds>(receivedAgo).count()));
  } else if (!busy && !FBytesWaiting && options.IdleTimeout.count() > 0 &&
             std::min(receivedAgo, sentAgo) >= options.IdleTimeout) {
    CloseForLimit(FServices.FMonitor.FIdleTimeoutCounter,
                  fmt::format("idle for {} ms", duration_cast<milliseconds>(std::min(receivedAgo, sentAgo)).count()));
  }
}

// By Recycle, when no thread holds the connection any more.
void TConnection::CloseSocket() {
  if (FHandle < 0) return;
  SocketShutdown(FHandle);
  error_code ignored;
  // A detached descriptor is closed through the socket object all the same.
  if (!FSocket->is_open()) FSocket->assign(FProtocol, FHandle, ignored);
  FSocket->close(ignored);
  FHandle = -1;
  ++FServices.FMonitor.FHandleDestroyCounter;
}

}  // namespace picserver
