#pragma once
// Test fixtures for the catalogue: a home directory with its settings files and a
// database of its own on each test backend, so tests run in parallel safely.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "catalogue/catalogue.h"
#include "catalogue/db_pool.h"
#include "catalogue/db_settings.h"
#include "common/ini_file.h"

namespace picserver::testing {

struct TBackendCase {
  std::string Name;
  TBackendKind Kind;
};
inline void PrintTo(const TBackendCase& c, std::ostream* os) { *os << c.Name; }
// Sqlite, PostgreSql, PostgreSqlOdbc.
std::vector<TBackendCase> AllBackends();
std::string BackendCaseName(const ::testing::TestParamInfo<TBackendCase>& info);

// A temporary home: resources copied in, System.ini written for the backend, and a
// fresh database (dropped again at the end). Skip reason set when the backend's
// server is not configured.
class TTestHome {
 public:
  static std::unique_ptr<TTestHome> Make(TBackendKind kind, std::string& oSkipReason);
  ~TTestHome();

  const std::filesystem::path& Path() const { return FPath; }
  TBackendKind Kind() const { return FKind; }
  const std::string& Database() const { return FDatabase; }
  TIniFile Ini() const { return TIniFile(FPath / "System.ini"); }
  void SetIni(const std::string& section, const std::string& key, const std::string& value) const;
  // A session of its own on the test database, outside the pool.
  std::unique_ptr<soci::session> Direct() const;
  bool TableExists(const std::string& name) const;
  // Ends every other server session on the test database (PostgreSQL only).
  void TerminateOtherSessions() const;

 private:
  TTestHome() = default;
  TBackendKind FKind = TBackendKind::Sqlite;
  std::filesystem::path FPath;
  std::string FDatabase;
};

// Records operator messages; installed for the lifetime of the object.
class TRecordingNotifier : public TOperatorNotifier {
 public:
  static std::shared_ptr<TRecordingNotifier> Install();
  ~TRecordingNotifier() override;
  void Notify(const std::string& text) override;
  void RequestEnd() override;
  std::vector<std::string> Texts() const;
  int EndRequests() const;

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FTexts;
  int FEndRequests = 0;
};

PictureRecord SampleRecord(int n);

// A fixture parameterised over the backends: a home with its own database, a pool of
// the given size installed for TQueryHelp, and a recording notifier.
class TCatalogueTest : public ::testing::TestWithParam<TBackendCase> {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Makes and installs a pool (replacing any other).
  std::shared_ptr<TDBPool> StartPool(TDBPoolConfig config = {2, 0, 30}, TTickSource clock = nullptr,
                                     std::chrono::milliseconds keeperInterval = std::chrono::milliseconds(5000));
  void Insert(const std::vector<PictureRecord>& rows);

  std::unique_ptr<TTestHome> FHome;
  std::shared_ptr<TRecordingNotifier> FNotifier;
  std::shared_ptr<TDBPool> FPool;
};

}  // namespace picserver::testing
