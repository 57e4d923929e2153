// The pool of catalogue connections.
//
// Invariants, with FCS held:
//  1. FCount counts every connection the pool made and has not destroyed.
//  2. Each of them is in exactly one place: FFreelist (ready, not lent), FUsedList
//     (lent, of the ready set) or with its borrower alone (an extra one, Tag 5).
//  3. Lock takes from the front of FFreelist; Unlock and the keeper add at its end.
//  4. Connections are made, connected and closed only with FCS held, so a slow server
//     holds up every borrower meanwhile; notifiers never block, so nobody waits on an
//     operator.
// The keeper sleeps on StopSignal, not on FCS, so destruction never waits out its
// interval.
#include "catalogue/db_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/dm_data.h"
#include "common/logger.h"
#include "common/paths.h"

namespace picserver {
namespace {

class TLoggingNotifier final : public TOperatorNotifier {
 public:
  void Notify(const std::string& text) override { logMessage(text); }
  // A headless host installs its own notifier to end the program.
  void RequestEnd() override {}
};

std::mutex gNotifierLock;
std::shared_ptr<TOperatorNotifier> gNotifier;

std::shared_ptr<TOperatorNotifier> CurrentNotifier() {
  std::lock_guard lock(gNotifierLock);
  if (!gNotifier) gNotifier = std::make_shared<TLoggingNotifier>();
  return gNotifier;
}

std::mutex gPoolLock;
std::shared_ptr<TDBPool> gPool;

// A free connection idle this long has its link checked before it is lent, so a server
// restart during a quiet spell costs no failed operation.
constexpr std::uint32_t kLinkCheckIdleTicks = 60000;

}  // namespace

void SetOperatorNotifier(std::shared_ptr<TOperatorNotifier> notifier) {
  std::lock_guard lock(gNotifierLock);
  gNotifier = std::move(notifier);
}

void NotifyOperator(const std::string& text) { CurrentNotifier()->Notify(text); }
void RequestProgramEnd() { CurrentNotifier()->RequestEnd(); }

struct TDBPool::Impl {
  // Constant after construction.
  std::filesystem::path Home;
  TDBPoolConfig Config;
  TTickSource Clock;
  std::chrono::milliseconds KeeperInterval;

  // Guarded by FCS, which is held while connections are made, connected and closed.
  mutable std::mutex FCS;
  std::deque<std::unique_ptr<TDMData>> FFreelist;
  std::vector<std::unique_ptr<TDMData>> FUsedList;
  int FCount = 0;

  std::mutex StopLock;
  std::condition_variable StopSignal;
  bool Stopping = false;  // guarded by StopLock
  std::thread Keeper;

  // Requires FCS.
  std::unique_ptr<TDMData> NewObj() {
    if (Config.MaxCount != 0 && FCount >= Config.MaxCount) return nullptr;
    auto connection = std::make_unique<TDMData>(Home);
    ++FCount;
    return connection;
  }

  void Destroy(std::unique_ptr<TDMData> connection) {
    connection->DisConnectDB();
    connection.reset();
    --FCount;
  }

  void KeeperLoop() {
    std::unique_lock stopLock(StopLock);
    while (!StopSignal.wait_for(stopLock, KeeperInterval, [this] { return Stopping; })) {
      stopLock.unlock();
      KeeperCycle();
      stopLock.lock();
    }
  }

  void KeeperCycle() {
    std::lock_guard lock(FCS);
    if (FFreelist.empty()) return;
    try {
      // Replacements go to the end, behind the walk, which runs from the last entry.
      std::size_t index = FFreelist.size();
      while (index-- > 0) {
        std::uint32_t idle = TickDiff(Clock(), FFreelist[index]->TimeStamp());
        if (idle / 60000 < static_cast<std::uint32_t>(std::max(Config.IdleMinutes, 0))) continue;
        std::unique_ptr<TDMData> old = std::move(FFreelist[index]);
        FFreelist.erase(FFreelist.begin() + static_cast<std::ptrdiff_t>(index));
        Destroy(std::move(old));
        if (FCount < Config.PoolSize) {
          if (auto fresh = NewObj()) {
            fresh->SetTimeStamp(Clock());
            fresh->ConnectDB();
            FFreelist.push_back(std::move(fresh));
          }
        }
      }
    } catch (const std::exception& e) {
      logMessage(std::string("TLoopThread.Execute ") + e.what());
    }
  }
};

TDBPool::TDBPool(std::filesystem::path home, TDBPoolConfig config, TTickSource clock,
                 std::chrono::milliseconds keeperInterval)
    : FImpl(std::make_unique<Impl>()) {
  FImpl->Home = std::move(home);
  FImpl->Config = config;
  FImpl->Clock = clock ? std::move(clock) : TTickSource(GetTickCount32);
  FImpl->KeeperInterval = keeperInterval;
  FImpl->Keeper = std::thread([impl = FImpl.get()] { impl->KeeperLoop(); });
}

TDBPool::~TDBPool() {
  {
    std::lock_guard lock(FImpl->StopLock);
    FImpl->Stopping = true;
  }
  FImpl->StopSignal.notify_all();
  FImpl->Keeper.join();
  std::lock_guard lock(FImpl->FCS);
  while (!FImpl->FFreelist.empty()) {
    FImpl->Destroy(std::move(FImpl->FFreelist.front()));
    FImpl->FFreelist.pop_front();
  }
  while (!FImpl->FUsedList.empty()) {
    FImpl->Destroy(std::move(FImpl->FUsedList.front()));
    FImpl->FUsedList.erase(FImpl->FUsedList.begin());
  }
}

void TDBPool::Init() {
  std::lock_guard lock(FImpl->FCS);
  while (FImpl->FFreelist.size() < static_cast<std::size_t>(std::max(FImpl->Config.PoolSize, 0))) {
    auto connection = FImpl->NewObj();
    if (!connection) break;
    connection->SetTimeStamp(FImpl->Clock());
    connection->ConnectDB();
    FImpl->FFreelist.push_back(std::move(connection));
  }
}

TDMData* TDBPool::Lock() {
  std::lock_guard lock(FImpl->FCS);
  if (!FImpl->FFreelist.empty()) {
    std::unique_ptr<TDMData> connection = std::move(FImpl->FFreelist.front());
    FImpl->FFreelist.pop_front();
    if (connection->Connected() && TickDiff(FImpl->Clock(), connection->TimeStamp()) >= kLinkCheckIdleTicks)
      connection->CheckLink();
    if (!connection->Connected()) connection->ConnectDB();
    TDMData* lent = connection.get();
    FImpl->FUsedList.push_back(std::move(connection));
    return lent;
  }
  auto extra = FImpl->NewObj();
  if (!extra) return nullptr;
  extra->ConnectDB();
  extra->Tag = 5;
  return extra.release();
}

void TDBPool::Unlock(TDMData* value) {
  if (!value) return;
  std::lock_guard lock(FImpl->FCS);
  if (value->Tag == 5) {
    FImpl->Destroy(std::unique_ptr<TDMData>(value));
    return;
  }
  auto& used = FImpl->FUsedList;
  auto it = std::find_if(used.begin(), used.end(), [value](const auto& c) { return c.get() == value; });
  if (it == used.end()) throw TCatalogueError("归还的数据库连接不在借出列表中");
  std::unique_ptr<TDMData> connection = std::move(*it);
  used.erase(it);
  if (FImpl->FFreelist.size() < static_cast<std::size_t>(std::max(FImpl->Config.PoolSize, 0))) {
    connection->SetTimeStamp(FImpl->Clock());
    FImpl->FFreelist.push_back(std::move(connection));
  } else {
    FImpl->Destroy(std::move(connection));
  }
}

int TDBPool::Count() const {
  std::lock_guard lock(FImpl->FCS);
  return FImpl->FCount;
}

namespace {
const char* BackendName(TBackendKind kind) {
  switch (kind) {
    case TBackendKind::Sqlite: return "sqlite";
    case TBackendKind::PostgreSql: return "postgresql";
    case TBackendKind::PostgreSqlOdbc: return "postgresql-odbc";
    case TBackendKind::MsSql: return "mssql";
  }
  return "?";
}
}  // namespace

namespace {
// What a connection says of itself: its backend, server and database, and whether it
// can serve.
TCatalogueStatus StatusOf(TDMData& connection) {
  TCatalogueStatus status;
  const TDBSettings& settings = connection.Settings();
  status.Error = connection.ReadyError();
  status.Ready = status.Error.empty();
  // Settings that could not be read are still the defaults: naming them would name a
  // catalogue no one chose.
  if (!connection.SettingsLoaded()) return status;
  status.Backend = BackendName(settings.Kind);
  status.Database = settings.Database;
  if (settings.Kind == TBackendKind::Sqlite) {
    status.Server = Utf8FromPath(SqliteCatalogueFile(settings.Home, settings.Database));
  } else {
    status.Server = settings.Server + (settings.Port.empty() ? "" : ":" + settings.Port);
  }
  return status;
}
}  // namespace

TCatalogueStatus TDBPool::Probe() {
  TDMData* connection = Lock();
  if (!connection) {
    TCatalogueStatus status;
    status.Error = "no connection free in the pool";
    return status;
  }
  TCatalogueStatus status = StatusOf(*connection);
  Unlock(connection);
  return status;
}

TCatalogueStatus ProbeCatalogueReadOnly(const std::filesystem::path& home) {
  TDMData connection(home);
  connection.SetReadOnly();
  connection.ConnectDB();
  return StatusOf(connection);
}

TPoolUsage TDBPool::Usage() const {
  std::lock_guard lock(FImpl->FCS);
  TPoolUsage usage;
  usage.Free = static_cast<int>(FImpl->FFreelist.size());
  usage.InUse = FImpl->FCount - usage.Free;
  return usage;
}

void InstallDBPool(std::shared_ptr<TDBPool> pool) {
  std::lock_guard lock(gPoolLock);
  gPool = std::move(pool);
}

std::shared_ptr<TDBPool> DBPool() {
  std::lock_guard lock(gPoolLock);
  return gPool;
}

}  // namespace picserver
