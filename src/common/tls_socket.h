#pragma once
// TLS on a connection's own socket descriptor, as nginx does it: OpenSSL reads and
// writes the socket itself, so each byte is encrypted into the record that goes out
// and decrypted from the one that came in. Asio's and Beast's SSL streams pass every
// byte through a pair of memory buffers on its way (two copies more), which cost the
// HTTPS port about a third more CPU per reply than nginx.
//
// Each ...Now call makes what progress the socket allows at once and says what to wait
// for before calling again (the socket must be non-blocking); the browsing service
// waits in its reactor (AsyncHandshake, async_read_some: an Asio AsyncReadStream for
// Beast's parser), the client library in its own. All on one thread at a time; the
// socket outlives this object, which never closes it.

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <openssl/ssl.h>

namespace picserver {

class TTlsSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  enum class TSide { Server, Client };

  // One side of a connection with context's settings. Throws std::bad_alloc when
  // OpenSSL cannot make the connection's state.
  TTlsSocket(boost::asio::ip::tcp::socket& socket, SSL_CTX* context, TSide side = TSide::Server);
  ~TTlsSocket();
  TTlsSocket(const TTlsSocket&) = delete;
  TTlsSocket& operator=(const TTlsSocket&) = delete;

  executor_type get_executor() { return FSocket.get_executor(); }
  SSL* Native() const { return FSsl.get(); }

  // What the socket must become before a call that made no progress can go on; None
  // when the call is over (done, or failed with oError set).
  enum class TWait { None, Readable, Writable };
  TWait HandshakeNow(boost::system::error_code& oError);
  // Decrypted bytes into into (oTaken of them); asio::error::eof at the peer's
  // close_notify, ssl::error::stream_truncated at a close without one.
  TWait ReadNow(boost::asio::mutable_buffer into, std::size_t& oTaken, boost::system::error_code& oError);
  // Encrypts and sends what the socket takes now of bytes (oWritten of them); after a
  // wait, call again with at least the same bytes.
  TWait WriteNow(std::string_view bytes, std::size_t& oWritten, boost::system::error_code& oError);
  // Sends close_notify when the socket takes it now; nothing is waited for.
  void SendCloseNotify();

  // handler(error_code) once the handshake has ended or failed (the reason in the
  // error: OpenSSL's, or the socket's when it was closed meanwhile).
  template <class Handler>
  void AsyncHandshake(Handler handler) {
    boost::system::error_code error;
    const TWait wait = HandshakeNow(error);
    if (wait == TWait::None) return handler(error);
    FSocket.async_wait(SocketWait(wait),
                       [this, handler = std::move(handler)](boost::system::error_code waitError) mutable {
                         if (waitError) return handler(waitError);
                         AsyncHandshake(std::move(handler));
                       });
  }

  // The AsyncReadStream operation: ReadNow into the first buffer.
  template <class MutableBuffers, class ReadHandler>
  auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
    return boost::asio::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto completion, const MutableBuffers& into) {
          this->Read(std::move(completion), *boost::asio::buffer_sequence_begin(into), true);
        },
        handler, buffers);
  }

  static boost::asio::socket_base::wait_type SocketWait(TWait wait) {
    return wait == TWait::Readable ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write;
  }

 private:
  // OpenSSL reports a failure by the thread's error queue and errno, which must be clear
  // before each call.
  SSL* Prepared();
  TWait Outcome(int result, boost::system::error_code& oError) const;

  template <class Handler>
  void Read(Handler handler, boost::asio::mutable_buffer into, bool initiating) {
    boost::system::error_code error;
    std::size_t taken = 0;
    if (const TWait wait = ReadNow(into, taken, error); wait != TWait::None) {
      FSocket.async_wait(SocketWait(wait),
                         [this, handler = std::move(handler), into](boost::system::error_code waitError) mutable {
                           if (waitError) return handler(waitError, std::size_t{0});
                           Read(std::move(handler), into, false);
                         });
      return;
    }
    // An operation never completes inside the call that began it.
    if (initiating)
      boost::asio::post(FSocket.get_executor(),
                        [handler = std::move(handler), error, taken]() mutable { handler(error, taken); });
    else
      handler(error, taken);
  }

  boost::asio::ip::tcp::socket& FSocket;
  std::unique_ptr<SSL, void (*)(SSL*)> FSsl;
};

}  // namespace picserver
