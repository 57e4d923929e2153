#pragma once
// One connection of the upload server's TLS listener. TLS ends here, and the frames go
// on to a TConnection of their own through a local socket pair: the connection reads and
// writes its end as it reads a plain client's socket, hand-over to logic workers included
// (the hand-over needs a descriptor that carries the clear frames, which a TLS socket is
// not). Each TLS connection thus holds three descriptors: its socket and both ends of
// the pair. The relay runs on its own strand: PROXY header (from a trusted proxy, before
// TLS, as HAProxy sends it), handshake within ProxyHeaderTimeout, then two pumps, TLS to
// pair and pair to TLS, each with one read and one write in flight. TLS is OpenSSL's on
// the socket itself (common/tls_socket.h): the client's records are decrypted from the
// socket's bytes, as many as it holds, into one write to the pair.

#include <utility>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <string_view>

#include "common/tls_socket.h"
#include "message/byte_stream.h"
#include "upload/upload_connection.h"

namespace picserver {

// Hands one end of a relay's socket pair to a connection of its own, as if accepted from
// aPeer; aIdentity: the client certificate's name, or empty. False when refused (the
// handle is closed then). On the relay's strand.
using TAdoptRelayed = std::function<bool(int aHandle, const boost::asio::ip::tcp::endpoint& aPeer,
                                         const std::string& aIdentity, boost::asio::io_context& aIo)>;

class TTlsRelay final : public std::enable_shared_from_this<TTlsRelay> {
 public:
  using tcp = boost::asio::ip::tcp;
  static constexpr std::size_t kPumpBuffer = 64 * 1024;

  // aServices and aAdopt must outlive the relay.
  TTlsRelay(TConnectionServices& aServices, const TAdoptRelayed& aAdopt, tcp::socket pvSocket,
            std::shared_ptr<boost::asio::ssl::context> pvContext, boost::asio::io_context& pvIo);

  // aProxied: a trusted proxy's connection, whose PROXY header comes first.
  void Start(bool aProxied);
  // Any thread.
  void Stop();

 private:
  using TStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

  std::string PeerText() const;
  void DoneHandshaking();
  void ReadProxyHeader();
  void Handshake();
  void OnHandshake(const boost::system::error_code& ec);
  void PumpIn();
  void PumpOut();
  // Sends FOutPending, then goes on with PumpOut.
  void SendOut();
  // Goes on with next on the strand once the socket is ready as wait asks.
  template <class Next>
  void AwaitSocket(TTlsSocket::TWait wait, Next next);
  void Close();

  TConnectionServices& FServices;
  const TAdoptRelayed& FAdopt;
  boost::asio::io_context& FIo;
  TStrand FStrand;
  std::shared_ptr<boost::asio::ssl::context> FContext;
  tcp::socket FSocket;
  TTlsSocket FTls;  // over FSocket
  // A Unix domain socket on Linux, loopback TCP on Windows (platform/socket_io.h).
  boost::asio::generic::stream_protocol::socket FPair;
  boost::asio::steady_timer FTimer;
  tcp::endpoint FPeer;
  TBytes FProxyBytes;
  bool FCounted = false;
  bool FRelaying = false;
  bool FClosed = false;
  std::array<std::uint8_t, kPumpBuffer> FIn{};
  std::array<std::uint8_t, kPumpBuffer> FOut{};
  std::string_view FOutPending;  // in FOut: what the client is still to get
};

}  // namespace picserver
