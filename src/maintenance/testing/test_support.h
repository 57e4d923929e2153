#pragma once
// Test fixtures for maintenance: temp directories, picture trees and a real catalogue
// (SQLite always, PostgreSQL when PICSERVER_TEST_PG_* name a server) installed as the
// process-wide pool.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "common/logger.h"

namespace picserver::fixtures {

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  const std::filesystem::path& Path() const { return FPath; }
  std::string Text() const;  // UTF-8, with a trailing separator

 private:
  std::filesystem::path FPath;
};

void WriteFile(const std::filesystem::path& file, const std::string& content);
std::string ReadFile(const std::filesystem::path& file);

enum class TBackend { Sqlite, PostgreSql };
std::string BackendName(TBackend backend);
inline void PrintTo(TBackend backend, std::ostream* out) { *out << BackendName(backend); }

// A home directory with System.ini and the schema scripts, a pool over it installed
// for TQueryHelp, and for PostgreSQL a database of its own. Destruction uninstalls the
// pool and drops that database.
class TTestCatalogue {
 public:
  // Empty, with oSkipReason set, when the backend is not available here.
  static std::unique_ptr<TTestCatalogue> Open(TBackend backend, std::string& oSkipReason);
  ~TTestCatalogue();

  TBackend Backend() const { return FBackend; }
  // Every row, ordered by F_FullName then F_BaseDir, read outside the pool.
  std::vector<PictureRecord> Rows() const;
  // Adds rows through a saved change log.
  void Insert(const std::vector<PictureRecord>& rows) const;
  // Runs statements on a connection of the test's own, outside the pool.
  void Execute(const std::string& sql) const;
  // Every cell as text, on a connection of the test's own.
  std::vector<std::vector<std::string>> Query(const std::string& sql) const;
  // Makes every later statement of the kind ("INSERT", "UPDATE" or "DELETE") on the
  // table fail with the text "rejected by test", or only those that write a row with the
  // given F_KeyID; AllowAgain undoes it.
  void Reject(const std::string& kind, const std::string& keyId = {}) const;
  void AllowAgain() const;

 private:
  TTestCatalogue() = default;
  TBackend FBackend = TBackend::Sqlite;
  std::unique_ptr<TTempDir> FHome;
  std::string FDatabase;
  std::string FPgConnection;
};

// A test over each backend: Catalogue is open (or the test skipped) and Log collects
// what is logged after the catalogue came up.
class TCatalogueTest : public ::testing::TestWithParam<TBackend> {
 protected:
  void SetUp() override;
  // Prints the log of a failed test.
  void TearDown() override;
  std::unique_ptr<TTestCatalogue> Catalogue;
  std::unique_ptr<TLogCapture> Log;
};

}  // namespace picserver::fixtures
