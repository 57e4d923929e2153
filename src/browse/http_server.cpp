#include "browse/http_server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "browse/get_image.h"
#include "browse/http_session.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/thread_annotations.h"
#include "common/thumbnail_files.h"
#include "platform/descriptor_limit.h"
#include "platform/socket_io.h"

namespace picserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Half the descriptors for this port leaves the other half to the upload port; each
// connection costs one, a picture sent from its file a second, and a few are kept for
// the catalogue, logs and the listeners.
std::size_t ConnectionCap(const THttpServerOptions& options) {
  if (options.MaxConnections > 0) return options.MaxConnections;
  auto limit = OpenDescriptorLimit();
  if (limit == 0) return 100'000;
  return static_cast<std::size_t>(std::max<std::uint64_t>(16, limit > 128 ? (limit - 64) / 4 : limit / 4));
}

// Accept failures are logged once per burst: out of descriptors, every retry would
// fail the same way.
constexpr std::chrono::seconds kAcceptLogInterval{10};

int ThreadCount(int wanted, int fallback) { return wanted > 0 ? wanted : std::max(1, fallback); }

int Cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// The I/O threads also answer pictures whose place is known (opening the file, reading
// a small one), so they get half the cores: on 15 cores 3 threads held 20 KB pictures
// to about 0.4 of nginx's rate with 256 connections, 6 to about 0.8 and more.
int DefaultIoThreads() { return std::clamp(Cores() / 2, 1, 8); }

// Each worker holds one pooled catalogue connection while it runs a lookup. The host's
// pool keeps 5 ready connections and opens a throw-away one for every borrower beyond
// them, so the workers stay below that number and leave one for the scanner.
constexpr int kDefaultWorkers = 4;

// A timeout ends at most a tick late: a tenth of the shortest, from 10 ms to 1 s.
std::chrono::milliseconds SweepTick(const THttpServerOptions& options) {
  auto shortest = std::min({options.IdleTimeout, options.ReadTimeout, options.WriteTimeout});
  return std::clamp<std::chrono::milliseconds>(shortest / 10, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

}  // namespace

// One run of the server, from Start to Stop. Each I/O thread runs its own io_context,
// so a session's handlers never run concurrently and need no strand.
struct TServerRun {
  TServerRun(const THttpServerOptions& options, TSessionCounters& counters)
      : Context(options, ThreadCount(options.WorkerThreads, kDefaultWorkers), ConnectionCap(options), counters) {
    int ioThreads = ThreadCount(options.IoThreads, DefaultIoThreads());
    for (int i = 0; i < ioThreads; ++i) {
      IoContexts.push_back(std::make_unique<asio::io_context>(1));
      Guards.emplace_back(asio::make_work_guard(*IoContexts.back()));
      Sweeps.push_back(std::make_unique<TDeadlineSweep>(*IoContexts.back(), SweepTick(options)));
      ThreadConnections.emplace_back(0);
      // An io_context makes its reactor (an epoll and an eventfd) when its first socket
      // or timer appears, and raises when it cannot: made now, an accept at the
      // descriptor limit cannot end the process.
      tcp::socket socket(*IoContexts.back());
      asio::steady_timer timer(*IoContexts.back());
    }
    Plain.Acceptor.emplace(*IoContexts.front());
    Plain.RetryTimer.emplace(*IoContexts.front());
    if (options.TlsPort) {
      Secure.emplace(TListener{});
      Secure->Acceptor.emplace(*IoContexts.front());
      Secure->RetryTimer.emplace(*IoContexts.front());
      Secure->Tls = true;
    }
  }

  // One port's acceptor, on the first I/O thread.
  struct TListener {
    std::optional<tcp::acceptor> Acceptor;
    std::optional<asio::steady_timer> RetryTimer;
    bool Tls = false;
  };

  // On every address (empty listen), or on the one address listen names.
  void Listen(tcp::acceptor& acceptor, const std::string& listen, std::uint16_t port);
  void Accept(TListener& listener);
  std::shared_ptr<asio::ssl::context> TlsContext() {
    TMutexLock lock(TlsLock);
    return Tls;
  }
  // The I/O thread for the next connection (THttpServerOptions::ConnectionsPerThread).
  std::size_t NextThread();
  void RunThreads();
  void StopAndJoin();

  TSessionContext Context;
  // The sessions of each I/O thread, read by the acceptor's thread to place the next
  // connection; before the io_contexts, which may destroy sessions as they end.
  std::deque<std::atomic<int>> ThreadConnections;
  std::vector<std::unique_ptr<asio::io_context>> IoContexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> Guards;
  std::vector<std::unique_ptr<TDeadlineSweep>> Sweeps;  // one per io_context, on its thread
  TListener Plain;
  std::optional<TListener> Secure;  // HTTPS
  // The context that new TLS connections take; replaced whole by a reload.
  TMutex TlsLock;
  std::shared_ptr<asio::ssl::context> Tls GUARDED_BY(TlsLock);
  std::vector<std::thread> Threads;
  std::size_t NextContext = 0;  // dealing in turn; touched only by the acceptor's thread
  // When a refusal or an accept failure was last logged, and how many went unlogged
  // since; touched only by the acceptor's thread.
  std::optional<std::chrono::steady_clock::time_point> LastRefusalLog, LastAcceptErrorLog;
  std::uint64_t UnloggedRefusals = 0, UnloggedAcceptErrors = 0;
};

namespace {

// Whether to log now, at most once per interval; counts what it holds back.
bool LogDue(std::optional<std::chrono::steady_clock::time_point>& last, std::uint64_t& held) {
  auto now = std::chrono::steady_clock::now();
  if (last && now - *last < kAcceptLogInterval) {
    ++held;
    return false;
  }
  last = now;
  return true;
}

std::string HeldBack(std::uint64_t& held) {
  if (held == 0) return {};
  std::string text = " (" + std::to_string(held) + " more since the last report)";
  held = 0;
  return text;
}

}  // namespace

void TServerRun::Listen(tcp::acceptor& acceptor, const std::string& listen, std::uint16_t port) {
  auto fail = [&](const boost::system::error_code& error) {
    return THttpServerError("browsing service cannot listen on " + (listen.empty() ? "port " : listen + " port ") +
                            std::to_string(port) + ": " + error.message());
  };
  // Dual-stack IPv6 listens on every IPv4 address too; a machine without IPv6 falls
  // back to IPv4 alone.
  boost::system::error_code error;
  std::vector<asio::ip::address> addresses{asio::ip::address_v6::any(), asio::ip::address_v4::any()};
  if (!listen.empty()) {
    addresses = {asio::ip::make_address(listen, error)};
    if (error) throw fail(error);
  }
  for (const auto& address : addresses) {
    tcp::endpoint endpoint(address, port);
    error = {};
    acceptor.open(endpoint.protocol(), error);
    if (error) continue;
    if (address.is_v6() && address.to_v6().is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), error);
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    acceptor.bind(endpoint, error);
    if (!error) break;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    bool noIpv6 =
        error == asio::error::address_family_not_supported || error == boost::system::errc::address_not_available;
    if (!address.is_v6() || !noIpv6 || !listen.empty()) throw fail(error);
  }
  if (error) throw fail(error);
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw fail(error);
}

std::size_t TServerRun::NextThread() {
  const int fill = Context.Options.ConnectionsPerThread;
  if (fill <= 0) {
    const std::size_t index = NextContext;
    NextContext = (NextContext + 1) % IoContexts.size();
    return index;
  }
  int open = 0;
  for (const auto& held : ThreadConnections) open += held.load(std::memory_order_relaxed);
  // With 64 connections on 15 cores, 16 to each of 4 threads served 20 KB pictures a
  // fifth faster than 9 to each of 7 (nginx's workers, each accepting when it wakes,
  // end up about as uneven). Half the threads from the first connection, though: a few
  // clients that each ask without pause would otherwise hold one thread to one core.
  const std::size_t threads = ThreadConnections.size();
  const std::size_t taking = std::clamp<std::size_t>((open + fill) / fill, (threads + 1) / 2, threads);
  std::size_t fewest = 0;
  int fewestOpen = ThreadConnections[0].load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < taking; ++i) {
    const int held = ThreadConnections[i].load(std::memory_order_relaxed);
    if (held < fewestOpen) {
      fewest = i;
      fewestOpen = held;
    }
  }
  return fewest;
}

void TServerRun::Accept(TListener& listener) {
  const std::size_t index = NextThread();
  listener.Acceptor->async_accept(*IoContexts[index], [this, index, &listener](boost::system::error_code error,
                                                                               tcp::socket socket) {
    if (error == asio::error::operation_aborted || !listener.Acceptor->is_open()) return;
    if (!error) {
      // Not make_shared: the sweep's weak pointer to a session that has ended would keep
      // the whole session's memory (read buffers and all) until its next tick.
      std::shared_ptr<THttpSession> session(new THttpSession(
          std::move(socket), Context, *Sweeps[index], ThreadConnections[index], listener.Tls ? TlsContext() : nullptr));
      switch (Context.Register(session)) {
        case TSessionContext::TAdmission::Admitted:
          // The session starts on its own thread: its socket belongs to that io_context.
          asio::post(session->Executor(), [session] { session->Start(); });
          break;
        case TSessionContext::TAdmission::Full:
          Context.Counters.RefusedConnections.fetch_add(1, std::memory_order_relaxed);
          if (LogDue(LastRefusalLog, UnloggedRefusals))
            logMessage("browse: " + std::to_string(Context.MaxConnections) +
                       " connections open (MaxConnections); refusing new ones with 503" + HeldBack(UnloggedRefusals));
          session->Refuse();
          break;
        case TSessionContext::TAdmission::Stopping:
          break;
      }
      return Accept(listener);
    }
    // Failures such as too many open files must not end the listener, nor spin on it:
    // the next accept waits a moment for descriptors to come free.
    Context.Counters.AcceptErrors.fetch_add(1, std::memory_order_relaxed);
    if (LogDue(LastAcceptErrorLog, UnloggedAcceptErrors))
      logMessage("browse: accepting a connection failed: " + error.message() + "; retrying in 50 ms" +
                 HeldBack(UnloggedAcceptErrors));
    listener.RetryTimer->expires_after(std::chrono::milliseconds(50));
    listener.RetryTimer->async_wait([this, &listener](boost::system::error_code waitError) {
      if (!waitError && listener.Acceptor->is_open()) Accept(listener);
    });
  });
}

void TServerRun::RunThreads() {
  for (auto& context : IoContexts)
    Threads.emplace_back([&io = *context] {
      // Bodies go out by sendfile here, which would end the process with SIGPIPE when a
      // client resets the connection before the last byte.
      BlockBrokenPipeSignal();
      io.run();
    });
}

void TServerRun::StopAndJoin() {
  {
    std::promise<void> closed;
    asio::post(*IoContexts.front(), [this, &closed] {
      boost::system::error_code ignored;
      for (TListener* listener : {&Plain, Secure ? &*Secure : nullptr}) {
        if (!listener) continue;
        listener->Acceptor->close(ignored);
        listener->RetryTimer->cancel();
      }
      closed.set_value();
    });
    closed.get_future().wait();
  }
  Context.StopAndDrain();
  for (std::size_t i = 0; i < IoContexts.size(); ++i)
    asio::post(*IoContexts[i], [&sweep = *Sweeps[i]] { sweep.Stop(); });
  Guards.clear();
  for (auto& thread : Threads) thread.join();
  Threads.clear();
}

struct THttpServer::Impl {
  THttpServerOptions Options;
  TSessionCounters Counters;
  std::unique_ptr<TServerRun> Run;
  std::atomic<bool> Active{false};
  std::atomic<std::uint16_t> Port{0};
  std::atomic<std::uint16_t> TlsPort{0};
};

THttpServer::THttpServer(THttpServerOptions options) : FImpl(std::make_unique<Impl>()) { FImpl->Options = options; }

THttpServer::~THttpServer() { Stop(); }

void THttpServer::Start(std::uint16_t port) {
  if (FImpl->Run) throw THttpServerError("browsing service already listens on port " + std::to_string(FImpl->Port));
  auto run = std::make_unique<TServerRun>(FImpl->Options, FImpl->Counters);
  if (run->Secure) {
    try {
      auto tls = MakeServerTlsContext(FImpl->Options.TlsFiles);
      TMutexLock lock(run->TlsLock);
      run->Tls = std::move(tls);
    } catch (const std::runtime_error& e) {
      throw THttpServerError(std::string("browsing service cannot start HTTPS: ") + e.what());
    }
    run->Listen(*run->Secure->Acceptor, FImpl->Options.ListenAddress, *FImpl->Options.TlsPort);
  }
  run->Listen(*run->Plain.Acceptor, FImpl->Options.ListenAddress, port);
  FImpl->Port = run->Plain.Acceptor->local_endpoint().port();
  FImpl->TlsPort = run->Secure ? run->Secure->Acceptor->local_endpoint().port() : 0;
  run->Accept(run->Plain);
  if (run->Secure) run->Accept(*run->Secure);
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

std::uint16_t THttpServer::TlsPort() const { return FImpl->Active ? FImpl->TlsPort.load() : 0; }

void THttpServer::ReloadTls(const TTlsFiles& files) {
  std::shared_ptr<asio::ssl::context> context;
  if (FImpl->Run && FImpl->Run->Secure) context = MakeServerTlsContext(files);
  FImpl->Options.TlsFiles = files;
  if (!context) return;
  TMutexLock lock(FImpl->Run->TlsLock);
  FImpl->Run->Tls = std::move(context);
}

std::vector<int> THttpServer::IoThreadConnections() const {
  std::vector<int> open;
  if (FImpl->Run)
    for (const auto& held : FImpl->Run->ThreadConnections) open.push_back(held.load(std::memory_order_relaxed));
  return open;
}

THttpServerCounters THttpServer::Counters() const {
  return {FImpl->Counters.RefusedConnections.load(std::memory_order_relaxed),
          FImpl->Counters.AcceptErrors.load(std::memory_order_relaxed),
          FImpl->Counters.WriteTimeouts.load(std::memory_order_relaxed)};
}

void ForgetStoredContent(const std::string& aDigest, const std::filesystem::path& thumbnailDir) {
  const std::string digest = UpperAscii(aDigest);
  GetImage::ForgetKnownPlace(digest);
  if (!thumbnailDir.empty()) RemoveThumbnails(thumbnailDir, digest);
}

}  // namespace picserver
