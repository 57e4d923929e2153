// The upload server on Boost.Asio: its two listeners, the connections' pool and
// registry, the sweep of their time limits, start and stop. A connection itself, with
// its reader hand-over and its TLS, is upload_connection.h's; listening, accepting and
// the I/O threads are net/'s, shared with the browsing port.
//
// Notes on the design:
// 1. kWorkerCount I/O threads each run an io_context of their own (net/io_threads.h),
//    and every connection lives on one of them, handed out in turn. Requests run on the
//    logic pool (upload_connection.cpp, note 1).
// 2. Connections see only TConnectionServices (FServices): the options, hooks, pools and
//    counters. Nothing of the listeners, the registry or the threads.
// 3. Connections are pooled objects handed out as shared_ptr; the deleter runs when the
//    last handler lets go and returns the object to the pool. SafeStop waits for the
//    registry of live connections to empty, so no handler outlives the io_context.
// 4. The accept strand (on the first I/O thread) runs both accept loops, the admission
//    checks and the sweep.

#include "upload/upload_server.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/thread_annotations.h"
#include "net/connection_budget.h"
#include "net/io_threads.h"
#include "net/listener.h"
#include "net/live_registry.h"
#include "platform/descriptor_limit.h"
#include "platform/socket_io.h"
#include "upload/logic_pool.h"
#include "upload/upload_connection.h"

namespace picserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kPooledConnectionsMax = 4096;

// The sweep's period: a quarter of the shortest time limit, within 10 ms .. 1 s.
std::chrono::milliseconds SweepPeriod(const TUploadServerOptions& aOptions) {
  std::chrono::milliseconds shortest{1000 * 4};
  for (const auto limit : {aOptions.SendTimeout, aOptions.FrameTimeout, aOptions.IdleTimeout})
    if (limit.count() > 0) shortest = std::min(shortest, limit);
  return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace

struct TCoderTcpServer::Impl {
  explicit Impl(TUploadServerConfig aConfig);
  ~Impl();

  // What connections use; before the pool of connections, which it outlives.
  TConnectionServices FServices;

  // Controlling thread only, under FControlLock.
  TMutex FControlLock;
  const std::filesystem::path FInternalLogDirectory;
  const std::optional<int> FTlsPortWanted;
  TTlsFiles FTlsFiles GUARDED_BY(FControlLock);  // replaced by ReloadTls
  std::unique_ptr<TIoThreads> FThreads;
  std::optional<asio::strand<asio::io_context::executor_type>> FAcceptStrand;
  std::unique_ptr<TListener> FListener;
  std::unique_ptr<TListener> FTlsListener;
  std::unique_ptr<asio::steady_timer> FSweepTimer;  // accept strand while active
  std::unique_ptr<TLogicPool> FLogic;
  int FLogicWorkerCount = 0;

  // Accept strand while active.
  std::size_t FNextIo = 0;
  bool FSweeping = false;
  TLogThrottle FRefusalLog{kAcceptLogInterval};

  std::atomic<bool> FActive{false};
  std::atomic<int> FPort{0};
  std::atomic<int> FTlsPort{0};
  std::atomic<int> FMaxConnections{0};  // in force while active

  // Both listeners' connections, TLS handshakes under way included.
  TLiveRegistry<TConnection> FLive;

  TMutex FConnectionPoolLock;
  std::vector<std::unique_ptr<TConnection>> FConnectionPool GUARDED_BY(FConnectionPoolLock);

  // The context new TLS connections take; replaced whole by ReloadTls.
  TMutex FTlsContextLock;
  std::shared_ptr<asio::ssl::context> FTlsContext GUARDED_BY(FTlsContextLock);

  void StopLocked() REQUIRES(FControlLock);
  // Accept strand: counts and logs a connection refused at the cap.
  void Refuse();
  // Accept strand: whether a new socket's peer may go on (UploadAllow, counted and logged
  // when not); oProxied: it is a trusted proxy, whose client is checked once named.
  bool PeerAllowed(const tcp::socket& aSocket, bool& oProxied);
  // Either listener's connection; aTls: the TLS listener's.
  void OnAccept(tcp::socket pvSocket, std::size_t aThread, bool aTls);
  // Accept strand: closes the connections whose time limits have passed.
  void PostSweep();
  std::shared_ptr<TConnection> AcquireConnection();
  // Counts an opened connection among the live ones, unless the server is stopping (then
  // nobody would close it): true when it may start.
  bool AdmitLive(const std::shared_ptr<TConnection>& pConnection);
  void ReturnConnection(TConnection* pvConnection);
};

TCoderTcpServer::Impl::Impl(TUploadServerConfig aConfig)
    : FInternalLogDirectory(std::move(aConfig.InternalLogDirectory)),
      FTlsPortWanted(aConfig.Tls.Port),
      FTlsFiles(std::move(aConfig.Tls.Files)) {
  FServices.FFileOptions = std::move(aConfig.FileCommands);
  FServices.FOptions = std::move(aConfig.Limits);
  FServices.FAccess = std::move(aConfig.Access);
  FServices.FHooks = std::move(aConfig.Hooks);
}

TCoderTcpServer::Impl::~Impl() = default;

void TCoderTcpServer::Impl::Refuse() {
  ++FServices.FMonitor.FConnectionRefusedCounter;
  if (FRefusalLog.Due())
    logMessage(fmt::format("upload service: {} connections, the most allowed (MaxConnections); "
                           "new connections are closed at once{}",
                           FMaxConnections.load(), FRefusalLog.HeldBack()),
               {}, TLogLevel::Warning);
}

bool TCoderTcpServer::Impl::PeerAllowed(const tcp::socket& aSocket, bool& oProxied) {
  error_code peerError;
  const auto peer = aSocket.remote_endpoint(peerError);
  const std::string address = peerError ? std::string() : PlainAddress(peer.address().to_string());
  oProxied = !address.empty() && FServices.FAccess.ProxyFrom.Contains(address);
  // A trusted proxy's client is checked once the proxy has named it.
  return oProxied || !FServices.FAccess.Allow || FServices.IsAllowedClient(address, peerError.message());
}

void TCoderTcpServer::Impl::OnAccept(tcp::socket pvSocket, std::size_t aThread, bool aTls) {
  ++FServices.FMonitor.FResponseWSAAcceptExCounter;
  ++FServices.FMonitor.FHandleCreateCounter;
  error_code ignored;
  // A TLS handshake under way counts as the connection it becomes, or a flood of them
  // would pass the cap.
  if (static_cast<int>(FLive.Count()) >= FMaxConnections) {
    Refuse();
    pvSocket.close(ignored);
    ++FServices.FMonitor.FHandleDestroyCounter;
    return;
  }
  bool proxied = false;
  if (!PeerAllowed(pvSocket, proxied)) {
    pvSocket.close(ignored);
    ++FServices.FMonitor.FHandleDestroyCounter;
    return;
  }
  pvSocket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<asio::ssl::context> tls;
  if (aTls) {
    TMutexLock lock(FTlsContextLock);
    tls = FTlsContext;
  }
  auto connection = AcquireConnection();
  try {
    connection->Open(std::move(pvSocket), FThreads->Context(aThread), *FLogic, std::move(tls));
  } catch (const std::bad_alloc&) {
    logMessage("upload connection closed: no memory for its TLS session", {}, TLogLevel::Warning);
    return;  // the socket goes with the connection, back to the pool
  }
  if (AdmitLive(connection)) proxied ? connection->StartBehindProxy() : connection->Start();
}

bool TCoderTcpServer::Impl::AdmitLive(const std::shared_ptr<TConnection>& pConnection) {
  if (FLive.Admit(pConnection) != TLiveRegistry<TConnection>::TAdmission::Admitted) return false;
  FServices.FMonitor.NoteOnline(static_cast<std::int32_t>(FLive.Count()));
  return true;
}

std::shared_ptr<TConnection> TCoderTcpServer::Impl::AcquireConnection() {
  std::unique_ptr<TConnection> connection;
  {
    TMutexLock lock(FConnectionPoolLock);
    if (!FConnectionPool.empty()) {
      connection = std::move(FConnectionPool.back());
      FConnectionPool.pop_back();
    }
  }
  if (!connection) {
    connection = std::make_unique<TConnection>(FServices);
    ++FServices.FMonitor.FContextCreateCounter;
  }
  ++FServices.FMonitor.FContextOutCounter;
  return std::shared_ptr<TConnection>(connection.release(), [this](TConnection* c) { ReturnConnection(c); });
}

void TCoderTcpServer::Impl::ReturnConnection(TConnection* pvConnection) {
  std::unique_ptr<TConnection> connection(pvConnection);
  connection->Recycle();
  ++FServices.FMonitor.FContextReturnCounter;
  // Out of the registry before the pool can lend the object again, or the next
  // connection's entry (same address) would be erased here. SafeStop may go on as soon
  // as the registry is empty; this thread is an I/O or a logic thread that it joins, or
  // its own, so the server outlives the rest of this.
  FLive.Remove(pvConnection);
  TMutexLock lock(FConnectionPoolLock);
  if (FConnectionPool.size() < kPooledConnectionsMax) FConnectionPool.push_back(std::move(connection));
}

// Accept strand.
void TCoderTcpServer::Impl::PostSweep() {
  FSweepTimer->expires_after(SweepPeriod(FServices.FOptions));
  FSweepTimer->async_wait(asio::bind_executor(*FAcceptStrand, [this](const error_code& ec) {
    if (ec || !FSweeping) return;
    const auto now = NowTicks();
    for (auto& connection : FLive.Live()) connection->CheckTimeLimits(now);
    PostSweep();
  }));
}

void TCoderTcpServer::Impl::StopLocked() {
  if (!FActive) return;
  FServices.FStopping = true;
  auto live = FLive.BeginStop();
  asio::post(*FAcceptStrand, [this] {
    FListener->Close();
    if (FTlsListener) FTlsListener->Close();
    FSweeping = false;
    FSweepTimer->cancel();
  });
  for (auto& connection : live) connection->Stop();
  live.clear();
  FLive.WaitEmpty();
  FThreads->Join();
  FLogic->Join();
  FLogic.reset();
  FSweepTimer.reset();
  FListener.reset();
  FTlsListener.reset();
  FAcceptStrand.reset();
  FThreads.reset();
  FActive = false;
}

TCoderTcpServer::TCoderTcpServer(TUploadServerConfig aConfig) : FImpl(std::make_unique<Impl>(std::move(aConfig))) {}

TCoderTcpServer::~TCoderTcpServer() { SafeStop(); }

void TCoderTcpServer::Start(int port) {
  Impl& s = *FImpl;
  TMutexLock control(s.FControlLock);
  s.StopLocked();
  s.FServices.FMonitor.Clear();
  // Before anything listens: files that cannot be used leave the server inactive.
  std::shared_ptr<asio::ssl::context> tlsContext;
  if (s.FTlsPortWanted) tlsContext = MakeServerTlsContext(s.FTlsFiles);
  s.FServices.FInternalLog.SetDirectory(s.FInternalLogDirectory.empty() ? std::filesystem::current_path() / "log"
                                                                        : s.FInternalLogDirectory);

  auto threads = std::make_unique<TIoThreads>(kWorkerCount);
  auto strand = asio::make_strand(threads->Context(0));
  auto place = [&s] {
    ++s.FServices.FMonitor.FPostWSAAcceptExCounter;
    return s.FNextIo++ % kWorkerCount;
  };
  auto failed = [&s] {
    ++s.FServices.FMonitor.FResponseWSAAcceptExCounter;
    ++s.FServices.FMonitor.FAcceptFailureCounter;
  };
  auto listener = std::make_unique<TListener>(
      strand, *threads, "upload service",
      TListener::TEvents{
          .Place = place,
          .Accepted = [&s](tcp::socket socket, std::size_t thread) { s.OnAccept(std::move(socket), thread, false); },
          .Failed = failed});
  std::unique_ptr<TListener> tlsListener;
  const std::string& address = s.FServices.FAccess.ListenAddress;
  auto listen = [&](TListener& aListener, int aPort) {
    if (const std::error_code ec = aListener.Listen(address, static_cast<std::uint16_t>(aPort)))
      throw std::system_error(ec, address.empty() ? fmt::format("端口{}监听失败", aPort)
                                                  : fmt::format("{} 端口{}监听失败", address, aPort));
  };
  listen(*listener, port);
  if (s.FTlsPortWanted) {
    tlsListener = std::make_unique<TListener>(
        strand, *threads, "upload service (TLS)",
        TListener::TEvents{
            .Place = place,
            .Accepted = [&s](tcp::socket socket, std::size_t thread) { s.OnAccept(std::move(socket), thread, true); },
            .Failed = failed});
    listen(*tlsListener, *s.FTlsPortWanted);
  }

  s.FPort = listener->Port();
  s.FTlsPort = tlsListener ? tlsListener->Port() : 0;
  s.FNextIo = 0;
  s.FThreads = std::move(threads);
  s.FAcceptStrand.emplace(strand);
  s.FListener = std::move(listener);
  s.FTlsListener = std::move(tlsListener);
  {
    TMutexLock lock(s.FTlsContextLock);
    s.FTlsContext = std::move(tlsContext);
  }
  s.FSweepTimer = std::make_unique<asio::steady_timer>(*s.FAcceptStrand);
  const std::uint64_t descriptors = OpenDescriptorLimit();
  const bool derived = s.FServices.FOptions.MaxConnections <= 0;
  s.FMaxConnections =
      derived ? static_cast<int>(DerivedConnectionCap(descriptors)) : s.FServices.FOptions.MaxConnections;
  logMessage(fmt::format("upload service: at most {} connections (descriptor limit {})", s.FMaxConnections.load(),
                         descriptors > 0 ? descriptors : std::uint64_t{1} << 20));
  // Twice the cores: a worker that waits for its connection's next request sleeps, so
  // busy connections can each keep one without starving the cores.
  s.FLogicWorkerCount = static_cast<int>(std::max(16u, 2 * std::thread::hardware_concurrency()));
  s.FLogic = std::make_unique<TLogicPool>(s.FLogicWorkerCount);
  s.FServices.FStopping = false;
  s.FLive.Reopen();
  ++s.FServices.FMonitor.FAcceptExObjectCounter;
  s.FSweeping = true;
  s.FListener->Start();
  if (s.FTlsListener) s.FTlsListener->Start();
  asio::post(*s.FAcceptStrand, [&s] { s.PostSweep(); });
  // TLS sessions write their sockets through OpenSSL, whose writes have no MSG_NOSIGNAL:
  // a client that resets its connection must not end the process (the logic workers
  // block the signal too).
  s.FThreads->Start(BlockBrokenPipeSignal);
  s.FActive = true;
}

void TCoderTcpServer::SafeStop() {
  TMutexLock control(FImpl->FControlLock);
  FImpl->StopLocked();
}

bool TCoderTcpServer::Active() const { return FImpl->FActive; }
int TCoderTcpServer::Port() const { return FImpl->FPort; }
int TCoderTcpServer::LogicWorkerCount() const { return FImpl->FActive ? FImpl->FLogicWorkerCount : 0; }
int TCoderTcpServer::ClientCount() const { return static_cast<int>(FImpl->FLive.Count()); }
TIocpDataMonitor& TCoderTcpServer::DataMonitor() { return FImpl->FServices.FMonitor; }
const TIocpDataMonitor& TCoderTcpServer::DataMonitor() const { return FImpl->FServices.FMonitor; }

std::string TCoderTcpServer::WorkerStateReport() const {
  Impl& s = *FImpl;
  std::size_t pooledConnections = 0;
  {
    TMutexLock lock(s.FConnectionPoolLock);
    pooledConnections = s.FConnectionPool.size();
  }
  return fmt::format(
      "状态:{}\n端口:{}\nIO工作线程:{}\n逻辑工作线程:{}\n在线连接:{}\n待处理请求:{}\n上下文池:{}\n发送请求池:{}",
      s.FActive ? "开启" : "关闭", s.FPort.load(), s.FActive ? kWorkerCount : 0, LogicWorkerCount(), ClientCount(),
      s.FServices.FPendingRequests.load(), pooledConnections, s.FServices.FSendRequests.Pooled());
}

int TCoderTcpServer::MaxConnections() const { return FImpl->FActive ? FImpl->FMaxConnections.load() : 0; }

void TCoderTcpServer::ReloadTls(const TTlsFiles& aFiles) {
  Impl& s = *FImpl;
  TMutexLock control(s.FControlLock);
  if (!s.FActive || !s.FTlsListener) {
    s.FTlsFiles = aFiles;
    return;
  }
  auto context = MakeServerTlsContext(aFiles);
  s.FTlsFiles = aFiles;
  TMutexLock lock(s.FTlsContextLock);
  s.FTlsContext = std::move(context);
}

int TCoderTcpServer::TlsPort() const { return FImpl->FActive ? FImpl->FTlsPort.load() : 0; }

}  // namespace picserver
