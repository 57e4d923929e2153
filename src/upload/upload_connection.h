#pragma once
// One connection of the upload server: its socket, its frame decoder, its requests and
// its queue of replies, with the reader hand-over between the I/O strand and a logic
// worker that the notes at the top of upload_connection.cpp describe. Private to the
// upload folder: the server (coder_tcp_server.cpp) accepts, pools and sweeps connections.
// A connection of the TLS listener reads and writes TLS on its own socket (OpenSSL's, as
// common/tls_socket.h does it), hand-over included.

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/log_throttle.h"
#include "common/proxy_header.h"
#include "common/thread_annotations.h"
#include "common/tls_socket.h"
#include "message/frame_codec.h"
#include "upload/client_context.h"
#include "upload/connection_pools.h"
#include "upload/upload_server.h"

namespace picserver {

class TLogicPool;

// The server's own log, apart from the shared log page: a dated file in one directory.
// Any thread.
class TInternalLog {
 public:
  void SetDirectory(std::filesystem::path dir);
  void Write(std::string_view text);

 private:
  TMutex FLock;
  std::filesystem::path FDirectory GUARDED_BY(FLock);
};

// What connections use of their server. The options are set by Start
// before the first connection and constant while the server is active; the rest is safe
// from any thread. Lives as long as the server, so it outlives every connection.
struct TConnectionServices {
  TConnectionServices() = default;
  TConnectionServices(const TConnectionServices&) = delete;
  TConnectionServices& operator=(const TConnectionServices&) = delete;

  TIocpDataMonitor FMonitor;
  TSendRequestPool FSendRequests{FMonitor};
  TPayloadPool FPayloads;
  TIOCPStreamEncoder FEncoder;
  TInternalLog FInternalLog;

  // Constant while active.
  TFileCommandOptions FFileOptions;
  TUploadServerOptions FOptions;
  TUploadAccessOptions FAccess;
  TUploadServerHooks FHooks;

  // Set while the server stops: requests not yet run are skipped, workers do not linger.
  std::atomic<bool> FStopping{false};
  // Requests decoded and not yet answered, server-wide (for the operator's report).
  std::atomic<int> FPendingRequests{0};

  // Whether the client (its address, empty when unknown for aUnknown) is among the
  // allowed (FAccess.Allow, which must be set); counts, audits and logs a refusal, one
  // log line a second at most, so that a scan of the port cannot fill the log.
  bool IsAllowedClient(const std::string& aAddress, std::string_view aUnknown);
  // A failed TLS handshake and the like; one line a second at most.
  void LogTlsFailure(const std::string& aText);

 private:
  TLogThrottle FRefusalLog{std::chrono::seconds(1)};
  TLogThrottle FTlsFailureLog{std::chrono::seconds(1)};
};

// Steady-clock ticks, for the time limits' atomics.
using TClock = std::chrono::steady_clock;
inline std::int64_t NowTicks() { return TClock::now().time_since_epoch().count(); }
inline std::chrono::nanoseconds SinceTicks(std::int64_t aTicks, std::int64_t aNow) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::duration(aNow - aTicks));
}

// The client a trusted proxy relayed, in place of the proxy; an address that does not
// parse leaves the peer as it was.
void TakeRelayedPeer(const TProxyHeader& pHeader, boost::asio::ip::tcp::endpoint& pPeer);

// Keepalive: first probe after this much silence, then every interval, given up after
// the count (a vanished peer is noticed within about four minutes).
inline constexpr std::chrono::seconds kKeepAliveIdle{120};
inline constexpr std::chrono::seconds kKeepAliveInterval{30};
inline constexpr int kKeepAliveProbes = 4;

// See the reader states in upload_connection.cpp.
enum class TReader : std::uint8_t { Strand, Worker, Paused, Closed };

// Made by the server's pool and handed out as a shared_ptr whose deleter recycles it;
// every pending operation holds that pointer. Open and one of the starts run on the
// accepting thread before any handler; Stop and CheckTimeLimits on any thread; PushReply
// on the logic worker running the connection's request; Recycle by the deleter alone.
class TConnection final : public TReplySink, public TPayloadSource, public std::enable_shared_from_this<TConnection> {
 public:
  using tcp = boost::asio::ip::tcp;

  // aServices must outlive the connection.
  explicit TConnection(TConnectionServices& aServices);

  // Takes the socket, to be served on an I/O thread of pvIo and on the logic pool; with
  // pvTls, TLS with that context's settings runs on it (the context is held while the
  // connection is). Throws std::bad_alloc when OpenSSL cannot make the session.
  void Open(tcp::socket pvSocket, boost::asio::io_context& pvIo, TLogicPool& pvLogic,
            std::shared_ptr<boost::asio::ssl::context> pvTls = nullptr);
  // Begins reading frames; with TLS, the handshake first (within ProxyHeaderTimeout).
  void Start();
  // As Start, for a connection from a trusted proxy: its PROXY header first (before TLS,
  // as HAProxy sends it).
  void StartBehindProxy();
  // Closes the connection on its strand.
  void Stop();
  // Closes the connection when a time limit has passed (the server's sweep).
  void CheckTimeLimits(std::int64_t aNow);
  // By the deleter, when no thread holds the connection: lets go of the socket, what is
  // bound to the io_context, and every lease.
  void Recycle();

  // The logic worker, inside DoContextAction: see TReplySink.
  void PushReply(TStream& pvReply) override;

 private:
  enum class TDecodeEnd { NeedData, Paused, Closed, Disconnect };
  using TStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // TPayloadSource: the decoder's streams.
  std::unique_ptr<TMemoryStream> AcquirePayload(std::size_t aLength) override;
  void ReleasePayload(std::unique_ptr<TMemoryStream> pvPayload, std::size_t aLargest) override;

  std::size_t SendAtOnce(std::span<const std::uint8_t> pvFirst, std::span<const std::uint8_t> pvSecond);
  std::size_t QueuedRepliesLocked() const REQUIRES(FLock);
  bool HasRoomLocked() const REQUIRES(FLock);
  void MaybeResume(bool pvOnIoStrand);
  void Received(std::size_t n);
  bool Detach();
  bool Attach();
  void ReadProxyHeader();
  void ReadMore();
  // TLS: the handshake (and a PROXY header before it) within ProxyHeaderTimeout of the
  // start; the client's certificate then names the client.
  void StartTls(bool aProxied);
  void ArmHandshakeTimer();
  void Handshake();
  void OnHandshake(const boost::system::error_code& ec);
  // TLS on the I/O strand: decrypts what the session holds and the socket has into the
  // decoder, or waits for the socket.
  void ReadTls();
  // TLS, any thread holding the read or the write: the bytes decrypted into up to two
  // buffers, filled in order, until the session wants the socket (oWait) or fails
  // (oError, only when nothing was taken).
  std::size_t ReceiveTls(std::span<std::uint8_t> pvFirst, std::span<std::uint8_t> pvSecond, TTlsSocket::TWait& oWait,
                         boost::system::error_code& oError) EXCLUDES(FTlsLock);
  // TLS: what of bytes the session has sent or taken in a record under way, until it
  // wants the socket (oWait) or fails (oError).
  std::size_t SendTls(std::span<const std::uint8_t> pvBytes, TTlsSocket::TWait& oWait,
                      boost::system::error_code& oError) EXCLUDES(FTlsLock);
  bool IsClosed() EXCLUDES(FLock);
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  TDecodeEnd DecodeAvailable();
  void DecodeBuffered();
  void ResumeReading();
  void Dispatch(std::unique_ptr<TMemoryStream> pvPayload);
  void RunRequests();
  bool ReadOnLogic();
  void RunRequest(TPayloadPool::TLease pvPayload);
  void WriteNext(std::size_t aDone = 0);
  void WriteInFlight();
  void OnWrite(const boost::system::error_code& ec, std::size_t n);
  // TLS on the I/O strand: the rest of FInFlight through the session.
  void WriteTlsInFlight();
  void Close();
  void CloseForLimit(std::atomic<std::int32_t>& aCounter, std::string_view aReason);
  void CloseSocket();
  std::string PeerText() const;

  TConnectionServices& FServices;
  TMyClientContext FContext;

  // I/O strand only (set up by Open before the first handler).
  std::optional<tcp::socket> FSocket;
  std::optional<TStrand> FIoStrand;
  TLogicPool* FLogic = nullptr;
  tcp FProtocol = tcp::v6();
  // FSocket's descriptor, attached or not. Set by Open and closed by Recycle, constant
  // in between, so read without the lock by the reader and by the send at once.
  int FHandle = -1;
  // Whether TLS runs on the socket; constant from Open to Recycle, as FHandle.
  bool FIsTls = false;

  // TLS. The session is used by whoever reads (the strand or the worker holding the read)
  // and whoever writes (the send at once, or the strand), one call at a time under
  // FTlsLock, which is held for nothing else: the socket is non-blocking, so no call
  // waits under it, and FLock is never taken inside it. The context is held for the
  // session's life. Made by Open, let go of by Recycle.
  std::shared_ptr<boost::asio::ssl::context> FTlsContext;
  TMutex FTlsLock;
  std::optional<TTlsSocket> FTls GUARDED_BY(FTlsLock);
  // I/O strand: ends a handshake (PROXY header included) that outlasts its time.
  std::optional<boost::asio::steady_timer> FHandshakeTimer;
  // Set by Start for TLS, cleared on the strand once the handshake is over; the sweep's
  // limits wait for it.
  std::atomic<bool> FHandshaking{false};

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

  // I/O strand only: the reply being written.
  TSendRequestPool::TLease FInFlight;

  // Logic side only: the last reply's request, sent at once, for the next reply.
  TSendRequestPool::TSpare FSpareSend;

  TMutex FLock;
  std::deque<TSendRequestPool::TLease> FSendQueue GUARDED_BY(FLock);
  bool FWriting GUARDED_BY(FLock) = false;          // a write in flight on the strand, or a send at once claimed
  std::size_t FQueuedBytes GUARDED_BY(FLock) = 0;   // unsent bytes of the queued replies and the one in flight
  bool FRunningRequests GUARDED_BY(FLock) = false;  // scheduled on, or running in, a logic worker
  // Changed only under FLock; read without it only by the assertions at raw calls.
  std::atomic<TReader> FReader{TReader::Strand};
  TPayloadPool::TLease FSparePayload GUARDED_BY(FLock);  // the last request's, for the next frame
  std::deque<TPayloadPool::TLease> FRequests GUARDED_BY(FLock);
  std::size_t FPendingRequests GUARDED_BY(FLock) = 0;  // queued plus running
};

}  // namespace picserver
