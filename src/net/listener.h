#pragma once
// The listening side of a server port, one for the upload and the browsing service: a
// dual-stack listening socket and its accept loop, which places each accepted socket on
// one of the server's I/O threads and never gives up on a failed accept.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "common/log_throttle.h"
#include "net/io_threads.h"

namespace picserver {

// Accepts that failed (out of descriptors and the like) are tried again after this pause.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{50};
// Accept failures, and connections refused at a port's cap, are logged at most this often.
inline constexpr std::chrono::seconds kAcceptLogInterval{10};

class TListener {
 public:
  using tcp = boost::asio::ip::tcp;

  struct TEvents {
    // Which of the I/O threads the next connection's socket lives on; once per accept
    // posted.
    std::function<std::size_t()> Place;
    // A connection accepted onto the thread that Place named.
    std::function<void(tcp::socket aSocket, std::size_t aThread)> Accepted;
    // An accept failed (not counted for one cancelled by Close); it is logged by the
    // listener and retried.
    std::function<void()> Failed;
  };

  // aService names the port in log lines ("upload service", "browse"). The acceptor and
  // its handlers run on aExecutor, which must run one handler at a time (a strand, or an
  // io_context run by one thread); aThreads must outlive the listener.
  TListener(boost::asio::any_io_executor aExecutor, TIoThreads& aThreads, std::string aService, TEvents aEvents);

  // Listens at aPort (0: a free one, see Port) on aAddress ("127.0.0.1", "::1"), or on
  // every address when it is empty: IPv6 and IPv4 on one socket, or IPv4 alone on a
  // machine without IPv6. The error on failure, the listener closed then. Before Start.
  std::error_code Listen(const std::string& aAddress, std::uint16_t aPort);
  // The bound port, once listening.
  std::uint16_t Port() const { return FPort; }
  // Begins accepting, on the executor.
  void Start();
  // On the executor: closes the listening socket; the accept under way ends unseen.
  void Close();

  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;

 private:
  void Accept();

  boost::asio::any_io_executor FExecutor;
  TIoThreads& FThreads;
  const std::string FService;
  const TEvents FEvents;
  tcp::acceptor FAcceptor;
  boost::asio::steady_timer FRetryTimer;
  std::uint16_t FPort = 0;
  // Executor only.
  bool FFailing = false;  // the last accept failed
  TLogThrottle FFailureLog{kAcceptLogInterval};
};

}  // namespace picserver
