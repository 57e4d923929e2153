#pragma once
// The process-wide pool of catalogue connections. The host creates it, calls Init
// before any service starts, and installs it for TQueryHelp.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/tick.h"

namespace picserver {

struct TDBPoolConfig {
  int PoolSize = 0;
  int MaxCount = 0;  // 0: no bound
  int IdleMinutes = 0;
};

// Receives operator messages ("数据库连接失败 ERROR..." and the missing-script text).
// Notify must not block its caller: the desktop shows a non-modal box, the headless
// server logs the text. RequestEnd asks the program to end (a missing schema script).
class TOperatorNotifier {
 public:
  virtual ~TOperatorNotifier() = default;
  virtual void Notify(const std::string& text) = 0;
  virtual void RequestEnd() = 0;
};

// Installs the notifier used by every catalogue connection; nullptr restores the
// default, which logs the text.
void SetOperatorNotifier(std::shared_ptr<TOperatorNotifier> notifier);

class TDMData;

// What a look at the catalogue through one pooled connection found.
struct TCatalogueStatus {
  bool Ready = false;   // connected, both tables present
  std::string Backend;  // "sqlite", "postgresql", "postgresql-odbc" or "mssql"; empty (with
                        // Server and Database) while System.ini could not be read
  std::string Server;   // host, with ":port" when one is set; the file for sqlite
  std::string Database;
  std::string Error;  // why not ready; never holds the password
};

// The catalogue of home as a pool's Probe would find it, through one connection that only
// reads: no SQLite file, table or setting is made. Failures are in Error, never raised.
TCatalogueStatus ProbeCatalogueReadOnly(const std::filesystem::path& home);

// Connections of a pool at one moment.
struct TPoolUsage {
  int InUse = 0;  // lent, extra ones included
  int Free = 0;   // ready to lend
};

class TDBPool {
 public:
  // home holds System.ini, unDataBase.Connection and the schema scripts. clock and
  // keeperInterval are replaceable for tests.
  TDBPool(std::filesystem::path home, TDBPoolConfig config, TTickSource clock = GetTickCount32,
          std::chrono::milliseconds keeperInterval = std::chrono::milliseconds(5000));
  // Destroy: closes every pooled connection and stops the keeper.
  ~TDBPool();

  // Opens PoolSize connections (fewer when MaxCount stops it); a connection that fails
  // to open is kept, closed, and connected again when it is lent.
  void Init();
  // A connection for the caller alone, or nullptr when MaxCount is reached. Never waits
  // for another borrower: with no free connection an extra one (kExtraConnectionTag) is made.
  // Connecting and checking the link happen outside the pool's lock: a slow server
  // holds up only this caller.
  TDMData* Lock();
  // Takes back what Lock gave, exactly once; nullptr does nothing. Raises
  // TCatalogueError, changing nothing, for a pooled connection that is not on loan.
  void Unlock(TDMData* value);
  int Count() const;
  // Borrows a connection (connecting it when needed), checks it can serve and gives
  // it back. Blocks on the server as Lock does.
  TCatalogueStatus Probe();
  TPoolUsage Usage() const;

  TDBPool(const TDBPool&) = delete;
  TDBPool& operator=(const TDBPool&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

// How home's System.ini names its backend when [DataBase] has no Driver, told once before
// the pool is made: a line for the log saying how the home told it. Empty when Driver is
// written (an unknown one the connections report) or there is no System.ini. Raises
// TCatalogueError, saying what to write, when it cannot be told safely.
std::string CatalogueBackendNote(const std::filesystem::path& home);

// The pool TQueryHelp borrows from; empty until installed.
void InstallDBPool(std::shared_ptr<TDBPool> pool);
std::shared_ptr<TDBPool> DBPool();

}  // namespace picserver
