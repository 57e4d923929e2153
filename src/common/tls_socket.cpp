/*
 * Runs OpenSSL directly on the connection's descriptor and translates its results into a wait or
 * an error. The handshake, read and write calls each get the connection from Prepared, make one
 * OpenSSL call and give its result to Outcome. A caller that gets Readable or Writable waits for
 * that and repeats the same call; None means it is over, and oError then tells success from
 * failure.
 */
#include "common/tls_socket.h"

#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>

namespace picserver {

namespace {
// A TLS record carries at most 16 KiB, so this takes in three full ones and most of a fourth once
// their headers are counted.
constexpr std::size_t kReadBuffer = 64 * 1024;
}  // namespace

TTlsSocket::TTlsSocket(boost::asio::ip::tcp::socket& socket, SSL_CTX* context, TSide side)
    : FSocket(socket), FSsl(SSL_new(context), SSL_free) {
  if (!FSsl || SSL_set_fd(FSsl.get(), socket.native_handle()) != 1) throw std::bad_alloc();
  if (side == TSide::Server)
    SSL_set_accept_state(FSsl.get());
  else
    SSL_set_connect_state(FSsl.get());
  // A write retried after a wait may start elsewhere in the same bytes, and an idle
  // connection gives its record buffers back, as nginx's do.
  SSL_set_mode(FSsl.get(),
               SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Whatever the socket holds, up to a few records, in one read: without it each record
  // costs two (its header, then the rest).
  SSL_set_read_ahead(FSsl.get(), 1);
  SSL_set_default_read_buffer_len(FSsl.get(), kReadBuffer);
}

TTlsSocket::~TTlsSocket() = default;

SSL* TTlsSocket::Prepared() {
  ERR_clear_error();
  errno = 0;
  return FSsl.get();
}

TTlsSocket::TWait TTlsSocket::Outcome(int result, boost::system::error_code& oError) const {
  if (result == 1) return TWait::None;
  // The direction comes from OpenSSL and not from the operation: a read may have to wait for
  // Writable, and a write for Readable.
  switch (SSL_get_error(FSsl.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return TWait::Readable;
    case SSL_ERROR_WANT_WRITE:
      return TWait::Writable;
    case SSL_ERROR_ZERO_RETURN:
      oError = boost::asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      // With errno still 0 the peer closed without close_notify. OpenSSL 3 reports the same event
      // as a protocol error, handled by its reason code below, so both forms reach the caller as
      // stream_truncated.
      oError = errno != 0 ? boost::system::error_code(errno, boost::system::system_category())
                          : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
      break;
    default: {
      const unsigned long code = ERR_get_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        oError = boost::asio::ssl::error::stream_truncated;
      else
        oError = boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
      // An empty error queue gives code 0, which would look like success; a failure must leave
      // here with oError set.
      if (!oError) oError = boost::asio::ssl::error::unspecified_system_error;
      break;
    }
  }
  return TWait::None;
}

TTlsSocket::TWait TTlsSocket::HandshakeNow(boost::system::error_code& oError) {
  return Outcome(SSL_do_handshake(Prepared()), oError);
}

TTlsSocket::TWait TTlsSocket::ReadNow(boost::asio::mutable_buffer into, std::size_t& oTaken,
                                      boost::system::error_code& oError) {
  oTaken = 0;
  if (into.size() == 0) return TWait::None;
  return Outcome(SSL_read_ex(Prepared(), into.data(), into.size(), &oTaken), oError);
}

TTlsSocket::TWait TTlsSocket::WriteNow(std::string_view bytes, std::size_t& oWritten,
                                       boost::system::error_code& oError) {
  oWritten = 0;
  if (bytes.empty()) return TWait::None;
  // With partial writes enabled, success may cover only the first record: a 40 KiB call can return
  // with oWritten at 16 KiB, and the caller sends the rest.
  return Outcome(SSL_write_ex(Prepared(), bytes.data(), bytes.size(), &oWritten), oError);
}

void TTlsSocket::SendCloseNotify() { SSL_shutdown(Prepared()); }

}  // namespace picserver
