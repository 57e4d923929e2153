/*
 * Opens a port's listening socket and keeps an accept pending on it, passing each new socket to
 * the I/O thread picked for it beforehand. Start posts the first accept to the executor; each
 * completion then sets up the next, at once after success and after a timer pause after failure.
 * Close breaks this chain by closing the acceptor and cancelling the timer. Handlers and Close
 * share one executor, so the failure state needs no lock.
 */
#include "net/listener.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <vector>

#include <fmt/format.h>

#include "common/logger.h"

namespace picserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TListener::TListener(asio::any_io_executor aExecutor, TIoThreads& aThreads, std::string aService, TEvents aEvents)
    : FExecutor(std::move(aExecutor)),
      FThreads(aThreads),
      FService(std::move(aService)),
      FEvents(std::move(aEvents)),
      FAcceptor(FExecutor),
      FRetryTimer(FExecutor) {}

std::error_code TListener::Listen(const std::string& aAddress, std::uint16_t aPort) {
  boost::system::error_code error;
  std::vector<asio::ip::address> addresses{asio::ip::address_v6::any(), asio::ip::address_v4::any()};
  if (!aAddress.empty()) {
    addresses = {asio::ip::make_address(aAddress, error)};
    if (error) return error;
  }
  for (const auto& address : addresses) {
    const tcp::endpoint endpoint(address, aPort);
    error = {};
    FAcceptor.open(endpoint.protocol(), error);
    // Switched off explicitly because the system's default may be IPv6 only, which would shut out
    // IPv4 clients.
    if (!error && address.is_v6() && address.to_v6().is_unspecified())
      FAcceptor.set_option(asio::ip::v6_only(false), error);
    if (!error) FAcceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) FAcceptor.bind(endpoint, error);
    if (!error) FAcceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) break;
    boost::system::error_code ignored;
    FAcceptor.close(ignored);
    // Only the lack of IPv6 falls back to IPv4; a port in use is in use on both.
    const bool noIpv6 =
        error == asio::error::address_family_not_supported || error == boost::system::errc::address_not_available;
    // Only an empty address whose IPv6 attempt failed for lack of IPv6 goes on to the IPv4 entry.
    if (!aAddress.empty() || !address.is_v6() || !noIpv6) return error;
  }
  if (error) return error;
  // Asked of the socket, since with aPort 0 the system chose the number.
  FPort = FAcceptor.local_endpoint(error).port();
  return error;
}

void TListener::Start() {
  asio::post(FExecutor, [this] { Accept(); });
}

void TListener::Close() {
  boost::system::error_code ignored;
  FAcceptor.close(ignored);
  FRetryTimer.cancel();
}

void TListener::Accept() {
  // Chosen before the accept, because the new socket is created on that thread's context.
  const std::size_t thread = FEvents.Place();
  FAcceptor.async_accept(
      FThreads.Context(thread),
      asio::bind_executor(FExecutor, [this, thread](const boost::system::error_code& error, tcp::socket socket) {
        // An accept may have succeeded just before Close, with its handler still queued; the open
        // check drops that socket too.
        if (error == asio::error::operation_aborted || !FAcceptor.is_open()) return;
        if (!error) {
          if (FFailing) logMessage(FService + ": accepting connections again");
          FFailing = false;
          FEvents.Accepted(std::move(socket), thread);
          Accept();
          return;
        }
        // Out of descriptors and the like: every retry would fail the same way for a
        // while, so the next accept waits a moment for descriptors to come free.
        FFailing = true;
        FEvents.Failed();
        if (FFailureLog.Due())
          logMessage(fmt::format("{}: accepting a connection failed: {}; retrying in {} ms{}", FService,
                                 error.message(), kAcceptRetryPause.count(), FFailureLog.HeldBack()),
                     {}, TLogLevel::Error);
        FRetryTimer.expires_after(kAcceptRetryPause);
        FRetryTimer.async_wait([this](const boost::system::error_code& waitError) {
          // Cancelling does not recall a wait that has already expired, so the acceptor is checked
          // as well.
          if (!waitError && FAcceptor.is_open()) Accept();
        });
      }));
}

}  // namespace picserver
