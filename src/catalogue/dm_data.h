#pragma once
// TDMData: one catalogue connection with its settings, its dialect and the statements
// it keeps prepared. Made, connected and destroyed only by the pool; used by one thread
// at a time (its borrower). Private to the catalogue folder.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <soci/soci.h>

#include "catalogue/catalogue.h"
#include "catalogue/db_settings.h"
#include "catalogue/dialect.h"

namespace picserver {

// A select over LC_PHOTOLIST with at most one bound value, prepared once and run any
// number of times on its session.
class TPreparedSelect {
 public:
  TPreparedSelect(soci::session& session, TSelectText select, bool bindsValue);
  // Runs the select; onRow sees every row, with the unselected fields at their defaults.
  // Raises soci::soci_error.
  void Run(const std::string& value, const TDialect& dialect, const std::function<void(const PictureRecord&)>& onRow);

 private:
  TSelectText FSelect;
  std::string FValue;
  std::array<std::string, kPictureFieldCount> FText;
  int FSize = 0;
  std::array<soci::indicator, kPictureFieldCount> FIndicator{};
  soci::statement FStatement;
};

// One named value of a change statement.
struct TBoundValue {
  std::string Name;
  std::string Text;
  int Integer = 0;
  bool IsInteger = false;
  soci::indicator Indicator = soci::i_ok;
};

// An insert, update or delete kept prepared; the same text always binds the same names
// in the same order, so later runs only copy their values in.
class TPreparedChange {
 public:
  TPreparedChange(soci::session& session, const std::string& text, const std::deque<TBoundValue>& values);
  // Rows affected. Raises soci::soci_error.
  long long Execute(const std::deque<TBoundValue>& values);

 private:
  std::deque<TBoundValue> FValues;  // a deque: the statement keeps references into it
  soci::statement FStatement;
};

// The field's value from its database text form; a text that does not parse raises
// TCatalogueError.
void AssignFieldText(PictureRecord& record, TPictureField field, const std::string& text);
// F_Datetime text ("YYYY-MM-DD[ T]HH:MM[:SS[.fff...]]" or a bare date) as an OLE date.
std::optional<double> ParseTimestampText(std::string_view text);

// The Tag of an extra connection: made for one loan when no pooled one was free, in no
// list of the pool, closed when it comes back.
inline constexpr int kExtraConnectionTag = 5;

class TDMData {
 public:
  // Loads the settings; a failure goes to the operator notifier and leaves the
  // connection unable to connect until ReConnectDB succeeds.
  explicit TDMData(std::filesystem::path home);
  ~TDMData();

  // Raises TCatalogueError for a missing unDataBase.Connection or System.ini, an
  // unknown driver or a refused password file. Leaves the connection closed.
  void LoadDBConfig();
  // Opens the connection and makes sure both tables exist. Never raises: failures go to
  // the operator notifier and leave the connection closed.
  void ConnectDB();
  // From now on ConnectDB only reads: a SQLite file that is not there is an error rather
  // than a new catalogue, it is opened read-only, and missing tables are reported by
  // ReadyError rather than created (picserverd --check).
  void SetReadOnly() { FReadOnly = true; }
  void DisConnectDB();
  // LoadDBConfig (raising to the caller), then ConnectDB.
  void ReConnectDB();
  // Open, and not known to have lost its link.
  bool Connected() const { return FSession != nullptr; }

  // Unique among the connections this process ever made (a replacement may reuse a
  // freed one's address, never its serial number).
  std::uint64_t Serial() const { return FSerial; }
  std::uint32_t TimeStamp() const { return FTimeStamp; }
  void SetTimeStamp(std::uint32_t value) { FTimeStamp = value; }
  int Tag = 0;  // kExtraConnectionTag on a connection made for one loan

  std::string Table1Name = "LC_PHOTOLIST";
  std::string Table2Name = "LC_USER";
  const TDBSettings& Settings() const { return FSettings; }
  // False while System.ini could not be read; Settings() then holds the defaults.
  bool SettingsLoaded() const { return FLoadError.empty(); }
  const TDialect& Dialect() const { return *FDialect; }

  // For the catalogue operations of the borrower. Raises TCatalogueError when closed.
  soci::session& Session();
  // The connection's prepared select for the given slot, made on first use.
  enum class TSlot { ByHash, None, ValueByHash, ValueByFullName, Count };
  TPreparedSelect& Prepared(TSlot slot);
  // The change statement of this text, prepared on first use (a few dozen are kept).
  TPreparedChange& PreparedChange(const std::string& text, const std::deque<TBoundValue>& values);
  // The fields of LC_PHOTOLIST at the result columns of caller statements (by text),
  // learnt once per connection; null when the text is not known yet.
  using TColumnFields = std::vector<std::optional<TPictureField>>;
  const TColumnFields* TextShape(const std::string& text) const;
  const TColumnFields& RememberTextShape(const std::string& text, TColumnFields fields);
  // Number of rows of the digest, by the dialect's count statement kept prepared.
  long long CountRows(const std::string& value);
  // After a failed operation: forgets prepared statements, and closes the connection
  // when its link is gone, so that the pool connects it again on its next loan.
  void NoteFailure();
  // Pings the server; closes the connection when the link is gone.
  bool CheckLink();
  // Why this connection cannot serve: its settings, its link or a table missing after
  // the schema step; empty when it can.
  std::string ReadyError();

  TDMData(const TDMData&) = delete;
  TDMData& operator=(const TDMData&) = delete;

 private:
  void CheckTables();
  // The error that rolled the script back; empty when it ran.
  std::string RunScript();
  std::vector<std::string> ListTables();
  // The names of the indexes that the schema script makes and the catalogue lacks.
  std::vector<std::string> MissingIndexes(const std::string& script);

  const std::uint64_t FSerial;
  std::filesystem::path FHome;
  TDBSettings FSettings;
  std::unique_ptr<TDialect> FDialect;
  std::string FLoadError;     // why the settings could not be loaded; empty once they were
  std::string FConnectError;  // why the last ConnectDB failed
  bool FReadOnly = false;
  std::uint32_t FTimeStamp = 0;
  // Prepared statements die before their session.
  std::unique_ptr<soci::session> FSession;
  std::map<TSlot, std::unique_ptr<TPreparedSelect>> FPrepared;
  std::map<std::string, std::unique_ptr<TPreparedChange>> FChanges;
  std::map<std::string, TColumnFields> FTextShapes;
  struct TCountStatement {
    std::string Value;
    long long Count = 0;
    std::unique_ptr<soci::statement> Statement;
  };
  TCountStatement FCount;
};

// Sends an operator message through the installed notifier (private to the folder).
void NotifyOperator(const std::string& text);
void RequestProgramEnd();

}  // namespace picserver
