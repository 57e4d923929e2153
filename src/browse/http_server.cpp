#include "browse/http_server.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "browse/http_session.h"

namespace picserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

int ThreadCount(int wanted, int fallback) { return wanted > 0 ? wanted : std::max(1, fallback); }

int Cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// A few I/O threads keep up with many connections, since they only parse and write.
int DefaultIoThreads() { return std::clamp(Cores() / 4, 1, 4); }

// Each worker holds one pooled catalogue connection while it runs a lookup. The host's
// pool keeps 5 ready connections and opens a throw-away one for every borrower beyond
// them, so the workers stay below that number and leave one for the scanner.
constexpr int kDefaultWorkers = 4;

}  // namespace

// One run of the server, from Start to Stop. Each I/O thread runs its own io_context,
// so a session's handlers never run concurrently and need no strand.
struct TServerRun {
  explicit TServerRun(const THttpServerOptions& options)
      : Context(options, ThreadCount(options.WorkerThreads, kDefaultWorkers)) {
    int ioThreads = ThreadCount(options.IoThreads, DefaultIoThreads());
    for (int i = 0; i < ioThreads; ++i) {
      IoContexts.push_back(std::make_unique<asio::io_context>(1));
      Guards.emplace_back(asio::make_work_guard(*IoContexts.back()));
    }
    Acceptor.emplace(*IoContexts.front());
    RetryTimer.emplace(*IoContexts.front());
  }

  void Listen(std::uint16_t port);
  void Accept();
  void RunThreads();
  void StopAndJoin();

  TSessionContext Context;
  std::vector<std::unique_ptr<asio::io_context>> IoContexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> Guards;
  std::optional<tcp::acceptor> Acceptor;
  std::optional<asio::steady_timer> RetryTimer;  // on the acceptor's thread
  std::vector<std::thread> Threads;
  std::size_t NextContext = 0;  // touched only by the acceptor's thread
};

void TServerRun::Listen(std::uint16_t port) {
  auto fail = [port](const boost::system::error_code& error) {
    return THttpServerError("browsing service cannot listen on port " + std::to_string(port) + ": " + error.message());
  };
  // Dual-stack IPv6 listens on every IPv4 address too; a machine without IPv6 falls
  // back to IPv4 alone.
  boost::system::error_code error;
  for (auto address : {asio::ip::address(asio::ip::address_v6::any()), asio::ip::address(asio::ip::address_v4::any())}) {
    tcp::endpoint endpoint(address, port);
    error = {};
    Acceptor->open(endpoint.protocol(), error);
    if (error) continue;
    if (address.is_v6()) Acceptor->set_option(asio::ip::v6_only(false), error);
    Acceptor->set_option(asio::socket_base::reuse_address(true), error);
    Acceptor->bind(endpoint, error);
    if (!error) break;
    boost::system::error_code ignored;
    Acceptor->close(ignored);
    bool noIpv6 = error == asio::error::address_family_not_supported || error == boost::system::errc::address_not_available;
    if (!address.is_v6() || !noIpv6) throw fail(error);
  }
  if (error) throw fail(error);
  Acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) throw fail(error);
}

void TServerRun::Accept() {
  auto& target = *IoContexts[NextContext];
  NextContext = (NextContext + 1) % IoContexts.size();
  Acceptor->async_accept(target, [this](boost::system::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !Acceptor->is_open()) return;
    if (!error) {
      auto session = std::make_shared<THttpSession>(std::move(socket), Context);
      if (Context.Register(session)) {
        // The session starts on its own thread: its socket belongs to that io_context.
        asio::post(session->Executor(), [session] { session->Start(); });
      }
      return Accept();
    }
    // Failures such as too many open files must not end the listener, nor spin on it:
    // the next accept waits a moment for descriptors to come free.
    RetryTimer->expires_after(std::chrono::milliseconds(50));
    RetryTimer->async_wait([this](boost::system::error_code waitError) {
      if (!waitError && Acceptor->is_open()) Accept();
    });
  });
}

void TServerRun::RunThreads() {
  for (auto& context : IoContexts) Threads.emplace_back([&io = *context] { io.run(); });
}

void TServerRun::StopAndJoin() {
  {
    std::promise<void> closed;
    asio::post(*IoContexts.front(), [this, &closed] {
      boost::system::error_code ignored;
      Acceptor->close(ignored);
      RetryTimer->cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  Context.StopAndDrain();
  Guards.clear();
  for (auto& thread : Threads) thread.join();
  Threads.clear();
}

struct THttpServer::Impl {
  THttpServerOptions Options;
  std::unique_ptr<TServerRun> Run;
  std::atomic<bool> Active{false};
  std::atomic<std::uint16_t> Port{0};
};

THttpServer::THttpServer(THttpServerOptions options) : FImpl(std::make_unique<Impl>()) {
  FImpl->Options = options;
}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::Start(std::uint16_t port) {
  if (FImpl->Run) throw THttpServerError("browsing service already listens on port " + std::to_string(FImpl->Port));
  auto run = std::make_unique<TServerRun>(FImpl->Options);
  run->Listen(port);
  FImpl->Port = run->Acceptor->local_endpoint().port();
  run->Accept();
  run->RunThreads();
  FImpl->Run = std::move(run);
  FImpl->Active = true;
}

bool THttpServer::Active() const { return FImpl->Active; }

void THttpServer::Stop() {
  if (!FImpl->Run) return;
  FImpl->Active = false;
  FImpl->Run->StopAndJoin();
  FImpl->Run.reset();
}

std::uint16_t THttpServer::Port() const { return FImpl->Port; }

}  // namespace picserver
