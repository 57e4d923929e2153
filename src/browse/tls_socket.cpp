/*
 * Runs the server side of TLS directly on a connection's socket descriptor through OpenSSL. Each
 * call's result goes through one translation into either a direction to wait for or an error, and
 * the write path builds on that to report progress, a wait or a failure.
 */
#include "browse/tls_socket.h"

#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace picserver {

TTlsSocket::TTlsSocket(boost::asio::ip::tcp::socket& socket, SSL_CTX* context)
    : FSocket(socket), FSsl(SSL_new(context), SSL_free) {
  // SSL_set_fd leaves the descriptor owned by the socket, so freeing FSsl does not close it. FSsl
  // is already built here, so the throw still frees it.
  if (!FSsl || SSL_set_fd(FSsl.get(), socket.native_handle()) != 1) throw std::bad_alloc();
  SSL_set_accept_state(FSsl.get());
  // A write retried after a wait may point elsewhere (a chunk refilled is not), and an
  // idle keep-alive connection gives its record buffers back, as nginx's do.
  SSL_set_mode(FSsl.get(),
               SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
}

TTlsSocket::~TTlsSocket() = default;

TTlsSocket::TWait TTlsSocket::Outcome(int result, boost::system::error_code& oError) const {
  if (result == 1) return TWait::None;
  const int failure = SSL_get_error(FSsl.get(), result);
  switch (failure) {
    case SSL_ERROR_WANT_READ:
      return TWait::Readable;
    case SSL_ERROR_WANT_WRITE:
      return TWait::Writable;
    case SSL_ERROR_ZERO_RETURN:
      oError = boost::asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      oError = errno != 0 ? boost::system::error_code(errno, boost::system::system_category())
                          : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
      break;
    default: {
      // Takes the oldest queued error, which belongs to this call because Prepared() emptied the
      // queue.
      const unsigned long code = ERR_get_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        oError = boost::asio::ssl::error::stream_truncated;
      else
        oError = boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
      // A code of 0 would make an error_code that reads as success, so a failure without a reason
      // gets a generic one.
      if (!oError) oError = boost::asio::ssl::error::unspecified_system_error;
      break;
    }
  }
  return TWait::None;
}

std::ptrdiff_t TTlsSocket::WriteNow(std::string_view bytes, TWait& oWait) {
  std::size_t written = 0;
  const int result = SSL_write_ex(Prepared(), bytes.data(), bytes.size(), &written);
  boost::system::error_code error;
  oWait = Outcome(result, error);
  if (oWait != TWait::None) return 0;
  // With partial writes enabled, written may be less than bytes.size(); the caller goes on from
  // there.
  return error ? -1 : static_cast<std::ptrdiff_t>(written);
}

void TTlsSocket::SendCloseNotify() { SSL_shutdown(Prepared()); }

}  // namespace picserver
