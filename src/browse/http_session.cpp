#include "browse/http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "browse/ops_routes.h"
#include "common/logger.h"

namespace picserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::chrono::seconds kLingerTime{2};
}  // namespace

TSessionContext::TAdmission TSessionContext::Register(const std::shared_ptr<THttpSession>& session) {
  std::lock_guard lock(FLock);
  if (FStopping) return TAdmission::Stopping;
  if (FSessions.size() >= MaxConnections) return TAdmission::Full;
  FSessions.emplace(session.get(), session);
  return TAdmission::Admitted;
}

void TSessionContext::Unregister(THttpSession* session) {
  std::lock_guard lock(FLock);
  FSessions.erase(session);
}

bool TSessionContext::BeginWork() {
  std::lock_guard lock(FLock);
  if (FStopping) return false;
  ++FWorkInFlight;
  return true;
}

void TSessionContext::EndWork() {
  std::lock_guard lock(FLock);
  if (--FWorkInFlight == 0) FWorkDone.notify_all();
}

void TSessionContext::StopAndDrain() {
  std::vector<std::shared_ptr<THttpSession>> sessions;
  {
    std::lock_guard lock(FLock);
    FStopping = true;
    for (auto& [raw, weak] : FSessions)
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
  }
  for (auto& session : sessions) session->Close();
  sessions.clear();
  {
    std::unique_lock lock(FLock);
    FWorkDone.wait(lock, [this] { return FWorkInFlight == 0; });
  }
  // No work can be posted any more, so join returns once the last handler is done.
  Workers.join();
}

THttpSession::THttpSession(tcp::socket socket, TSessionContext& context)
    : FContext(context), FStream(std::move(socket)), FWriteTimer(FStream.get_executor()) {}

THttpSession::~THttpSession() { FContext.Unregister(this); }

void THttpSession::Start() {
  beast::error_code ignored;
  FStream.socket().set_option(tcp::no_delay(true), ignored);
  ReadRequest();
}

void THttpSession::Refuse() {
  // The socket is new, so its send buffer takes this small reply at once; the request
  // is never read, and nothing is unread yet when the client has not sent it.
  static const char kFull[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 30\r\n"
      "Retry-After: 1\r\nConnection: close\r\n\r\n{\"error\":\"too many connections\"}";
  beast::error_code ignored;
  auto& socket = FStream.socket();
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kFull, sizeof kFull - 1), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void THttpSession::Close() {
  asio::post(FStream.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->FStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    self->FStream.close();
    self->FWriteTimer.cancel();
  });
}

void THttpSession::ReadRequest() {
  FParser.emplace();
  FParser->header_limit(static_cast<std::uint32_t>(FContext.Options.HeaderLimit));
  FParser->body_limit(FContext.Options.BodyLimit);
  FStream.expires_after(FContext.Options.IdleTimeout);
  http::async_read_some(FStream, FBuffer, *FParser,
                        [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnFirstBytes(error); });
}

void THttpSession::OnFirstBytes(beast::error_code error) {
  if (error || FParser->is_done()) return OnRead(error);
  // The request has begun: from here on it must arrive within the read timeout.
  FStream.expires_after(FContext.Options.ReadTimeout);
  http::async_read(FStream, FBuffer, *FParser,
                   [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnRead(error); });
}

void THttpSession::OnRead(beast::error_code error) {
  if (error == http::error::header_limit) return ReplyAndClose(http::status::request_header_fields_too_large, "request header too large");
  if (error == http::error::body_limit) return ReplyAndClose(http::status::payload_too_large, "request body too large");
  if (error) {
    // A request that is not HTTP gets a plain answer; a connection that went away or
    // timed out just ends.
    if (error.category() == beast::http::make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message)
      return ReplyAndClose(http::status::bad_request, "malformed request");
    beast::error_code ignored;
    FStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return;
  }
  HandOver();
}

void THttpSession::HandOver() {
  const auto& message = FParser->get();
  TWebRequest request{std::string(message.method_string()), std::string(message.target()),
                      std::string(message[http::field::if_none_match]), std::string(message[http::field::range]),
                      std::string(message[http::field::if_range])};
  bool headOnly = message.method() == http::verb::head;
  bool keepAlive = message.keep_alive();
  unsigned version = message.version();
  FStream.expires_never();
  const auto arrived = std::chrono::steady_clock::now();
  TOpsRoutes* ops = FContext.Options.Ops.get();
  std::string peer;
  if (ops && TOpsRoutes::Claims(request.Target)) {
    beast::error_code ignored;
    peer = FStream.socket().remote_endpoint(ignored).address().to_string();
  }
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
  asio::post(FContext.Workers, [self = shared_from_this(), request = std::move(request), headOnly, keepAlive,
                                version, ops, peer = std::move(peer), arrived]() {
    TWebResponse response;
    try {
      if (!peer.empty()) {
        response = ops->Answer(request, peer);
      } else {
        TDataModule1 module(self->FContext.Settings);
        response = module.HandleRequest(request);
      }
    } catch (const std::exception& failure) {
      response = TWebResponse{};
      response.Status = 500;
      response.ContentType = "application/json";
      response.Body = "{\"error\":\"internal error\"}";
      logMessage(std::string("browse: ") + failure.what());
    }
    if (ops)
      ops->Observe(request.Target, response.Status, std::chrono::steady_clock::now() - arrived,
                   headOnly || response.OmitBody ? 0 : static_cast<std::size_t>(response.BodySize()));
    asio::post(self->FStream.get_executor(), [self, response = std::move(response), headOnly, keepAlive, version]() mutable {
      self->Reply(std::move(response), headOnly, keepAlive, version);
    });
    self->FContext.EndWork();
  });
}

void THttpSession::Reply(TWebResponse response, bool headOnly, bool keepAlive, unsigned version) {
  FResponse = {};
  FResponse.version(version);
  FResponse.result(static_cast<unsigned>(response.Status));
  if (!response.ContentType.empty()) FResponse.set(http::field::content_type, response.ContentType);
  for (auto& [name, value] : response.Headers) FResponse.set(name, value);
  FResponse.keep_alive(keepAlive);
  // A HEAD reply and a 304 announce the length of the body they leave out.
  FReply = std::move(response);
  FResponse.content_length(FReply.BodySize());
  bool sendBody = !headOnly && !FReply.OmitBody && FReply.BodySize() > 0;
  FSendingFile = sendBody && FReply.FromFile();
  if (!FSendingFile) FReply.File.Close();
  auto body = FReply.BodyView();
  if (sendBody && !FSendingFile) {
    FResponse.body().data = const_cast<char*>(body.data());
    FResponse.body().size = body.size();
  }
  FResponse.body().more = false;
  FKeepAlive = keepAlive;
  FSerializer.emplace(FResponse);
  // A body from a file goes out by sendfile once the header is written.
  if (FSendingFile) FSerializer->split(true);
  WriteSome();
}

void THttpSession::WriteSome() {
  // The timeout runs from each write, so a slow reader of a large picture is served
  // for as long as it keeps taking bytes, and one that takes none is closed.
  FStream.expires_after(FContext.Options.WriteTimeout);
  http::async_write_some(FStream, *FSerializer, [self = shared_from_this()](beast::error_code error, std::size_t) {
    if (error == beast::error::timeout) self->OnWriteTimeout();
    if (error) return self->OnWrite(error);
    if (self->FSendingFile ? self->FSerializer->is_header_done() : self->FSerializer->is_done()) {
      if (!self->FSendingFile) return self->OnWrite(error);
      self->FFileSent = 0;
      return self->SendFile();
    }
    self->WriteSome();
  });
}

void THttpSession::SendFile() {
  FStream.expires_never();
  auto& socket = FStream.socket();
  beast::error_code ignored;
  socket.native_non_blocking(true, ignored);
  while (FFileSent < FReply.PartLength) {
    std::error_code error;
    std::size_t sent = FReply.File.SendTo(socket.native_handle(), FReply.PartOffset + FFileSent,
                                          static_cast<std::size_t>(FReply.PartLength - FFileSent), error);
    if (error == std::errc::operation_would_block) {
      FWriteTimer.expires_after(FContext.Options.WriteTimeout);
      FWriteTimer.async_wait([self = shared_from_this()](beast::error_code timerError) {
        if (timerError) return;
        // No progress for the whole timeout: the reader has stopped taking bytes.
        self->OnWriteTimeout();
        beast::error_code closeError;
        self->FStream.socket().close(closeError);
      });
      socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code waitError) {
        self->FWriteTimer.cancel();
        if (waitError) return;
        self->SendFile();
      });
      return;
    }
    if (error || sent == 0) {
      // The stored file shrank or cannot be read: the announced length can no longer
      // be kept, so the connection ends rather than give a short body as whole.
      if (error && error != std::errc::broken_pipe && error != std::errc::connection_reset)
        logMessage("browse: sending a stored file failed: " + error.message());
      FReply.File.Close();
      FStream.socket().close(ignored);
      return;
    }
    FFileSent += sent;
  }
  FReply.File.Close();
  OnWrite({});
}

void THttpSession::OnWriteTimeout() {
  FContext.Counters.WriteTimeouts.fetch_add(1, std::memory_order_relaxed);
  beast::error_code ignored;
  auto peer = FStream.socket().remote_endpoint(ignored);
  logMessage("browse: closed a connection from " + peer.address().to_string() + " that took no reply bytes for " +
             std::to_string(FContext.Options.WriteTimeout.count()) + " ms");
}

void THttpSession::ReplyAndClose(http::status status, const char* message) {
  TWebResponse response;
  response.Status = static_cast<int>(status);
  response.ContentType = "application/json";
  response.Body = std::string("{\"error\":\"") + message + "\"}";
  Reply(std::move(response), false, false, 11);
}

void THttpSession::OnWrite(beast::error_code error) {
  if (error) return;
  if (!FKeepAlive) {
    beast::error_code ignored;
    FStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    return Linger();
  }
  ReadRequest();
}

void THttpSession::Linger() {
  // Closing with unread request bytes would reset the connection and could destroy the
  // reply before the client has read it, so the rest is read and dropped for a while.
  FStream.expires_after(kLingerTime);
  FStream.async_read_some(asio::buffer(FDiscard), [self = shared_from_this()](beast::error_code error, std::size_t) {
    if (!error) self->Linger();
  });
}

}  // namespace picserver
