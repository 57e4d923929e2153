#include "browse/http_server.h"

#include <atomic>
#include <string>

namespace picserver {

// Placeholder until the Beast server lands: it only keeps the state of the contract.
struct THttpServer::Impl {
  THttpServerOptions Options;
  std::atomic<bool> Active{false};
  std::atomic<std::uint16_t> Port{0};
};

THttpServer::THttpServer(THttpServerOptions options) : FImpl(std::make_unique<Impl>()) {
  FImpl->Options = options;
}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::Start(std::uint16_t port) {
  if (FImpl->Active) throw THttpServerError("browsing service already listens on port " + std::to_string(FImpl->Port));
  FImpl->Port = port;
  FImpl->Active = true;
}

bool THttpServer::Active() const { return FImpl->Active; }

void THttpServer::Stop() { FImpl->Active = false; }

std::uint16_t THttpServer::Port() const { return FImpl->Port; }

}  // namespace picserver
