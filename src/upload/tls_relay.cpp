/*
 * Turns one TLS client's stream into clear bytes on a local socket pair, and back. Start leads,
 * past a PROXY header if one is due, to the handshake; OnHandshake then gives one end of the pair
 * to FAdopt and starts PumpIn and PumpOut on the other. After Start has counted the relay, its
 * steps run on FStrand, so the flags and buffers need no lock. Pending operations hold a shared
 * pointer to the relay, which keeps it alive until Close has ended them and their handlers have
 * run.
 */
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

// FTls is built from the members FSocket and FContext, as the parameters have been moved from by
// then. This relies on the class declaring both before FTls.
TTlsRelay::TTlsRelay(TConnectionServices& aServices, const TAdoptRelayed& aAdopt, tcp::socket pvSocket,
                     std::shared_ptr<asio::ssl::context> pvContext, asio::io_context& pvIo)
    : FServices(aServices),
      FAdopt(aAdopt),
      FIo(pvIo),
      FStrand(asio::make_strand(pvIo)),
      FContext(std::move(pvContext)),
      FSocket(std::move(pvSocket)),
      FTls(FSocket, FContext->native_handle()),
      FPair(FStrand),
      FTimer(FStrand) {
  error_code ignored;
  FPeer = FSocket.remote_endpoint(ignored);
  // TLS calls never wait; the relay waits for the socket on its strand.
  FSocket.non_blocking(true, ignored);
}

template <class Next>
void TTlsRelay::AwaitSocket(TTlsSocket::TWait wait, Next next) {
  FSocket.async_wait(TTlsSocket::SocketWait(wait),
                     asio::bind_executor(FStrand, [self = shared_from_this(), next](const error_code& ec) {
                       if (ec || self->FClosed) return self->Close();
                       (self.get()->*next)();
                     }));
}

// Counted before the dispatch, so the handshake shows in FHandshaking even while the strand has
// yet to run.
void TTlsRelay::Start(bool aProxied) {
  ++FServices.FHandshaking;
  FCounted = true;
  asio::dispatch(FStrand, [self = shared_from_this(), aProxied] {
    self->FTimer.expires_after(self->FServices.FAccess.ProxyHeaderTimeout);
    self->FTimer.async_wait([self](const error_code& ec) {
      // Cancelling cannot recall a handler that is already queued with success, so FRelaying is
      // checked as well as ec.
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

// Both OnHandshake and Close come here; FCounted lets only the first call lower the shared count.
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
    // Length is the total wanted so far. With 16 bytes held and a Length of 28, the read asks for
    // exactly 12, placed at offset 16, and the whole buffer is then parsed again.
    FProxyBytes.resize(header.Length);
    asio::async_read(FSocket, asio::buffer(FProxyBytes.data() + have, header.Length - have),
                     asio::bind_executor(FStrand, [self = shared_from_this()](const error_code& ec, std::size_t) {
                       if (ec) return self->Close();
                       self->ReadProxyHeader();
                     }));
    return;
  }
  // From here on the logs, the address check and FAdopt see the relayed client; without a usable
  // relayed address FPeer stays the proxy's.
  TakeRelayedPeer(header, FPeer);
  TBytes().swap(FProxyBytes);
  if (FServices.FAccess.Allow && !FServices.IsAllowedClient(PlainAddress(FPeer.address().to_string()), {})) {
    Close();
    return;
  }
  Handshake();
}

void TTlsRelay::Handshake() {
  // The empty code makes OnHandshake clean up without logging a failure.
  if (FClosed) return OnHandshake({});
  error_code ec;
  const TTlsSocket::TWait wait = FTls.HandshakeNow(ec);
  if (wait == TTlsSocket::TWait::None) return OnHandshake(ec);
  FSocket.async_wait(TTlsSocket::SocketWait(wait),
                     asio::bind_executor(FStrand, [self = shared_from_this()](const error_code& waitError) {
                       if (waitError) return self->OnHandshake(waitError);
                       self->Handshake();
                     }));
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
  // FPair owns the first handle from here, so Close releases it; the second goes to FAdopt, which
  // closes it on refusal.
  FPair.assign(asio::generic::stream_protocol(pair.Family, pair.Protocol), pair.First, ignored);
  if (!FAdopt(pair.Second, FPeer, PeerCommonName(FTls.Native()), FIo)) {
    Close();
    return;
  }
  FRelaying = true;
  FTimer.cancel();
  PumpIn();
  PumpOut();
}

// Client to connection: every record the socket holds now, up to the buffer, in one
// write to the pair.
void TTlsRelay::PumpIn() {
  std::size_t filled = 0;
  error_code ec;
  TTlsSocket::TWait wait = TTlsSocket::TWait::None;
  // Full TLS records carry 16,384 bytes, so four of them fill the 65,536-byte buffer and go on in
  // one write.
  while (filled < FIn.size()) {
    std::size_t taken = 0;
    wait = FTls.ReadNow(asio::buffer(FIn.data() + filled, FIn.size() - filled), taken, ec);
    if (wait != TTlsSocket::TWait::None || ec) break;
    filled += taken;
  }
  if (filled > 0) {
    // A failure or the client's end shows again at the next read, once this is written.
    asio::async_write(FPair, asio::buffer(FIn.data(), filled),
                      asio::bind_executor(FStrand, [self = shared_from_this()](const error_code& e, std::size_t) {
                        if (e || self->FClosed) return self->Close();
                        self->PumpIn();
                      }));
    return;
  }
  if (wait != TTlsSocket::TWait::None) return AwaitSocket(wait, &TTlsRelay::PumpIn);
  // The connection sees the client's end, and answers what it has.
  error_code ignored;
  // Only the sending side is shut, and PumpIn is not started again. PumpOut still carries replies
  // until the connection closes its end.
  if (!FClosed) FPair.shutdown(asio::socket_base::shutdown_send, ignored);
}

// Connection to client; the connection's end of the pair ends the relay.
void TTlsRelay::PumpOut() {
  FPair.async_read_some(asio::buffer(FOut),
                        asio::bind_executor(FStrand, [self = shared_from_this()](const error_code& ec, std::size_t n) {
                          if (ec || self->FClosed) return self->Close();
                          self->FOutPending = std::string_view(reinterpret_cast<const char*>(self->FOut.data()), n);
                          self->SendOut();
                        }));
}

// PumpOut reads again only once FOutPending is empty, so FOut is not overwritten under the view
// and a slow client holds back the pair. If 400 of 1,000 bytes are written, the view moves on to
// the last 600; on a wait it stays as it is, and the same bytes are offered again.
void TTlsRelay::SendOut() {
  while (!FOutPending.empty()) {
    std::size_t written = 0;
    error_code ec;
    if (const auto wait = FTls.WriteNow(FOutPending, written, ec); wait != TTlsSocket::TWait::None)
      return AwaitSocket(wait, &TTlsRelay::SendOut);
    if (ec) return Close();
    FOutPending.remove_prefix(written);
  }
  PumpOut();
}

void TTlsRelay::Close() {
  DoneHandshaking();
  if (FClosed) return;
  FClosed = true;
  error_code ignored;
  FTimer.cancel();
  // No close_notify: the client has had every reply the connection sent, and waiting
  // for a peer that reads nothing more must not hold the relay.
  FSocket.shutdown(asio::socket_base::shutdown_both, ignored);
  FSocket.close(ignored);
  // Closing the sockets fails their pending operations, whose handlers call Close again and stop
  // at FClosed.
  FPair.close(ignored);
}

}  // namespace picserver
