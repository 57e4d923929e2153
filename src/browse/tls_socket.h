#pragma once
// TLS on a connection's own socket descriptor, as nginx does it: OpenSSL reads and
// writes the socket itself, so each byte of a reply is encrypted into the record that
// goes out. Asio's and Beast's SSL streams pass every byte through a pair of memory
// buffers on its way (two copies more), which cost the HTTPS port about a third more
// CPU per reply than nginx. Private to browse/; only the session includes it.
//
// Reads are an Asio AsyncReadStream (async_read_some) for Beast's parser; the handshake
// waits on the socket; writes never wait (WriteNow), as the session's plain writes do:
// the session itself waits for the socket when they take nothing. All on the socket's
// own thread; the socket outlives this object, which never closes it.

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace picserver {

class TTlsSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // The server's side of a connection with context's settings. Throws std::bad_alloc
  // when OpenSSL cannot make the connection's state.
  TTlsSocket(boost::asio::ip::tcp::socket& socket, SSL_CTX* context);
  ~TTlsSocket();
  TTlsSocket(const TTlsSocket&) = delete;
  TTlsSocket& operator=(const TTlsSocket&) = delete;

  executor_type get_executor() { return FSocket.get_executor(); }
  SSL* Native() const { return FSsl.get(); }

  // handler(error_code) once the handshake has ended, or failed (the reason in the
  // error: OpenSSL's, or the socket's when it was closed meanwhile).
  template <class Handler>
  void AsyncHandshake(Handler handler) {
    boost::system::error_code error;
    const TWait wait = Outcome(SSL_do_handshake(Prepared()), error);
    if (wait == TWait::None) return handler(error);
    FSocket.async_wait(SocketWait(wait), [this, handler = std::move(handler)](boost::system::error_code waitError) mutable {
      if (waitError) return handler(waitError);
      AsyncHandshake(std::move(handler));
    });
  }

  // The AsyncReadStream operation: decrypted bytes into the first buffer; end of stream
  // (asio::error::eof) at the client's close_notify, stream_truncated without one.
  template <class MutableBuffers, class ReadHandler>
  auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
    return boost::asio::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto completion, const MutableBuffers& into) {
          Read(std::move(completion), *boost::asio::buffer_sequence_begin(into), true);
        },
        handler, buffers);
  }

  // What the socket waits for before an operation that took nothing can go on.
  enum class TWait { None, Readable, Writable };
  // Encrypts and sends what the socket takes now of bytes: how many bytes it took; 0
  // when it takes none now (oWait: what to wait for, then call again with at least the
  // same bytes); -1 when the connection failed.
  std::ptrdiff_t WriteNow(std::string_view bytes, TWait& oWait);
  // Sends close_notify when the socket takes it now; nothing is waited for.
  void SendCloseNotify();

 private:
  SSL* Prepared() {
    // OpenSSL reports a failure by the thread's error queue and errno, which must be
    // clear before each call.
    ERR_clear_error();
    errno = 0;
    return FSsl.get();
  }
  // What result of the call just made means: a wait (None when the call is over), and
  // the failure when it failed.
  TWait Outcome(int result, boost::system::error_code& oError) const;
  static boost::asio::socket_base::wait_type SocketWait(TWait wait) {
    return wait == TWait::Readable ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write;
  }

  template <class Handler>
  void Read(Handler handler, boost::asio::mutable_buffer into, bool initiating) {
    boost::system::error_code error;
    std::size_t taken = 0;
    TWait wait = TWait::None;
    if (into.size() > 0) {
      const int result = SSL_read_ex(Prepared(), into.data(), into.size(), &taken);
      wait = Outcome(result, error);
    }
    if (wait != TWait::None) {
      FSocket.async_wait(SocketWait(wait),
                         [this, handler = std::move(handler), into](boost::system::error_code waitError) mutable {
                           if (waitError) return handler(waitError, std::size_t{0});
                           Read(std::move(handler), into, false);
                         });
      return;
    }
    // An operation never completes inside the call that began it.
    if (initiating)
      boost::asio::post(FSocket.get_executor(), boost::beast::bind_front_handler(std::move(handler), error, taken));
    else
      handler(error, taken);
  }

  boost::asio::ip::tcp::socket& FSocket;
  std::unique_ptr<SSL, void (*)(SSL*)> FSsl;
};

}  // namespace picserver
