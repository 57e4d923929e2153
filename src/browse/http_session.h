#pragma once
// One HTTP connection of the browsing service. Private to browse/; includes Beast, so
// only the two server files include it.
//
// A session lives on one I/O thread's io_context (its implicit strand) and handles one
// request at a time, after the PROXY header of a connection from a trusted proxy
// (ReadTimeout), which names the client that the session then stands for, and on the
// HTTPS port after the TLS handshake (ReadTimeout):
//   1. wait for the first bytes of a request (IdleTimeout), then the rest (ReadTimeout);
//   2. hand the request to a worker, which runs a fresh TDataModule1 (and a thumbnail to
//      make on to a thumbnail thread);
//   3. back on the I/O thread, write the reply (WriteTimeout without progress): header
//      and a body in memory in one send, or a large stored picture from its file by
//      sendfile after the header, which waits to go out with the body's first bytes,
//      or a streamed body (TBodyStream) piece by piece, each piece made on a worker
//      once the one before has been sent (chunked; to the close for HTTP/1.0);
//      Over TLS every byte is encrypted on its way (TTlsSocket): the header with the
//      body's first bytes (one record for a small reply), then the body from memory,
//      or from its file read a chunk at a time;
//   4. keep-alive: go to 1; otherwise shut the sending side down (TLS: close_notify
//      first) and drop what the client still sends, for a short while, before closing.
// Every pending operation holds the session through shared_from_this.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "browse/http_server.h"
#include "browse/web_module.h"
#include "common/log_throttle.h"
#include "common/thread_annotations.h"
#include "common/tls_socket.h"
#include "net/live_registry.h"

namespace picserver {

class THttpSession;

// The timeouts of the sessions on one I/O thread. A session sets its deadline as a plain
// time, and one timer per thread closes the sessions past theirs: a timer of their own
// would be armed and cancelled in the timer queue on every request. A timeout may so
// end up to a tick late. Used on its thread only.
class TDeadlineSweep {
 public:
  TDeadlineSweep(boost::asio::io_context& io, std::chrono::milliseconds tick) : FTimer(io), FTick(tick) {}
  // The sessions are looked at until they end; sweeping stops while there are none.
  void Add(const std::shared_ptr<THttpSession>& session);
  // Ends the sweeping for good, so that the thread can finish.
  void Stop();

 private:
  void Arm();
  void Sweep();

  boost::asio::steady_timer FTimer;
  const std::chrono::milliseconds FTick;
  std::vector<std::weak_ptr<THttpSession>> FSessions;
  bool FArmed = false;
  bool FStopped = false;
};

// The server's counters, kept across its runs.
struct TSessionCounters {
  std::atomic<std::uint64_t> RefusedConnections{0};
  std::atomic<std::uint64_t> AcceptErrors{0};
  std::atomic<std::uint64_t> WriteTimeouts{0};
};

// What the sessions of one run of the server share. Outlives every session: the
// server drops it only after its threads have ended.
class TSessionContext {
 public:
  TSessionContext(const THttpServerOptions& options, int workerThreads, std::size_t maxConnections,
                  TSessionCounters& counters)
      : Options(options),
        Settings{options.SendFileFrom, TThumbnailCache(options.ThumbnailDir, options.Thumbnails),
                 options.PictureTypeByContent, std::make_shared<TScanSlots>(std::max(1, options.AllScans)),
                 options.Login},
        MaxConnections(maxConnections),
        Counters(counters),
        Workers(static_cast<std::size_t>(workerThreads)),
        Thumbnailers(
            static_cast<std::size_t>(options.ThumbnailThreads > 0 ? options.ThumbnailThreads : workerThreads)) {}

  using TAdmission = TLiveRegistry<THttpSession>::TAdmission;
  // Stopping once stopping began, Full at MaxConnections; the session must then close
  // itself.
  TAdmission Register(const std::shared_ptr<THttpSession>& session);
  void Unregister(THttpSession* session);
  // A session asks before it hands a request to a worker; EndWork when the reply is
  // back on the session's thread. BeginWork is false once stopping began.
  bool BeginWork();
  void EndWork();
  // Refuses new sessions and work, closes every session, waits for work in progress,
  // then for the workers.
  void StopAndDrain();
  // A worker asks before it hands a thumbnail to make to Thumbnailers; false when too
  // many wait already. EndThumbnail when the thumbnail thread is done with it.
  bool BeginThumbnail();
  void EndThumbnail();
  // A failed TLS handshake, logged at most once a second: scanners and clients that do
  // not trust the certificate would otherwise fill the log.
  void LogTlsFailure(const std::string& text);

  const THttpServerOptions Options;
  const TWebSettings Settings;
  const std::size_t MaxConnections;
  TSessionCounters& Counters;
  boost::asio::thread_pool Workers;
  // Thumbnails are made here, never on Workers: decoding a large picture takes seconds,
  // and a burst of them would otherwise keep every worker from the lookups.
  boost::asio::thread_pool Thumbnailers;

 private:
  std::atomic<int> FThumbnailsWaiting{0};
  TLogThrottle FTlsFailureLog{std::chrono::seconds(1)};
  TMutex FLock;
  bool FStopping GUARDED_BY(FLock) = false;
  int FWorkInFlight GUARDED_BY(FLock) = 0;
  TCondition FWorkDone;
  TLiveRegistry<THttpSession> FSessions;
};

class THttpSession : public std::enable_shared_from_this<THttpSession> {
 public:
  // threadConnections counts the sessions of the thread while they exist; it must outlive
  // the thread's io_context, whose end may destroy a session still held by a handler.
  // With tls the connection speaks HTTPS, and the session keeps that context.
  THttpSession(boost::asio::ip::tcp::socket socket, TSessionContext& context, TDeadlineSweep& sweep,
               std::atomic<int>& threadConnections, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~THttpSession();

  // Called once, after the session is owned by a shared_ptr.
  void Start();
  // Tells the client that the server is full, without reading its request, and closes.
  void Refuse();
  // Any thread: closes the connection on the session's own thread.
  void Close();
  auto Executor() { return FSocket.get_executor(); }
  // On the session's thread: closes the connection when its deadline has passed.
  void CloseIfDue(std::chrono::steady_clock::time_point now);

 private:
  // The client's address as the routes and the logs name it.
  const std::string& ClientAddress() const { return FClientAddress; }

  void ReadProxyHeader();
  // After the PROXY header, or at once: the TLS handshake, or the first request.
  void Begin();
  void Handshake();
  void ReadRequest();
  void OnFirstBytes(boost::beast::error_code error);
  void OnRead(boost::beast::error_code error);
  void HandOver();
  // On a worker or thumbnail thread, with the request's work done: counts the reply and
  // hands it to the session's thread to be written.
  void Finish(TWebResponse response, const std::string& target, bool headOnly, bool keepAlive, unsigned version,
              std::chrono::steady_clock::time_point arrived);
  void Reply(TWebResponse response, bool headOnly, bool keepAlive, unsigned version);
  // Writes what is left of the header and of a body in memory, then the body from its
  // file; waits for the socket when it takes no more.
  void WriteSome();
  void SendFile();
  // WriteSome over TLS.
  void WriteTls();
  void CutReply();
  // Has the next piece of a streamed body made on a worker, then writes it.
  void NextPiece();
  void OnPiece(std::string piece, bool more, bool failed);
  // Waits (WriteTimeout at most) until the socket takes bytes again (or, for TLS, has
  // the bytes it needs to read first), then goes on.
  void AwaitWritable(boost::asio::socket_base::wait_type wait = boost::asio::socket_base::wait_write);
  void OnWriteTimeout();
  void ReplyAndClose(boost::beast::http::status status, const char* message);
  void OnWrite(boost::beast::error_code error);
  void Linger();
  // Runs operation on the stream the session reads: TLS, or the socket.
  template <class Operation>
  void OnStream(Operation&& operation) {
    if (FTls)
      operation(*FTls);
    else
      operation(FSocket);
  }
  void SetDeadline(std::chrono::milliseconds after) { FDeadline = std::chrono::steady_clock::now() + after; }
  void ClearDeadline() { FDeadline = std::chrono::steady_clock::time_point::max(); }

  TSessionContext& FContext;
  TDeadlineSweep& FSweep;
  std::atomic<int>& FThreadConnections;
  boost::asio::ip::tcp::socket FSocket;
  // HTTPS: the context the connection began with, TLS over FSocket, the common name of
  // the client's verified certificate.
  std::shared_ptr<boost::asio::ssl::context> FTlsContext;
  std::optional<TTlsSocket> FTls;
  std::string FCertName;
  // The peer's, or the one its PROXY header names; set by Start.
  std::string FClientAddress;
  // When the wait in progress (for a request, for the socket to take a reply, for the
  // client to stop sending after the last reply) has lasted too long.
  std::chrono::steady_clock::time_point FDeadline = std::chrono::steady_clock::time_point::max();
  bool FAwaitingWritable = false;
  boost::beast::flat_buffer FBuffer;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> FParser;
  // The reply in writing: its header, made here as text (kept between replies for its
  // capacity), and the bytes its body points into (or the file it comes from).
  std::string FHeader;
  std::size_t FHeaderSent = 0;
  TWebResponse FReply;
  std::string_view FBody;  // the body in memory still to send
  bool FKeepAlive = false;
  bool FSendingFile = false;
  bool FCorked = false;  // TCP_CORK on from the header to the file's last byte
  // A streamed body in writing: its pieces framed as chunks (HTTP/1.1) or not (1.0);
  // the piece in writing, which FBody points into; whether it was the last.
  bool FStreaming = false;
  bool FChunked = false;
  bool FStreamEnded = false;
  std::string FPiece;
  std::uint64_t FFileSent = 0;
  // TLS: the bytes being written (the same again after a wait), and the chunk they are
  // copied into when they are the header or come from a file (made at the first).
  std::string_view FTlsPending;
  std::unique_ptr<char[]> FTlsChunk;
  char FDiscard[4096];
};

}  // namespace picserver
