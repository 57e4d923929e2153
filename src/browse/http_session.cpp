#include "browse/http_session.h"

#include <algorithm>
#include <charconv>
#include <span>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "browse/ops_routes.h"
#include "common/logger.h"
#include "common/proxy_header.h"
#include "common/thread_annotations.h"
#include "common/tls_context.h"
#include "platform/socket_io.h"

namespace picserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::chrono::seconds kLingerTime{2};
// What a TLS write copies at most: two full records, as nginx's output buffers hold.
constexpr std::size_t kTlsChunk = 32 * 1024;
// Bodies from a file up to this size mostly go to the socket in one sendfile, as its
// send buffer takes them whole.
constexpr std::uint64_t kOneSendFile = 64 * 1024;
// What a TLS connection's socket holds unsent at most, beyond one write: two chunks.
constexpr int kTlsUnsent = 64 * 1024;

// The whole reply to a connection beyond the cap, made once.
const std::string& FullReply() {
  static const std::string reply = [] {
    const std::string body = ErrorReply(503, "too many connections").Body;
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
  }();
  return reply;
}
}  // namespace

TSessionContext::TAdmission TSessionContext::Register(const std::shared_ptr<THttpSession>& session) {
  return FSessions.Admit(session, MaxConnections);
}

void TSessionContext::Unregister(THttpSession* session) { FSessions.Remove(session); }

bool TSessionContext::BeginWork() {
  TMutexLock lock(FLock);
  if (FStopping) return false;
  ++FWorkInFlight;
  return true;
}

void TSessionContext::EndWork() {
  TMutexLock lock(FLock);
  if (--FWorkInFlight == 0) FWorkDone.NotifyAll();
}

void TSessionContext::StopAndDrain() {
  {
    TMutexLock lock(FLock);
    FStopping = true;
  }
  auto sessions = FSessions.BeginStop();
  for (auto& session : sessions) session->Close();
  sessions.clear();
  {
    TMutexLock lock(FLock);
    FWorkDone.Wait(lock, [this]() REQUIRES(FLock) { return FWorkInFlight == 0; });
  }
  // No work can be posted any more, so join returns once the last handler is done.
  Workers.join();
  Thumbnailers.join();
}

// Each waiting thumbnail holds its open picture and request, so the queue is bounded.
constexpr int kMostWaitingThumbnails = 64;

bool TSessionContext::BeginThumbnail() {
  if (FThumbnailsWaiting.fetch_add(1, std::memory_order_relaxed) >= kMostWaitingThumbnails) {
    FThumbnailsWaiting.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void TSessionContext::EndThumbnail() { FThumbnailsWaiting.fetch_sub(1, std::memory_order_relaxed); }

void TSessionContext::LogTlsFailure(const std::string& text) {
  if (FTlsFailureLog.Due()) logMessage(text + FTlsFailureLog.HeldBack(), {}, TLogLevel::Warning);
}

void TDeadlineSweep::Add(const std::shared_ptr<THttpSession>& session) {
  FSessions.push_back(session);
  Arm();
}

void TDeadlineSweep::Stop() {
  FStopped = true;
  FTimer.cancel();
}

void TDeadlineSweep::Arm() {
  if (FArmed || FStopped) return;
  FArmed = true;
  FTimer.expires_after(FTick);
  FTimer.async_wait([this](beast::error_code error) {
    FArmed = false;
    if (!error) Sweep();
  });
}

void TDeadlineSweep::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  // A session closed here stays listed until its handlers have run and it has ended.
  std::erase_if(FSessions, [now](const std::weak_ptr<THttpSession>& weak) {
    auto session = weak.lock();
    if (session) session->CloseIfDue(now);
    return !session;
  });
  if (!FSessions.empty()) Arm();
}

THttpSession::THttpSession(tcp::socket socket, TSessionContext& context, TDeadlineSweep& sweep,
                           std::atomic<int>& threadConnections, std::shared_ptr<asio::ssl::context> tls)
    : FContext(context),
      FSweep(sweep),
      FThreadConnections(threadConnections),
      FSocket(std::move(socket)),
      FTlsContext(std::move(tls)) {
  if (FTlsContext) FTls.emplace(FSocket, FTlsContext->native_handle());
  FThreadConnections.fetch_add(1, std::memory_order_relaxed);
}

THttpSession::~THttpSession() {
  FThreadConnections.fetch_sub(1, std::memory_order_relaxed);
  FContext.Unregister(this);
}

void THttpSession::Start() {
  beast::error_code ignored;
  FSocket.set_option(tcp::no_delay(true), ignored);
  // Replies are sent on the descriptor itself (sendfile among them), never waiting.
  FSocket.native_non_blocking(true, ignored);
  // Without a bound the socket takes a whole large picture's records at once (2 MB
  // for a client that has stopped reading), and each acknowledgement then sends more
  // of them from the client's side: on loopback a 2 MB reply cost wrk about 1450 us of
  // CPU, 1100-1230 us with the bound, the sending being done by this thread instead.
  if (FTls) SetSocketUnsentLimit(FSocket.native_handle(), kTlsUnsent);
  FSweep.Add(shared_from_this());
  const auto peer = FSocket.remote_endpoint(ignored);
  FClientAddress = ignored ? std::string() : PlainAddress(peer.address().to_string());
  if (!FClientAddress.empty() && FContext.Options.ProxyFrom.Contains(FClientAddress)) return ReadProxyHeader();
  Begin();
}

void THttpSession::Begin() {
  if (FTls) return Handshake();
  ReadRequest();
}

void THttpSession::Handshake() {
  SetDeadline(FContext.Options.ReadTimeout);
  FTls->AsyncHandshake([self = shared_from_this()](beast::error_code error) {
    if (error) {
      self->FContext.LogTlsFailure("browse: TLS connection from " + self->FClientAddress +
                                   " closed: handshake failed (" + error.message() + ")");
      beast::error_code ignored;
      self->FSocket.close(ignored);
      return;
    }
    self->FCertName = PeerCommonName(self->FTls->Native());
    self->ReadRequest();
  });
}

void THttpSession::ReadProxyHeader() {
  const auto data = FBuffer.cdata();
  const TProxyHeader header = ParseProxyHeader({static_cast<const std::uint8_t*>(data.data()), data.size()});
  if (header.State == TProxyHeader::TState::Invalid) {
    logMessage("browse: closed a connection from the proxy " + FClientAddress + ": " + header.Error);
    beast::error_code ignored;
    FSocket.shutdown(tcp::socket::shutdown_both, ignored);
    return;
  }
  if (header.State == TProxyHeader::TState::Done) {
    FBuffer.consume(header.Length);
    if (header.Relayed) FClientAddress = PlainAddress(header.SourceAddress);
    // What came after the header is the client's request (or TLS handshake), read first.
    return Begin();
  }
  SetDeadline(FContext.Options.ReadTimeout);
  // A little more than asked: the header's end is unknown in a v1 line. Not under TLS,
  // which reads the socket itself from the byte after the header.
  const std::size_t want = FTls ? header.Length - data.size() : std::max<std::size_t>(header.Length - data.size(), 256);
  FSocket.async_read_some(FBuffer.prepare(want), [self = shared_from_this()](beast::error_code error, std::size_t n) {
    if (error) return;
    self->FBuffer.commit(n);
    self->ReadProxyHeader();
  });
}

void THttpSession::CloseIfDue(std::chrono::steady_clock::time_point now) {
  if (now < FDeadline || !FSocket.is_open()) return;
  ClearDeadline();
  // No progress for the whole timeout: the reader has stopped taking bytes.
  if (FAwaitingWritable) OnWriteTimeout();
  // The wait in progress ends with operation_aborted, and the session with it.
  beast::error_code ignored;
  FSocket.close(ignored);
}

void THttpSession::Refuse() {
  // The socket is new, so its send buffer takes this small reply at once; the request
  // is never read, and nothing is unread yet when the client has not sent it.
  const std::string& full = FullReply();
  beast::error_code ignored;
  // Before a handshake a TLS client could not read the reply: it is only closed.
  if (FTls) {
    FSocket.close(ignored);
    return;
  }
  FSocket.non_blocking(true, ignored);
  FSocket.write_some(asio::buffer(full), ignored);
  FSocket.shutdown(tcp::socket::shutdown_both, ignored);
  FSocket.close(ignored);
}

void THttpSession::Close() {
  asio::post(FSocket.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->FSocket.shutdown(tcp::socket::shutdown_both, ignored);
    self->FSocket.close(ignored);
  });
}

void THttpSession::ReadRequest() {
  FParser.emplace();
  FParser->header_limit(static_cast<std::uint32_t>(FContext.Options.HeaderLimit));
  FParser->body_limit(FContext.Options.BodyLimit);
  SetDeadline(FContext.Options.IdleTimeout);
  OnStream([this](auto& stream) {
    http::async_read_some(stream, FBuffer, *FParser, [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->OnFirstBytes(error);
    });
  });
}

void THttpSession::OnFirstBytes(beast::error_code error) {
  if (error || FParser->is_done()) return OnRead(error);
  // The request has begun: from here on it must arrive within the read timeout.
  SetDeadline(FContext.Options.ReadTimeout);
  OnStream([this](auto& stream) {
    http::async_read(stream, FBuffer, *FParser,
                     [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnRead(error); });
  });
}

void THttpSession::OnRead(beast::error_code error) {
  if (error == http::error::header_limit)
    return ReplyAndClose(http::status::request_header_fields_too_large, "request header too large");
  if (error == http::error::body_limit) return ReplyAndClose(http::status::payload_too_large, "request body too large");
  if (error) {
    // A request that is not HTTP gets a plain answer; a connection that went away or
    // timed out just ends.
    if (error.category() == beast::http::make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message)
      return ReplyAndClose(http::status::bad_request, "malformed request");
    beast::error_code ignored;
    FSocket.shutdown(tcp::socket::shutdown_both, ignored);
    return;
  }
  HandOver();
}

void THttpSession::HandOver() {
  const auto& message = FParser->get();
  TWebRequest request{std::string(message.method_string()),
                      std::string(message.target()),
                      std::string(message[http::field::if_none_match]),
                      std::string(message[http::field::range]),
                      std::string(message[http::field::if_range]),
                      FTls.has_value(),
                      FCertName};
  if (FContext.Options.Login) {
    request.Authorization = std::string(message[http::field::authorization]);
    request.Cookie = std::string(message[http::field::cookie]);
    request.FetchMode = std::string(message["Sec-Fetch-Mode"]);
    request.FetchSite = std::string(message["Sec-Fetch-Site"]);
    request.RequestedWith = std::string(message["X-Requested-With"]);
    request.Body = std::move(FParser->get().body());
    request.ClientAddress = FClientAddress;
  }
  bool headOnly = message.method() == http::verb::head;
  bool keepAlive = message.keep_alive();
  unsigned version = message.version();
  ClearDeadline();
  const auto arrived = std::chrono::steady_clock::now();
  TOpsRoutes* ops = FContext.Options.Ops.get();
  std::string peer;
  if (ops && TOpsRoutes::Claims(request.Target)) peer = FClientAddress.empty() ? std::string("?") : FClientAddress;
  // A picture asked again a moment ago is answered here: its place is known, so the
  // catalogue is not asked, and opening a stored file (and reading it when small) costs
  // less than the two thread hops to a worker and back, as for nginx.
  if (peer.empty()) {
    if (auto known = TDataModule1(FContext.Settings).AnswerKnownPicture(request)) {
      if (ops)
        ops->Observe(request.Target, known->Status, std::chrono::steady_clock::now() - arrived,
                     headOnly || known->OmitBody ? 0 : static_cast<std::size_t>(known->BodySize()));
      return Reply(std::move(*known), headOnly, keepAlive, version);
    }
  }
  if (!FContext.BeginWork()) return;
  // The module blocks on the catalogue and the disk, which must never hold up an I/O
  // thread; the reply hops back to this session's own thread to be written.
  asio::post(FContext.Workers, [self = shared_from_this(), request = std::move(request), headOnly, keepAlive, version,
                                ops, peer = std::move(peer), arrived]() {
    TWebResponse response;
    try {
      if (!peer.empty()) {
        response = ops->Answer(request, peer);
      } else {
        TDataModule1 module(self->FContext.Settings);
        response = module.HandleRequest(request);
      }
    } catch (...) {
      response = FailureReply(std::current_exception());
    }
    if (!response.Deferred)
      return self->Finish(std::move(response), request.Target, headOnly, keepAlive, version, arrived);
    if (!self->FContext.BeginThumbnail()) {
      response.Deferred = nullptr;
      return self->Finish(std::move(response), request.Target, headOnly, keepAlive, version, arrived);
    }
    // The work in flight now ends when the thumbnail is made, so that stopping waits for it.
    asio::post(self->FContext.Thumbnailers, [self, deferred = std::move(response.Deferred), target = request.Target,
                                             headOnly, keepAlive, version, arrived]() {
      TWebResponse made = deferred();
      self->FContext.EndThumbnail();
      self->Finish(std::move(made), target, headOnly, keepAlive, version, arrived);
    });
  });
}

void THttpSession::Finish(TWebResponse response, const std::string& target, bool headOnly, bool keepAlive,
                          unsigned version, std::chrono::steady_clock::time_point arrived) {
  if (TOpsRoutes* ops = FContext.Options.Ops.get())
    ops->Observe(target, response.Status, std::chrono::steady_clock::now() - arrived,
                 headOnly || response.OmitBody ? 0 : static_cast<std::size_t>(response.BodySize()));
  asio::post(FSocket.get_executor(),
             [self = shared_from_this(), response = std::move(response), headOnly, keepAlive, version]() mutable {
               self->Reply(std::move(response), headOnly, keepAlive, version);
             });
  FContext.EndWork();
}

namespace {

// Header values are the server's own (types, tags, ranges); one with a line break would
// end the header early, so it is left out.
void AppendField(std::string& header, std::string_view name, std::string_view value) {
  // One pass over the value (find_first_of would search the set for every character).
  if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; })) return;
  header.append(name).append(": ").append(value).append("\r\n");
}

void AppendNumber(std::string& text, std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, end);
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

void THttpSession::Reply(TWebResponse response, bool headOnly, bool keepAlive, unsigned version) {
  FReply = std::move(response);
  const bool streamed = FReply.Stream != nullptr;
  // An HTTP/1.0 client knows a body of no announced length by the connection's end.
  if (streamed && version < 11) keepAlive = false;
  FKeepAlive = keepAlive;
  // The header is written out here rather than through a message and serializer: it
  // holds a handful of fields, and building it costs a fraction of theirs.
  FHeader.clear();
  FHeader.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendNumber(FHeader, static_cast<unsigned>(FReply.Status));
  FHeader.push_back(' ');
  auto reason = http::obsolete_reason(static_cast<http::status>(FReply.Status));
  FHeader.append(reason.data(), reason.size());
  FHeader.append("\r\n");
  if (!FReply.ContentType.empty()) AppendField(FHeader, "Content-Type", FReply.ContentType);
  for (const auto& [name, value] : FReply.Headers) AppendField(FHeader, name, value);
  // HTTP/1.1 keeps a connection unless told; 1.0 closes it unless told.
  if (version >= 11 && !keepAlive) FHeader.append("Connection: close\r\n");
  if (version < 11 && keepAlive) FHeader.append("Connection: keep-alive\r\n");
  if (streamed) {
    if (version >= 11) FHeader.append("Transfer-Encoding: chunked\r\n");
    FHeader.append("\r\n");
  } else {
    // A HEAD reply and a 304 announce the length of the body they leave out.
    FHeader.append("Content-Length: ");
    AppendNumber(FHeader, FReply.BodySize());
    FHeader.append("\r\n\r\n");
  }
  FHeaderSent = 0;
  FFileSent = 0;
  FStreaming = streamed && !headOnly && !FReply.OmitBody;
  FChunked = version >= 11;
  FStreamEnded = false;
  // A HEAD reply never reads the catalogue for a body it does not send.
  if (!FStreaming) FReply.Stream.reset();
  bool sendBody = !headOnly && !FReply.OmitBody && FReply.BodySize() > 0;
  FSendingFile = sendBody && FReply.FromFile();
  if (!FSendingFile) FReply.File.Close();
  FBody = sendBody && !FSendingFile ? FReply.BodyView() : std::string_view();
  // As nginx's tcp_nopush: the header waits for the file's first bytes, and only full
  // segments leave until the last byte is handed over. Measured against sending the
  // header with MSG_MORE, a load generator that is the limit takes about 2 % more 2 MB
  // pictures a second. A body that one sendfile hands over whole needs no cork: the
  // header sent with MSG_MORE waits for it all the same, and the two calls that set
  // and clear the cork are spared.
  FCorked = FSendingFile && !FTls && FReply.PartLength > kOneSendFile;
  if (FCorked) SetSocketCork(FSocket.native_handle(), true);
  WriteSome();
}

void THttpSession::WriteSome() {
  if (FTls) return WriteTls();
  const int socket = FSocket.native_handle();
  while (FHeaderSent < FHeader.size() || !FBody.empty()) {
    auto header = std::string_view(FHeader).substr(FHeaderSent);
    auto sent = SocketSendNow(socket, Bytes(header), Bytes(FBody), FSendingFile && !FCorked);
    if (sent == 0) return AwaitWritable();
    if (sent < 0) return CutReply();
    auto taken = static_cast<std::size_t>(sent);
    auto fromHeader = std::min(taken, header.size());
    FHeaderSent += fromHeader;
    FBody.remove_prefix(taken - fromHeader);
  }
  if (FSendingFile) return SendFile();
  if (FStreaming) return NextPiece();
  // The body's memory goes back now, not when the next request comes.
  FReply = TWebResponse{};
  OnWrite({});
}

void THttpSession::CutReply() {
  // The client has gone; the session ends with its last handler. A streamed body gives
  // back its listing slot now, not when the session's last handler is done.
  FReply.File.Close();
  FReply.Stream.reset();
  FStreaming = false;
}

void THttpSession::WriteTls() {
  while (true) {
    if (FTlsPending.empty()) {
      // The header and what of the body fits behind it are copied into one chunk, so
      // that a small reply leaves as one record; a file's bytes are read into it a chunk
      // at a time; a body in memory otherwise goes out from where it is.
      std::size_t chunked = 0;
      auto chunk = [&] {
        if (!FTlsChunk) FTlsChunk = std::make_unique<char[]>(kTlsChunk);
        return FTlsChunk.get();
      };
      if (FHeaderSent < FHeader.size()) {
        const auto header = std::string_view(FHeader).substr(FHeaderSent, kTlsChunk);
        std::copy(header.begin(), header.end(), chunk());
        chunked = header.size();
        FHeaderSent += header.size();
        const std::size_t take = std::min(FBody.size(), kTlsChunk - chunked);
        std::copy_n(FBody.data(), take, chunk() + chunked);
        chunked += take;
        FBody.remove_prefix(take);
      }
      if (FSendingFile && FBody.empty() && FHeaderSent == FHeader.size() && FFileSent < FReply.PartLength &&
          chunked < kTlsChunk) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kTlsChunk - chunked, FReply.PartLength - FFileSent));
        std::size_t read = 0;
        try {
          read = FReply.File.ReadAt(FReply.PartOffset + FFileSent, chunk() + chunked, want);
        } catch (const std::system_error& failure) {
          logMessage(std::string("browse: sending a stored file failed: ") + failure.what());
        }
        if (read == 0) {
          // As for sendfile: the announced length can no longer be kept.
          CutReply();
          beast::error_code ignored;
          FSocket.close(ignored);
          return;
        }
        FFileSent += read;
        chunked += read;
      }
      if (chunked > 0) {
        FTlsPending = std::string_view(FTlsChunk.get(), chunked);
      } else if (!FBody.empty()) {
        FTlsPending = FBody;
        FBody = {};
      } else {
        if (FStreaming) return NextPiece();
        FReply = TWebResponse{};
        return OnWrite({});
      }
    }
    std::size_t sent = 0;
    beast::error_code error;
    if (const auto wait = FTls->WriteNow(FTlsPending, sent, error); wait != TTlsSocket::TWait::None)
      return AwaitWritable(TTlsSocket::SocketWait(wait));
    if (error) {
      FTlsPending = {};
      return CutReply();
    }
    FTlsPending.remove_prefix(sent);
  }
}

namespace {

// A piece as one chunk of a chunked body, the last followed by the body's end; an empty
// piece is no chunk, as a chunk of length 0 ends the body.
void FrameChunk(std::string& piece, bool last) {
  if (!piece.empty()) {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, piece.size(), 16).ptr;
    std::string framed;
    framed.reserve(piece.size() + 32);
    framed.append(digits, end).append("\r\n").append(piece).append("\r\n");
    piece = std::move(framed);
  }
  if (last) piece.append("0\r\n\r\n");
}

}  // namespace

void THttpSession::NextPiece() {
  if (FStreamEnded) {
    FStreaming = false;
    FPiece = std::string();
    FReply = TWebResponse{};
    return OnWrite({});
  }
  beast::error_code ignored;
  if (!FContext.BeginWork()) {
    FSocket.close(ignored);
    return;
  }
  // The stream reads the catalogue, which must never hold up an I/O thread; the session
  // touches neither FReply nor its stream until the piece comes back.
  asio::post(FContext.Workers, [self = shared_from_this()]() {
    std::string piece;
    bool more = false, failed = false;
    try {
      more = self->FReply.Stream->Next(piece);
      if (self->FChunked) FrameChunk(piece, !more);
    } catch (const std::exception& failure) {
      failed = true;
      logMessage(std::string("browse: a streamed reply was cut off: ") + failure.what());
    }
    asio::post(self->FSocket.get_executor(), [self, piece = std::move(piece), more, failed]() mutable {
      self->OnPiece(std::move(piece), more, failed);
    });
    self->FContext.EndWork();
  });
}

void THttpSession::OnPiece(std::string piece, bool more, bool failed) {
  if (failed || !FSocket.is_open()) {
    // The announced body cannot be finished: the connection ends without its last
    // chunk, which tells the client that it is cut.
    FStreaming = false;
    FReply = TWebResponse{};
    beast::error_code ignored;
    FSocket.close(ignored);
    return;
  }
  FPiece = std::move(piece);
  FStreamEnded = !more;
  FBody = FPiece;
  WriteSome();
}

void THttpSession::AwaitWritable(asio::socket_base::wait_type wait) {
  // The timeout runs from each wait, so a slow reader of a large picture is served for
  // as long as it keeps taking bytes, and one that takes none is closed.
  SetDeadline(FContext.Options.WriteTimeout);
  FAwaitingWritable = true;
  FSocket.async_wait(wait, [self = shared_from_this()](beast::error_code waitError) {
    self->FAwaitingWritable = false;
    self->ClearDeadline();
    if (waitError) return;
    self->WriteSome();
  });
}

void THttpSession::SendFile() {
  beast::error_code ignored;
  while (FFileSent < FReply.PartLength) {
    std::error_code error;
    std::size_t sent = FReply.File.SendTo(FSocket.native_handle(), FReply.PartOffset + FFileSent,
                                          static_cast<std::size_t>(FReply.PartLength - FFileSent), error);
    if (error == std::errc::operation_would_block) return AwaitWritable();
    if (error || sent == 0) {
      // The stored file shrank or cannot be read: the announced length can no longer
      // be kept, so the connection ends rather than give a short body as whole.
      if (error && error != std::errc::broken_pipe && error != std::errc::connection_reset)
        logMessage("browse: sending a stored file failed: " + error.message());
      FReply.File.Close();
      FSocket.close(ignored);
      return;
    }
    FFileSent += sent;
  }
  if (FCorked) SetSocketCork(FSocket.native_handle(), false);
  FReply = TWebResponse{};
  OnWrite({});
}

void THttpSession::OnWriteTimeout() {
  FContext.Counters.WriteTimeouts.fetch_add(1, std::memory_order_relaxed);
  logMessage("browse: closed a connection from " + FClientAddress + " that took no reply bytes for " +
             std::to_string(FContext.Options.WriteTimeout.count()) + " ms");
}

void THttpSession::ReplyAndClose(http::status status, const char* message) {
  Reply(ErrorReply(static_cast<int>(status), message), false, false, 11);
}

void THttpSession::OnWrite(beast::error_code error) {
  if (error) return;
  if (!FKeepAlive) {
    // close_notify tells a TLS client that the body is whole (one of no announced length
    // ends with the connection).
    if (FTls) FTls->SendCloseNotify();
    beast::error_code ignored;
    FSocket.shutdown(tcp::socket::shutdown_send, ignored);
    return Linger();
  }
  ReadRequest();
}

void THttpSession::Linger() {
  // Closing with unread request bytes would reset the connection and could destroy the
  // reply before the client has read it, so the rest is read and dropped for a while.
  SetDeadline(kLingerTime);
  FSocket.async_read_some(asio::buffer(FDiscard), [self = shared_from_this()](beast::error_code error, std::size_t) {
    if (!error) self->Linger();
  });
}

}  // namespace picserver
