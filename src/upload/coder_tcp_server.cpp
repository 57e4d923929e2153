// The upload server on Boost.Asio: the listeners, the connections' pool and registry,
// the sweep of their time limits, start and stop. A connection itself, with its reader
// hand-over, is upload_connection.h's; a TLS connection's relay is tls_relay.h's.
//
// Notes on the design:
// 1. kWorkerCount I/O threads each run an io_context of their own, and every connection
//    lives on one of them (handed out in turn): accepting, reading, framing and writing.
//    With one shared io_context, the thread that waits in epoll would hand each
//    completion to another thread, one more wake-up per receive. Requests run on the
//    logic pool (upload_connection.cpp, note 1).
// 2. Connections see only TConnectionServices (FServices): the options, hooks, pools and
//    counters. Nothing of the listeners, the registry or the threads.
// 3. Connections are pooled objects handed out as shared_ptr; the deleter runs when the
//    last handler lets go and returns the object to the pool. SafeStop waits for the
//    registry of live connections (and relays) to empty, so no handler outlives the
//    io_context.

#include "upload/upload_server.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/thread_annotations.h"
#include "platform/descriptor_limit.h"
#include "platform/socket_io.h"
#include "upload/logic_pool.h"
#include "upload/tls_relay.h"
#include "upload/upload_connection.h"

namespace picserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kPooledConnectionsMax = 4096;
// Accepts that failed are tried again after this pause.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// Descriptors kept back from the connection cap derived from the descriptor limit: the
// files being written and read, the catalogue's connections, the log.
constexpr std::uint64_t kReservedDescriptors = 128;

}  // namespace

struct TCoderTcpServer::Impl {
  // What connections use; before the pools of connections, which it outlives.
  TConnectionServices FServices;

  // Controlling thread only.
  TMutex FControlLock;
  std::filesystem::path FInternalLogDirectory GUARDED_BY(FControlLock);
  TFileCommandOptions FNextFileOptions GUARDED_BY(FControlLock);
  TUploadAccessOptions FNextAccess GUARDED_BY(FControlLock);
  std::vector<std::unique_ptr<asio::io_context>> FIos;  // one per I/O thread
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> FWork;
  std::size_t FNextIo = 0;                // accept strand while active
  asio::io_context* FAcceptIo = nullptr;  // accept strand: the pending accept's socket's
  std::optional<asio::strand<asio::io_context::executor_type>> FAcceptStrand;
  std::unique_ptr<tcp::acceptor> FAcceptor;         // accept strand while active
  std::unique_ptr<asio::steady_timer> FRetryTimer;  // accept strand while active
  std::unique_ptr<asio::steady_timer> FSweepTimer;  // accept strand while active
  bool FAcceptFailing = false;                      // accept strand: a burst of failures is logged once
  bool FRefusing = false;                           // accept strand: a burst of refusals is logged once
  TUploadServerOptions FNextOptions GUARDED_BY(FControlLock);
  TUploadServerHooks FNextHooks GUARDED_BY(FControlLock);
  std::atomic<int> FMaxConnections{0};  // in force while active
  std::unique_ptr<TLogicPool> FLogic;
  std::vector<std::thread> FIoThreads;
  int FLogicWorkerCount = 0;

  std::atomic<bool> FActive{false};
  std::atomic<int> FPort{0};
  std::atomic<int> FOnline{0};

  // Live connections and relays. FServices.FStopping is written under FLiveLock too, so
  // that the registry and the flag change together.
  TMutex FLiveLock;
  TCondition FLiveChanged;
  std::unordered_map<TConnection*, std::weak_ptr<TConnection>> FLive GUARDED_BY(FLiveLock);
  // TLS connections not yet handed to a TConnection, and those relaying.
  std::unordered_map<TTlsRelay*, std::weak_ptr<TTlsRelay>> FRelays GUARDED_BY(FLiveLock);

  mutable TMutex FConnectionPoolLock;
  std::vector<std::unique_ptr<TConnection>> FConnectionPool GUARDED_BY(FConnectionPoolLock);

  // The TLS listener (see TTlsRelay). FTlsAcceptor: like FAcceptor.
  TUploadTlsOptions FNextTls GUARDED_BY(FControlLock);
  TUploadTlsOptions FTls;
  std::unique_ptr<tcp::acceptor> FTlsAcceptor;
  asio::io_context* FTlsAcceptIo = nullptr;  // accept strand
  std::atomic<int> FTlsPort{0};
  // The context new TLS connections take; replaced whole by ReloadTls.
  TMutex FTlsContextLock;
  std::shared_ptr<asio::ssl::context> FTlsContext GUARDED_BY(FTlsContextLock);
  // What relays hand their clear end to (AdoptRelayed).
  const TAdoptRelayed FAdoptRelayed = [this](int aHandle, const tcp::endpoint& aPeer, const std::string& aIdentity,
                                             asio::io_context& aIo) {
    return AdoptRelayed(aHandle, aPeer, aIdentity, aIo);
  };
  void PostTlsAccept();
  void OnTlsAccept(const error_code& ec, tcp::socket socket);
  // See TAdoptRelayed.
  bool AdoptRelayed(int aHandle, const tcp::endpoint& aPeer, const std::string& aIdentity, asio::io_context& aIo);
  // Out of the registry, then gone.
  void ReturnRelay(TTlsRelay* pvRelay);

  ~Impl();

  void StopLocked() REQUIRES(FControlLock);
  void PostAccept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  // Accept strand: closes the connections whose time limits have passed.
  void PostSweep();
  void Sweep();
  std::shared_ptr<TConnection> AcquireConnection();
  // Counts an opened connection among the live ones, unless the server is stopping (then
  // nobody would close it): true when it may start.
  bool AdmitLive(const std::shared_ptr<TConnection>& pConnection);
  void ReturnConnection(TConnection* pvConnection);
};

// Accept strand.
void TCoderTcpServer::Impl::PostTlsAccept() {
  FTlsAcceptIo = FIos[FNextIo++ % FIos.size()].get();
  FTlsAcceptor->async_accept(*FTlsAcceptIo,
                             asio::bind_executor(*FAcceptStrand, [this](const error_code& ec, tcp::socket s) {
                               OnTlsAccept(ec, std::move(s));
                             }));
}

void TCoderTcpServer::Impl::OnTlsAccept(const error_code& ec, tcp::socket pvSocket) {
  if (ec == asio::error::operation_aborted || !FTlsAcceptor->is_open()) return;
  if (ec) {
    auto retry = std::make_shared<asio::steady_timer>(*FAcceptStrand);
    retry->expires_after(kAcceptRetryPause);
    retry->async_wait(asio::bind_executor(*FAcceptStrand, [this, retry](const error_code& timerError) {
      if (!timerError && FTlsAcceptor && FTlsAcceptor->is_open()) PostTlsAccept();
    }));
    return;
  }
  error_code ignored;
  error_code peerError;
  const auto peer = pvSocket.remote_endpoint(peerError);
  const std::string address = peerError ? std::string() : PlainAddress(peer.address().to_string());
  const bool proxied = !address.empty() && FServices.FAccess.ProxyFrom.Contains(address);
  // Handshakes under way count against the cap, or a flood of them would pass it.
  if (FOnline + FServices.FHandshaking >= FMaxConnections ||
      (!proxied && FServices.FAccess.Allow && !FServices.IsAllowedClient(address, peerError.message()))) {
    if (FOnline + FServices.FHandshaking >= FMaxConnections) ++FServices.FMonitor.FConnectionRefusedCounter;
    pvSocket.close(ignored);
    PostTlsAccept();
    return;
  }
  pvSocket.set_option(tcp::no_delay(true), ignored);
  if (FServices.FOptions.KeepAlive)
    SetSocketKeepAlive(pvSocket.native_handle(), kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
  std::shared_ptr<asio::ssl::context> context;
  {
    TMutexLock lock(FTlsContextLock);
    context = FTlsContext;
  }
  std::shared_ptr<TTlsRelay> relay(
      new TTlsRelay(FServices, FAdoptRelayed, std::move(pvSocket), std::move(context), *FTlsAcceptIo),
      [this](TTlsRelay* pvRelay) { ReturnRelay(pvRelay); });
  bool accepted = false;
  {
    TMutexLock lock(FLiveLock);
    if (!FServices.FStopping) {
      FRelays.emplace(relay.get(), relay);
      accepted = true;
    }
  }
  if (accepted) relay->Start(proxied);
  relay.reset();
  PostTlsAccept();
}

// A relay's strand.
bool TCoderTcpServer::Impl::AdoptRelayed(int aHandle, const tcp::endpoint& aPeer, const std::string& aIdentity,
                                         asio::io_context& aIo) {
  tcp::socket socket(aIo);
  error_code ec;
  // A local socket behind a TCP socket object: the connection makes only the calls both
  // kinds take (receive, send, shutdown, receive timeout); TCP's own options fail harmlessly.
  socket.assign(tcp::v6(), aHandle, ec);
  if (ec) {
    CloseSocket(aHandle);
    return false;
  }
  ++FServices.FMonitor.FHandleCreateCounter;
  auto connection = AcquireConnection();
  connection->Open(std::move(socket), aIo, *FLogic);
  connection->SetRelayed(aPeer, aIdentity);
  const bool accepted = AdmitLive(connection);
  if (accepted) connection->Start();
  return accepted;
}

TCoderTcpServer::Impl::~Impl() = default;

void TCoderTcpServer::Impl::ReturnRelay(TTlsRelay* pvRelay) {
  // Out of the registry before the object goes, or a relay made meanwhile at the same
  // address would lose its entry here.
  {
    TMutexLock lock(FLiveLock);
    FRelays.erase(pvRelay);
  }
  delete pvRelay;
  // As in ReturnConnection: SafeStop goes on once the registry is empty, and joins this
  // thread, so the server outlives the rest of this.
  TMutexLock lock(FLiveLock);
  FLiveChanged.NotifyAll();
}

bool TCoderTcpServer::Impl::AdmitLive(const std::shared_ptr<TConnection>& pConnection) {
  TMutexLock lock(FLiveLock);
  if (FServices.FStopping) return false;
  FLive.emplace(pConnection.get(), pConnection);
  FServices.FMonitor.NoteOnline(++FOnline);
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
  // connection's entry (same address) would be erased here.
  {
    TMutexLock lock(FLiveLock);
    if (FLive.erase(pvConnection) > 0) --FOnline;
  }
  {
    TMutexLock lock(FConnectionPoolLock);
    if (FConnectionPool.size() < kPooledConnectionsMax) FConnectionPool.push_back(std::move(connection));
  }
  connection.reset();
  // SafeStop may go on as soon as the registry is empty; this thread is an I/O or a
  // logic thread that it joins, or its own, so the server outlives the rest of this.
  TMutexLock lock(FLiveLock);
  FLiveChanged.NotifyAll();
}

// Accept strand.
void TCoderTcpServer::Impl::PostAccept() {
  ++FServices.FMonitor.FPostWSAAcceptExCounter;
  FAcceptIo = FIos[FNextIo++ % FIos.size()].get();
  FAcceptor->async_accept(*FAcceptIo, asio::bind_executor(*FAcceptStrand, [this](const error_code& ec, tcp::socket s) {
    OnAccept(ec, std::move(s));
  }));
}

void TCoderTcpServer::Impl::OnAccept(const error_code& ec, tcp::socket pvSocket) {
  ++FServices.FMonitor.FResponseWSAAcceptExCounter;
  if (ec == asio::error::operation_aborted || !FAcceptor->is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning, and never
    // give up; a burst is logged once.
    ++FServices.FMonitor.FAcceptFailureCounter;
    if (!FAcceptFailing)
      logMessage(fmt::format("upload service: accepting a connection failed ({}); retrying every {} ms", ec.message(),
                             kAcceptRetryPause.count()),
                 {}, TLogLevel::Error);
    FAcceptFailing = true;
    FRetryTimer->expires_after(kAcceptRetryPause);
    FRetryTimer->async_wait(asio::bind_executor(*FAcceptStrand, [this](const error_code& timerError) {
      if (!timerError && FAcceptor->is_open()) PostAccept();
    }));
    return;
  }
  if (FAcceptFailing) logMessage("upload service: accepting connections again");
  FAcceptFailing = false;
  ++FServices.FMonitor.FHandleCreateCounter;
  if (FOnline >= FMaxConnections) {
    ++FServices.FMonitor.FConnectionRefusedCounter;
    if (!FRefusing)
      logMessage(fmt::format("upload service: {} connections, the most allowed (MaxConnections); "
                             "new connections are closed at once",
                             FMaxConnections.load()),
                 {}, TLogLevel::Warning);
    FRefusing = true;
    error_code ignored;
    pvSocket.close(ignored);
    ++FServices.FMonitor.FHandleDestroyCounter;
    PostAccept();
    return;
  }
  FRefusing = false;
  error_code ignored;
  error_code peerError;
  const auto peer = pvSocket.remote_endpoint(peerError);
  const std::string address = peerError ? std::string() : PlainAddress(peer.address().to_string());
  // A trusted proxy's client is checked once the proxy has named it.
  const bool proxied = !address.empty() && FServices.FAccess.ProxyFrom.Contains(address);
  if (!proxied && FServices.FAccess.Allow && !FServices.IsAllowedClient(address, peerError.message())) {
    pvSocket.close(ignored);
    ++FServices.FMonitor.FHandleDestroyCounter;
    PostAccept();
    return;
  }
  pvSocket.set_option(tcp::no_delay(true), ignored);
  auto connection = AcquireConnection();
  connection->Open(std::move(pvSocket), *FAcceptIo, *FLogic);
  const bool accepted = AdmitLive(connection);
  if (accepted) proxied ? connection->StartBehindProxy() : connection->Start();
  connection.reset();
  PostAccept();
}

namespace {
// The sweep's period: a quarter of the shortest time limit, within 10 ms .. 1 s.
std::chrono::milliseconds SweepPeriod(const TUploadServerOptions& aOptions) {
  std::chrono::milliseconds shortest{1000 * 4};
  for (const auto limit : {aOptions.SendTimeout, aOptions.FrameTimeout, aOptions.IdleTimeout})
    if (limit.count() > 0) shortest = std::min(shortest, limit);
  return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}
}  // namespace

// Accept strand.
void TCoderTcpServer::Impl::PostSweep() {
  FSweepTimer->expires_after(SweepPeriod(FServices.FOptions));
  FSweepTimer->async_wait(asio::bind_executor(*FAcceptStrand, [this](const error_code& ec) {
    if (ec || !FAcceptor->is_open()) return;
    Sweep();
    PostSweep();
  }));
}

void TCoderTcpServer::Impl::Sweep() {
  std::vector<std::shared_ptr<TConnection>> live;
  {
    TMutexLock lock(FLiveLock);
    live.reserve(FLive.size());
    for (auto& [raw, weak] : FLive)
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
  }
  const auto now = NowTicks();
  for (auto& connection : live) connection->CheckTimeLimits(now);
}

void TCoderTcpServer::Impl::StopLocked() {
  if (!FActive) return;
  std::vector<std::shared_ptr<TConnection>> live;
  std::vector<std::shared_ptr<TTlsRelay>> relays;
  {
    TMutexLock lock(FLiveLock);
    FServices.FStopping = true;
    for (auto& [raw, weak] : FLive)
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    for (auto& [raw, weak] : FRelays)
      if (auto relay = weak.lock()) relays.push_back(std::move(relay));
  }
  asio::post(*FAcceptStrand, [this] {
    error_code ignored;
    FAcceptor->close(ignored);
    if (FTlsAcceptor) FTlsAcceptor->close(ignored);
    FRetryTimer->cancel();
    FSweepTimer->cancel();
  });
  for (auto& relay : relays) relay->Stop();
  relays.clear();
  for (auto& connection : live) connection->Stop();
  live.clear();
  {
    TMutexLock lock(FLiveLock);
    FLiveChanged.Wait(lock, [this]() REQUIRES(FLiveLock) { return FLive.empty() && FRelays.empty(); });
  }
  FWork.clear();
  for (auto& thread : FIoThreads) thread.join();
  FIoThreads.clear();
  FLogic->Join();
  FLogic.reset();
  FRetryTimer.reset();
  FSweepTimer.reset();
  FAcceptor.reset();
  FTlsAcceptor.reset();
  FTlsAcceptIo = nullptr;
  FAcceptStrand.reset();
  FAcceptIo = nullptr;
  FIos.clear();
  FActive = false;
}

TCoderTcpServer::TCoderTcpServer() : FImpl(std::make_unique<Impl>()) {}

TCoderTcpServer::~TCoderTcpServer() { SafeStop(); }

void TCoderTcpServer::Start(int port) {
  Impl& s = *FImpl;
  TMutexLock control(s.FControlLock);
  s.StopLocked();
  s.FServices.FMonitor.Clear();
  s.FServices.FFileOptions = s.FNextFileOptions;
  s.FServices.FAccess = s.FNextAccess;
  s.FTls = s.FNextTls;
  // Before anything listens: files that cannot be used leave the server inactive.
  std::shared_ptr<asio::ssl::context> tlsContext;
  if (s.FTls.Port) tlsContext = MakeServerTlsContext(s.FTls.Files);
  s.FServices.FInternalLog.SetDirectory(s.FInternalLogDirectory.empty() ? std::filesystem::current_path() / "log"
                                                                        : s.FInternalLogDirectory);

  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < kWorkerCount; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    // The event loop's own descriptors are made now: made lazily by the first
    // connection on each context, they would throw when that connection came at the
    // descriptor limit.
    tcp::socket probe(*ios.back());
    error_code ignored;
    probe.open(tcp::v4(), ignored);
    probe.close(ignored);
  }
  auto acceptor = std::make_unique<tcp::acceptor>(*ios.front());
  std::unique_ptr<tcp::acceptor> tlsAcceptor;
  auto listenOn = [&](tcp::acceptor* acceptor, const tcp::endpoint& endpoint, error_code& ec) {
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && endpoint.protocol() == tcp::v6() && endpoint.address().is_unspecified())
      acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor->close(ignored);
    }
  };
  auto listenAt = [&](tcp::acceptor* acceptor, int port) {
    error_code ec;
    if (!s.FServices.FAccess.ListenAddress.empty()) {
      const auto address = asio::ip::make_address(s.FServices.FAccess.ListenAddress, ec);
      if (!ec) listenOn(acceptor, tcp::endpoint(address, static_cast<unsigned short>(port)), ec);
      if (ec) throw std::system_error(ec, fmt::format("{} 端口{}监听失败", s.FServices.FAccess.ListenAddress, port));
    }
    // Both address families on one socket where the host has IPv6, else IPv4 alone.
    if (s.FServices.FAccess.ListenAddress.empty())
      listenOn(acceptor, tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)), ec);
    if (s.FServices.FAccess.ListenAddress.empty() && ec) {
      ec.clear();
      listenOn(acceptor, tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)), ec);
    }
    if (ec) throw std::system_error(ec, fmt::format("端口{}监听失败", port));
  };
  listenAt(acceptor.get(), port);
  if (s.FTls.Port) {
    tlsAcceptor = std::make_unique<tcp::acceptor>(*ios.front());
    listenAt(tlsAcceptor.get(), *s.FTls.Port);
  }

  s.FPort = acceptor->local_endpoint().port();
  s.FIos = std::move(ios);
  s.FNextIo = 0;
  s.FAcceptor = std::move(acceptor);
  s.FTlsPort = tlsAcceptor ? tlsAcceptor->local_endpoint().port() : 0;
  s.FTlsAcceptor = std::move(tlsAcceptor);
  {
    TMutexLock lock(s.FTlsContextLock);
    s.FTlsContext = std::move(tlsContext);
  }
  for (auto& io : s.FIos) s.FWork.push_back(asio::make_work_guard(*io));
  s.FAcceptStrand.emplace(asio::make_strand(s.FIos.front()->get_executor()));
  s.FRetryTimer = std::make_unique<asio::steady_timer>(*s.FAcceptStrand);
  s.FSweepTimer = std::make_unique<asio::steady_timer>(*s.FAcceptStrand);
  s.FAcceptFailing = s.FRefusing = false;
  s.FServices.FOptions = s.FNextOptions;
  s.FServices.FHooks = s.FNextHooks;
  // 0: unlimited, or unknown.
  const std::uint64_t descriptors = OpenDescriptorLimit() > 0 ? OpenDescriptorLimit() : std::uint64_t{1} << 20;
  s.FMaxConnections =
      s.FServices.FOptions.MaxConnections > 0
          ? s.FServices.FOptions.MaxConnections
          : static_cast<int>(std::clamp<std::uint64_t>(
                descriptors > 2 * kReservedDescriptors ? (descriptors - kReservedDescriptors) / 2 : descriptors / 4, 16,
                1 << 20));
  logMessage(fmt::format("upload service: at most {} connections (descriptor limit {})", s.FMaxConnections.load(),
                         descriptors));
  // Twice the cores: a worker that waits for its connection's next request sleeps, so
  // busy connections can each keep one without starving the cores.
  s.FLogicWorkerCount = static_cast<int>(std::max(16u, 2 * std::thread::hardware_concurrency()));
  s.FLogic = std::make_unique<TLogicPool>(s.FLogicWorkerCount);
  {
    TMutexLock lock(s.FLiveLock);
    s.FServices.FStopping = false;
  }
  ++s.FServices.FMonitor.FAcceptExObjectCounter;
  asio::post(*s.FAcceptStrand, [&s] {
    s.PostAccept();
    if (s.FTlsAcceptor) s.PostTlsAccept();
    s.PostSweep();
  });
  for (auto& io : s.FIos)
    s.FIoThreads.emplace_back([io = io.get()] {
      // TLS relays write their sockets through OpenSSL, whose writes have no
      // MSG_NOSIGNAL: a client that resets its connection must not end the process.
      BlockBrokenPipeSignal();
      io->run();
    });
  s.FActive = true;
}

void TCoderTcpServer::SafeStop() {
  TMutexLock control(FImpl->FControlLock);
  FImpl->StopLocked();
}

bool TCoderTcpServer::Active() const { return FImpl->FActive; }
int TCoderTcpServer::Port() const { return FImpl->FPort; }
int TCoderTcpServer::LogicWorkerCount() const { return FImpl->FActive ? FImpl->FLogicWorkerCount : 0; }
int TCoderTcpServer::ClientCount() const { return FImpl->FOnline; }
TIocpDataMonitor& TCoderTcpServer::DataMonitor() { return FImpl->FServices.FMonitor; }
const TIocpDataMonitor& TCoderTcpServer::DataMonitor() const { return FImpl->FServices.FMonitor; }

std::string TCoderTcpServer::WorkerStateReport() const {
  const Impl& s = *FImpl;
  std::size_t pooledConnections = 0;
  std::size_t pooledSendRequests = 0;
  {
    TMutexLock lock(s.FConnectionPoolLock);
    pooledConnections = s.FConnectionPool.size();
  }
  { pooledSendRequests = s.FServices.FSendRequests.Pooled(); }
  return fmt::format(
      "状态:{}\n端口:{}\nIO工作线程:{}\n逻辑工作线程:{}\n在线连接:{}\n待处理请求:{}\n上下文池:{}\n发送请求池:{}",
      s.FActive ? "开启" : "关闭", s.FPort.load(), s.FActive ? kWorkerCount : 0, LogicWorkerCount(), s.FOnline.load(),
      s.FServices.FPendingRequests.load(), pooledConnections, pooledSendRequests);
}

void TCoderTcpServer::SetTestHooks(TUploadServerHooks aHooks) {
  TMutexLock control(FImpl->FControlLock);
  FImpl->FNextHooks = std::move(aHooks);
}

void TCoderTcpServer::SetOptions(const TUploadServerOptions& aOptions) {
  TMutexLock control(FImpl->FControlLock);
  FImpl->FNextOptions = aOptions;
}

int TCoderTcpServer::MaxConnections() const { return FImpl->FActive ? FImpl->FMaxConnections.load() : 0; }

void TCoderTcpServer::SetInternalLogDirectory(std::filesystem::path dir) {
  TMutexLock control(FImpl->FControlLock);
  FImpl->FInternalLogDirectory = std::move(dir);
}

void TCoderTcpServer::SetAccessOptions(const TUploadAccessOptions& aOptions) {
  TMutexLock control(FImpl->FControlLock);
  FImpl->FNextAccess = aOptions;
}

void TCoderTcpServer::SetTlsOptions(const TUploadTlsOptions& aOptions) {
  TMutexLock control(FImpl->FControlLock);
  FImpl->FNextTls = aOptions;
}

void TCoderTcpServer::ReloadTls() {
  Impl& s = *FImpl;
  TMutexLock control(s.FControlLock);
  if (!s.FActive || !s.FTlsAcceptor) return;
  auto context = MakeServerTlsContext(s.FNextTls.Files);
  TMutexLock lock(s.FTlsContextLock);
  s.FTlsContext = std::move(context);
}

int TCoderTcpServer::TlsPort() const { return FImpl->FActive ? FImpl->FTlsPort.load() : 0; }

void TCoderTcpServer::SetFileCommandOptions(TFileCommandOptions options) {
  TMutexLock control(FImpl->FControlLock);
  FImpl->FNextFileOptions = options;
}

}  // namespace picserver
