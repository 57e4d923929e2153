#include "browse/http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "common/logger.h"

namespace picserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::chrono::seconds kLingerTime{2};
}  // namespace

bool TSessionContext::Register(const std::shared_ptr<THttpSession>& session) {
  std::lock_guard lock(FLock);
  if (FStopping) return false;
  FSessions.emplace(session.get(), session);
  return true;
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
    : FContext(context), FStream(std::move(socket)) {}

THttpSession::~THttpSession() { FContext.Unregister(this); }

void THttpSession::Start() {
  beast::error_code ignored;
  FStream.socket().set_option(tcp::no_delay(true), ignored);
  ReadRequest();
}

void THttpSession::Close() {
  asio::post(FStream.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->FStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    self->FStream.close();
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
                      std::string(message[http::field::if_none_match])};
  bool headOnly = message.method() == http::verb::head;
  bool keepAlive = message.keep_alive();
  unsigned version = message.version();
  FStream.expires_never();
  if (!FContext.BeginWork()) return;
  // The module blocks on the catalogue and the disk, which must never hold up an I/O
  // thread; the reply hops back to this session's own thread to be written.
  asio::post(FContext.Workers, [self = shared_from_this(), request = std::move(request), headOnly, keepAlive,
                                version]() {
    TWebResponse response;
    try {
      TDataModule1 module;
      response = module.HandleRequest(request);
    } catch (const std::exception& failure) {
      response = TWebResponse{};
      response.Status = 500;
      response.ContentType = "application/json";
      response.Body = "{\"error\":\"internal error\"}";
      logMessage(std::string("browse: ") + failure.what());
    }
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
  auto body = FReply.BodyView();
  FResponse.content_length(body.size());
  if (!headOnly && !FReply.OmitBody && !body.empty()) {
    FResponse.body().data = const_cast<char*>(body.data());
    FResponse.body().size = body.size();
  }
  FResponse.body().more = false;
  FStream.expires_after(FContext.Options.WriteTimeout);
  http::async_write(FStream, FResponse, [self = shared_from_this(), keepAlive](beast::error_code error, std::size_t) {
    self->OnWrite(error, keepAlive);
  });
}

void THttpSession::ReplyAndClose(http::status status, const char* message) {
  TWebResponse response;
  response.Status = static_cast<int>(status);
  response.ContentType = "application/json";
  response.Body = std::string("{\"error\":\"") + message + "\"}";
  Reply(std::move(response), false, false, 11);
}

void THttpSession::OnWrite(beast::error_code error, bool keepAlive) {
  if (error) return;
  if (!keepAlive) {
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
