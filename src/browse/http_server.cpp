#include "browse/http_server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "browse/get_image.h"
#include "browse/http_session.h"
#include "common/log_throttle.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/thread_annotations.h"
#include "common/thumbnail_files.h"
#include "net/connection_budget.h"
#include "net/io_threads.h"
#include "net/listener.h"
#include "platform/descriptor_limit.h"
#include "platform/socket_io.h"

namespace picserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::size_t ConnectionCap(const THttpServerOptions& options) {
  return options.MaxConnections > 0 ? options.MaxConnections : DerivedConnectionCap(OpenDescriptorLimit());
}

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
      : Context(options, ThreadCount(options.WorkerThreads, kDefaultWorkers), ConnectionCap(options), counters),
        ThreadConnections(static_cast<std::size_t>(ThreadCount(options.IoThreads, DefaultIoThreads()))),
        Threads(ThreadCount(options.IoThreads, DefaultIoThreads())),
        Plain(Threads.Context(0).get_executor(), Threads, "browse", Events(false)) {
    for (std::size_t i = 0; i < Threads.Size(); ++i)
      Sweeps.push_back(std::make_unique<TDeadlineSweep>(Threads.Context(i), SweepTick(options)));
    if (options.TlsPort) Secure.emplace(Threads.Context(0).get_executor(), Threads, "browse", Events(true));
  }

  // What a port's listener does with what it accepts, on the first I/O thread.
  TListener::TEvents Events(bool tls) {
    return {.Place = [this] { return NextThread(); },
            .Accepted = [this, tls](tcp::socket socket, std::size_t index) { Accepted(std::move(socket), index, tls); },
            .Failed = [this] { Context.Counters.AcceptErrors.fetch_add(1, std::memory_order_relaxed); }};
  }
  std::shared_ptr<asio::ssl::context> TlsContext() {
    TMutexLock lock(TlsLock);
    return Tls;
  }
  // The I/O thread for the next connection (THttpServerOptions::ConnectionsPerThread).
  std::size_t NextThread();
  void Accepted(tcp::socket socket, std::size_t index, bool tls);
  void StopAndJoin();

  TSessionContext Context;
  // The sessions of each I/O thread, read by the acceptor's thread to place the next
  // connection; before the io_contexts, which may destroy sessions as they end.
  std::deque<std::atomic<int>> ThreadConnections;
  TIoThreads Threads;
  std::vector<std::unique_ptr<TDeadlineSweep>> Sweeps;  // one per io_context, on its thread
  TListener Plain;
  std::optional<TListener> Secure;  // HTTPS
  // The context that new TLS connections take; replaced whole by a reload.
  TMutex TlsLock;
  std::shared_ptr<asio::ssl::context> Tls GUARDED_BY(TlsLock);
  std::size_t NextContext = 0;  // dealing in turn; touched only by the acceptor's thread
  TLogThrottle RefusalLog{kAcceptLogInterval};
};

std::size_t TServerRun::NextThread() {
  const int fill = Context.Options.ConnectionsPerThread;
  if (fill <= 0) {
    const std::size_t index = NextContext;
    NextContext = (NextContext + 1) % Threads.Size();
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

void TServerRun::Accepted(tcp::socket socket, std::size_t index, bool tls) {
  // Not make_shared: the sweep's weak pointer to a session that has ended would keep the
  // whole session's memory (read buffers and all) until its next tick.
  std::shared_ptr<THttpSession> session(new THttpSession(std::move(socket), Context, *Sweeps[index],
                                                         ThreadConnections[index], tls ? TlsContext() : nullptr));
  switch (Context.Register(session)) {
    case TSessionContext::TAdmission::Admitted:
      // The session starts on its own thread: its socket belongs to that io_context.
      asio::post(session->Executor(), [session] { session->Start(); });
      break;
    case TSessionContext::TAdmission::Full:
      Context.Counters.RefusedConnections.fetch_add(1, std::memory_order_relaxed);
      if (RefusalLog.Due())
        logMessage("browse: " + std::to_string(Context.MaxConnections) +
                   " connections open (MaxConnections); refusing new ones with 503" + RefusalLog.HeldBack());
      session->Refuse();
      break;
    case TSessionContext::TAdmission::Stopping:
      break;
  }
}

void TServerRun::StopAndJoin() {
  {
    std::promise<void> closed;
    asio::post(Threads.Context(0), [this, &closed] {
      Plain.Close();
      if (Secure) Secure->Close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  Context.StopAndDrain();
  for (std::size_t i = 0; i < Threads.Size(); ++i)
    asio::post(Threads.Context(i), [&sweep = *Sweeps[i]] { sweep.Stop(); });
  Threads.Join();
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
  const auto listenAt = [listen = FImpl->Options.ListenAddress](TListener& listener, std::uint16_t at) {
    if (const std::error_code error = listener.Listen(listen, at))
      throw THttpServerError("browsing service cannot listen on " + (listen.empty() ? "port " : listen + " port ") +
                             std::to_string(at) + ": " + error.message());
  };
  if (run->Secure) {
    try {
      auto tls = MakeServerTlsContext(FImpl->Options.TlsFiles);
      TMutexLock lock(run->TlsLock);
      run->Tls = std::move(tls);
    } catch (const std::runtime_error& e) {
      throw THttpServerError(std::string("browsing service cannot start HTTPS: ") + e.what());
    }
    listenAt(*run->Secure, *FImpl->Options.TlsPort);
  }
  listenAt(run->Plain, port);
  FImpl->Port = run->Plain.Port();
  FImpl->TlsPort = run->Secure ? run->Secure->Port() : 0;
  run->Plain.Start();
  if (run->Secure) run->Secure->Start();
  // Bodies go out by sendfile here, which would end the process with SIGPIPE when a
  // client resets the connection before the last byte.
  run->Threads.Start(BlockBrokenPipeSignal);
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
