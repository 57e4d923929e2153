#include "upload/tls_relay.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/proxy_header.h"
#include "common/tls_context.h"
#include "platform/socket_io.h"

namespace picserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

TTlsRelay::TTlsRelay(TConnectionServices& aServices, const TAdoptRelayed& aAdopt, tcp::socket pvSocket,
                     std::shared_ptr<asio::ssl::context> pvContext, asio::io_context& pvIo)
    : FServices(aServices),
      FAdopt(aAdopt),
      FIo(pvIo),
      FStrand(asio::make_strand(pvIo)),
      FContext(std::move(pvContext)),
      FStream(std::move(pvSocket), *FContext),
      FPair(FStrand),
      FTimer(FStrand) {
  error_code ignored;
  FPeer = FStream.next_layer().remote_endpoint(ignored);
}

void TTlsRelay::Start(bool aProxied) {
  ++FServices.FHandshaking;
  FCounted = true;
  asio::dispatch(FStrand, [self = shared_from_this(), aProxied] {
    self->FTimer.expires_after(self->FServices.FAccess.ProxyHeaderTimeout);
    self->FTimer.async_wait([self](const error_code& ec) {
      if (ec || self->FRelaying) return;
      self->FServices.LogTlsFailure(fmt::format("TLS upload connection from {} closed: no handshake within {} ms",
                                                self->PeerText(), self->FServices.FAccess.ProxyHeaderTimeout.count()));
      self->Close();
    });
    if (aProxied)
      self->ReadProxyHeader();
    else
      self->Handshake();
  });
}

void TTlsRelay::Stop() {
  asio::dispatch(FStrand, [self = shared_from_this()] { self->Close(); });
}

std::string TTlsRelay::PeerText() const { return FPeer.address().to_string() + ":" + std::to_string(FPeer.port()); }

void TTlsRelay::DoneHandshaking() {
  if (FCounted) --FServices.FHandshaking;
  FCounted = false;
}

// Reads no byte past the header: what follows it is TLS's.
void TTlsRelay::ReadProxyHeader() {
  const TProxyHeader header = ParseProxyHeader(FProxyBytes);
  if (header.State == TProxyHeader::TState::Invalid) {
    FServices.LogTlsFailure(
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
  if (FServices.FAccess.Allow && !FServices.IsAllowedClient(PlainAddress(FPeer.address().to_string()), {})) {
    Close();
    return;
  }
  Handshake();
}

void TTlsRelay::Handshake() {
  FStream.async_handshake(
      asio::ssl::stream_base::server,
      asio::bind_executor(FStrand, [self = shared_from_this()](const error_code& ec) { self->OnHandshake(ec); }));
}

void TTlsRelay::OnHandshake(const error_code& ec) {
  DoneHandshaking();
  if (ec || FClosed) {
    if (ec)
      FServices.LogTlsFailure(
          fmt::format("TLS upload connection from {} closed: handshake failed ({})", PeerText(), ec.message()));
    Close();
    return;
  }
  TSocketPair pair;
  std::error_code made;
  if (!MakeSocketPair(pair, made)) {
    FServices.LogTlsFailure(
        fmt::format("TLS upload connection from {} closed: no socket pair ({})", PeerText(), made.message()));
    Close();
    return;
  }
  error_code ignored;
  FPair.assign(asio::generic::stream_protocol(pair.Family, pair.Protocol), pair.First, ignored);
  if (!FAdopt(pair.Second, FPeer, PeerCommonName(FStream.native_handle()), FIo)) {
    Close();
    return;
  }
  FRelaying = true;
  FTimer.cancel();
  PumpIn();
  PumpOut();
}

// Client to connection.
void TTlsRelay::PumpIn() {
  FStream.async_read_some(
      asio::buffer(FIn), asio::bind_executor(FStrand, [self = shared_from_this()](const error_code& ec, std::size_t n) {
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
void TTlsRelay::PumpOut() {
  FPair.async_read_some(asio::buffer(FOut),
                        asio::bind_executor(FStrand, [self = shared_from_this()](const error_code& ec, std::size_t n) {
                          if (ec || self->FClosed) return self->Close();
                          asio::async_write(
                              self->FStream, asio::buffer(self->FOut.data(), n),
                              asio::bind_executor(self->FStrand, [self](const error_code& e, std::size_t) {
                                if (e) return self->Close();
                                self->PumpOut();
                              }));
                        }));
}

void TTlsRelay::Close() {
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

}  // namespace picserver
