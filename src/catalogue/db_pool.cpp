// The pool of catalogue connections.
//
// Invariants, with FCS held:
//  1. FCount counts every connection the pool made and has not destroyed.
//  2. Each of them is in exactly one place: FFreelist (ready, not lent), FUsedList
//     (lent, of the ready set), with its borrower alone (an extra one,
//     kExtraConnectionTag) or, while it is being made, connected or closed, with the
//     thread doing that alone (counted, in no list).
//  3. Lock takes the connection its thread borrowed last when that one is free, else
//     the front of FFreelist; Unlock and the keeper add at its end. Keeping a thread on
//     its own connection keeps the database's server process for it warm on the same
//     cores: PostgreSQL lookups ran at half the rate when every loan moved to another
//     connection.
//  4. Connections are made, connected, checked and closed without FCS: a connection
//     in FUsedList is its borrower's alone, so Lock moves it there first and connects it
//     afterwards, and one slow or unreachable server holds up only the borrower that
//     waits for it, never the other borrowers, the keeper or Usage (/metrics).
//     Notifiers never block, so nobody waits on an operator either.
// The keeper sleeps on StopSignal, not on FCS, so destruction never waits out its
// interval.
#include "catalogue/db_pool.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/dm_data.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/thread_annotations.h"

namespace picserver {
namespace {

class TLoggingNotifier final : public TOperatorNotifier {
 public:
  void Notify(const std::string& text) override { logMessage(text); }
  // A headless host installs its own notifier to end the program.
  void RequestEnd() override {}
};

TMutex gNotifierLock;
std::shared_ptr<TOperatorNotifier> gNotifier GUARDED_BY(gNotifierLock);

std::shared_ptr<TOperatorNotifier> CurrentNotifier() {
  TMutexLock lock(gNotifierLock);
  if (!gNotifier) gNotifier = std::make_shared<TLoggingNotifier>();
  return gNotifier;
}

// Read by every catalogue operation, written only when a host installs its pool: readers
// never wait for each other.
TSharedMutex gPoolLock;
std::shared_ptr<TDBPool> gPool GUARDED_BY(gPoolLock);

// FCS is held for a few list operations only; a borrower that sleeps on it instead waits
// for a core, which on a busy host takes far longer than the holder needs (3 % of the
// loans slept on it under the catalogue benchmark). A short spin first keeps them awake.
// Returns with mutex held; the caller adopts it (TMutexLock with kAdoptLock).
void HoldSpinning(TMutex& mutex) ACQUIRE(mutex) {
  for (int i = 0; i < 100; ++i)
    if (mutex.TryLock()) return;
  mutex.Lock();
}

// A free connection idle this long has its link checked before it is lent, so a server
// restart during a quiet spell costs no failed operation.
constexpr std::uint32_t kLinkCheckIdleTicks = 60000;

}  // namespace

void SetOperatorNotifier(std::shared_ptr<TOperatorNotifier> notifier) {
  TMutexLock lock(gNotifierLock);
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

  // Never held across a call to the database server.
  mutable TMutex FCS;
  // A free connection with its serial beside it, so that finding a thread's own one
  // under FCS reads no connection (each is written by its borrower on another core).
  struct TFree {
    std::uint64_t Serial;
    std::unique_ptr<TDMData> Connection;
  };
  std::deque<TFree> FFreelist GUARDED_BY(FCS);
  std::vector<std::unique_ptr<TDMData>> FUsedList GUARDED_BY(FCS);
  int FCount GUARDED_BY(FCS) = 0;

  TMutex StopLock;
  TCondition StopSignal;
  bool Stopping GUARDED_BY(StopLock) = false;
  std::thread Keeper;

  // Counts a connection about to be made (MaxCount permitting); the caller makes it with
  // Make, outside FCS (it reads the settings files).
  bool Reserve() REQUIRES(FCS) {
    if (Config.MaxCount != 0 && FCount >= Config.MaxCount) return false;
    ++FCount;
    return true;
  }

  // The connection that Reserve counted, or the count given back.
  std::unique_ptr<TDMData> Make() EXCLUDES(FCS) {
    try {
      return std::make_unique<TDMData>(Home);
    } catch (...) {
      TMutexLock lock(FCS);
      --FCount;
      throw;
    }
  }

  // Closes a connection that is in no list and uncounts it.
  void Destroy(std::unique_ptr<TDMData> connection) EXCLUDES(FCS) {
    connection->DisConnectDB();
    connection.reset();
    TMutexLock lock(FCS);
    --FCount;
  }

  // A connection that Lock took out of FFreelist is the caller's.
  std::unique_ptr<TDMData> TakeFree(std::uint64_t preferred) REQUIRES(FCS) {
    auto pick =
        std::find_if(FFreelist.begin(), FFreelist.end(), [preferred](const TFree& c) { return c.Serial == preferred; });
    if (pick == FFreelist.end()) pick = FFreelist.begin();
    std::unique_ptr<TDMData> connection = std::move(pick->Connection);
    FFreelist.erase(pick);
    return connection;
  }

  void KeeperLoop() {
    TMutexLock stopLock(StopLock);
    while (!StopSignal.WaitFor(stopLock, KeeperInterval, [this]() REQUIRES(StopLock) { return Stopping; })) {
      stopLock.Unlock();
      KeeperCycle();
      stopLock.Lock();
    }
  }

  void KeeperCycle() EXCLUDES(FCS) {
    try {
      std::vector<std::unique_ptr<TDMData>> stale;
      int replacements = 0;
      {
        TMutexLock lock(FCS);
        for (auto it = FFreelist.begin(); it != FFreelist.end();) {
          std::uint32_t idle = TickDiff(Clock(), it->Connection->TimeStamp());
          if (idle / 60000 < static_cast<std::uint32_t>(std::max(Config.IdleMinutes, 0))) {
            ++it;
            continue;
          }
          stale.push_back(std::move(it->Connection));
          it = FFreelist.erase(it);
        }
        // Each stale one is replaced while the pool is below PoolSize without it.
        int live = FCount - static_cast<int>(stale.size());
        while (replacements < static_cast<int>(stale.size()) && live + replacements < Config.PoolSize) ++replacements;
      }
      for (auto& old : stale) Destroy(std::move(old));
      for (int i = 0; i < replacements; ++i) {
        {
          TMutexLock lock(FCS);
          if (!Reserve()) break;
        }
        std::unique_ptr<TDMData> fresh = Make();
        fresh->SetTimeStamp(Clock());
        fresh->ConnectDB();
        TMutexLock lock(FCS);
        FFreelist.push_back({fresh->Serial(), std::move(fresh)});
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
    TMutexLock lock(FImpl->StopLock);
    FImpl->Stopping = true;
  }
  FImpl->StopSignal.NotifyAll();
  FImpl->Keeper.join();
  std::deque<Impl::TFree> free;
  std::vector<std::unique_ptr<TDMData>> used;
  {
    TMutexLock lock(FImpl->FCS);
    free.swap(FImpl->FFreelist);
    used.swap(FImpl->FUsedList);
  }
  for (auto& c : free) FImpl->Destroy(std::move(c.Connection));
  for (auto& c : used) FImpl->Destroy(std::move(c));
}

void TDBPool::Init() {
  const auto wanted = static_cast<std::size_t>(std::max(FImpl->Config.PoolSize, 0));
  for (;;) {
    {
      TMutexLock lock(FImpl->FCS);
      if (FImpl->FFreelist.size() >= wanted || !FImpl->Reserve()) break;
    }
    std::unique_ptr<TDMData> connection = FImpl->Make();
    connection->SetTimeStamp(FImpl->Clock());
    connection->ConnectDB();
    TMutexLock lock(FImpl->FCS);
    FImpl->FFreelist.push_back({connection->Serial(), std::move(connection)});
  }
}

TDMData* TDBPool::Lock() {
  // The serial of the connection this thread borrowed last (serials are never reused).
  thread_local std::uint64_t tLastSerial = 0;
  TDMData* lent = nullptr;
  {
    HoldSpinning(FImpl->FCS);
    TMutexLock lock(FImpl->FCS, kAdoptLock);
    if (!FImpl->FFreelist.empty()) {
      std::unique_ptr<TDMData> connection = FImpl->TakeFree(tLastSerial);
      lent = connection.get();
      FImpl->FUsedList.push_back(std::move(connection));
    } else if (!FImpl->Reserve()) {
      return nullptr;
    }
  }
  if (lent) {
    // On loan now: its link is checked and made without FCS.
    tLastSerial = lent->Serial();
    if (lent->Connected() && TickDiff(FImpl->Clock(), lent->TimeStamp()) >= kLinkCheckIdleTicks) lent->CheckLink();
    if (!lent->Connected()) lent->ConnectDB();
    return lent;
  }
  std::unique_ptr<TDMData> extra = FImpl->Make();
  extra->ConnectDB();
  extra->Tag = kExtraConnectionTag;
  return extra.release();
}

void TDBPool::Unlock(TDMData* value) {
  if (!value) return;
  if (value->Tag == kExtraConnectionTag) {
    FImpl->Destroy(std::unique_ptr<TDMData>(value));
    return;
  }
  std::unique_ptr<TDMData> surplus;
  const std::uint32_t now = FImpl->Clock();
  {
    HoldSpinning(FImpl->FCS);
    TMutexLock lock(FImpl->FCS, kAdoptLock);
    auto& used = FImpl->FUsedList;
    auto it = std::find_if(used.begin(), used.end(), [value](const auto& c) { return c.get() == value; });
    if (it == used.end()) throw TCatalogueError("归还的数据库连接不在借出列表中");
    std::unique_ptr<TDMData> connection = std::move(*it);
    // Order among the lent ones means nothing: the last takes the freed place.
    *it = std::move(used.back());
    used.pop_back();
    if (FImpl->FFreelist.size() < static_cast<std::size_t>(std::max(FImpl->Config.PoolSize, 0))) {
      connection->SetTimeStamp(now);
      FImpl->FFreelist.push_back({value->Serial(), std::move(connection)});
      return;
    }
    surplus = std::move(connection);
  }
  FImpl->Destroy(std::move(surplus));
}

int TDBPool::Count() const {
  TMutexLock lock(FImpl->FCS);
  return FImpl->FCount;
}

namespace {
const char* BackendName(TBackendKind kind) {
  switch (kind) {
    case TBackendKind::Sqlite:
      return "sqlite";
    case TBackendKind::PostgreSql:
      return "postgresql";
    case TBackendKind::PostgreSqlOdbc:
      return "postgresql-odbc";
    case TBackendKind::MsSql:
      return "mssql";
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
  TMutexLock lock(FImpl->FCS);
  TPoolUsage usage;
  usage.Free = static_cast<int>(FImpl->FFreelist.size());
  usage.InUse = FImpl->FCount - usage.Free;
  return usage;
}

void InstallDBPool(std::shared_ptr<TDBPool> pool) {
  TExclusiveLock lock(gPoolLock);
  gPool = std::move(pool);
}

std::shared_ptr<TDBPool> DBPool() {
  TSharedLock lock(gPoolLock);
  return gPool;
}

}  // namespace picserver
