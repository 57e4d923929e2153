#pragma once
// One dialect object per database backend: it owns every statement text the catalogue
// runs, the connection string and the schema script's file name. Values always travel
// as bound parameters; a text names them ":value", ":cutoff" and so on. Private to the
// catalogue folder; only this folder includes SOCI.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/db_settings.h"

namespace soci {
class session;
class backend_factory;
}  // namespace soci

namespace picserver {

// A select over LC_PHOTOLIST whose result columns are the given fields, in this order.
// A text with a value binds it as ":value".
struct TSelectText {
  std::string Text;
  std::vector<TPictureField> Columns;
};

class TDialect {
 public:
  virtual ~TDialect() = default;
  // Raises TCatalogueError for a kind this build cannot reach.
  static std::unique_ptr<TDialect> For(TBackendKind kind);

  virtual TBackendKind Kind() const = 0;
  virtual const soci::backend_factory& Backend() const = 0;
  // Holds the password; never log it. Raises TCatalogueError when a value cannot be
  // written into the string safely.
  virtual std::string ConnectionString(const TDBSettings& settings) const = 0;
  // Runs once on every newly opened session.
  virtual void SetUpSession(soci::session& session) const { (void)session; }
  virtual std::string ScriptFileName() const = 0;
  // One column: the names of the tables and views the login can see in its schema.
  virtual std::string TableListStatement() const = 0;
  // One column: the names of the indexes the login can see in its schema. Reading it
  // takes no lock on a table.
  virtual std::string IndexListStatement() const = 0;

  virtual TSelectText SelectByHash() const = 0;
  virtual TSelectText SelectNone() const = 0;
  // At least F_BaseDir and F_FullName of the rows of ":value" (a digest).
  virtual TSelectText ValueByHash() const = 0;
  // At least F_BaseDir of the rows whose F_FullName is ":value".
  virtual TSelectText ValueByFullName() const = 0;
  virtual std::string DeleteByHash() const = 0;
  // Either a count(*) of ":value" or, when CountsByFetching, a select whose rows are
  // counted.
  virtual std::string CountByHash() const = 0;
  virtual bool CountsByFetching() const { return false; }
  virtual TSqlStatement FirstRow() const = 0;
  // "select " and rest ("COLUMNS from ... [where ...] order by ..."), limited to its
  // first `rows` rows in the backend's own form.
  virtual std::string SelectFirst(std::string_view rest, std::size_t rows) const;
  // Rows dated before 00:00 (local) of the day `days` days before the day of nowOle.
  virtual TSelectText Expiry(int days, double nowOle, std::vector<std::string>& oValues) const = 0;

  // Statements whose result columns are taken by name, their values bound as ":v1",
  // ":v2"... in the order of Values.
  // A bill's rows in the server's order: those of the key and, when given, the action.
  virtual TSqlStatement BillRows(const std::string& key, const std::optional<std::string>& action) const;
  // Per action of the key: F_KeyID, F_Action, the newest F_Datetime and, as F_Size, the
  // number of rows; shop and user, when not empty, narrow the rows to that F_ShopID and
  // F_UserID.
  virtual TSqlStatement BillGroups(const std::string& key, const std::string& shop, const std::string& user) const;
  // F_KeyID, F_Action and F_Datetime of the rows without a date.
  virtual TSqlStatement UndatedRows() const;
  // The first `rows` rows whose F_AUTOID comes after `after` (empty: from the first), in
  // F_AUTOID order.
  virtual TSqlStatement RowsAfterKey(const std::string& after, std::size_t rows) const;
  // F_KeyID, F_Action and F_Datetime of the newest dated rows, newest first, at most
  // `rows`, from those dated at or before atOrBefore (none: from the newest); shop and
  // user as for BillGroups.
  virtual TSqlStatement NewestRows(std::optional<double> atOrBefore, std::size_t rows, const std::string& shop,
                                   const std::string& user) const;
  // F_Hash of the rows whose F_Hash is one of hashes; every field of the rows whose
  // F_FullName is one of names. At most MostValues() values in one statement.
  virtual TSqlStatement HashesIn(std::span<const std::string> hashes) const;
  virtual TSqlStatement RowsByFullNameIn(std::span<const std::string> names) const;
  // Values one statement binds at most: well below every backend's bound (SQL Server
  // takes 2100 parameters).
  virtual std::size_t MostValues() const { return 500; }

  // The writes of a change log and of the trash. They name every value they bind by
  // ValueName: the new row's fields as kNewRow, the fields of the row as it was read as
  // kReadRow, a trash entry's own as kTrashEntry (0 to kTrashEntryColumns - 1: F_TrashID,
  // F_TrashFile, F_OriginalFile, F_Reason, F_TrashTime). A text depends only on which
  // fields of the read row were NULL (readNulls, bit 1 << field), never on a value, so a
  // connection keeps few of them prepared.
  // Every field of the new row.
  virtual std::string InsertRow() const;
  // Every field set to the new row's, in the row that still holds the read values, a
  // NULL one matching NULL.
  virtual std::string UpdateRow(std::uint16_t readNulls) const;
  virtual std::string DeleteRow(std::uint16_t readNulls) const;
  // One row of LC_TRASH: the entry's fields and every field of one picture row (new row).
  virtual std::string InsertTrashRow() const;
  // The rows of LC_TRASH, oldest entry first, their columns the entry's kTrashEntryColumns
  // followed by every field of the picture row in TPictureField order; with an id, those
  // of that entry alone.
  virtual TSqlStatement TrashRows(const std::optional<std::string>& id) const;
  virtual TSqlStatement DeleteTrashEntry(const std::string& id) const;

  // The named locks of TCatalogueLock, binding the name as ":name". The try gives one
  // row of one integer, 1 when the lock was taken, without waiting; the release gives
  // one such row too, 1 when the lock was held. Empty for a backend without shared
  // locks (SQLite).
  virtual std::string TryLockStatement() const { return {}; }
  virtual std::string UnlockStatement() const { return {}; }
  // The fence of a held lock, each giving one row of one integer (empty: the backend has
  // none, and a held lock is taken on trust). Held: 1 when this very session holds the
  // lock named :name. TransactionLock: inside a transaction, 1 when a transaction-level
  // lock on the same key was taken without waiting (this session's own lock does not
  // stand in its way; another's does). ShortTimeouts: for the rest of the transaction,
  // statements and lock waits are cut off after a few seconds (its row: 1).
  virtual std::string HeldLockStatement() const { return {}; }
  virtual std::string TransactionLockStatement() const { return {}; }
  virtual std::string ShortTimeoutsStatement() const { return {}; }
  // Session locks on digests' keys (:keys, the integers as an array literal "{1,2,3}"),
  // taken in the order given, each waited for up to the timeout set by
  // DigestWaitStatement for the rest of the transaction; ReleaseAll gives up every
  // session lock of the connection. Each gives one row of one integer. Empty: the
  // backend has none.
  virtual std::string DigestLockStatement() const { return {}; }
  virtual std::string DigestWaitStatement() const { return {}; }
  virtual std::string ReleaseAllLocksStatement() const { return {}; }

  // The names of the result columns of a caller's statement, learnt without running it
  // (the statement may change rows). Raises soci::soci_error.
  virtual std::vector<std::string> ResultColumns(soci::session& session, const std::string& text) const;

  // F_Datetime as the text bound for it, and the expressions that compare and store it.
  virtual std::string TimestampText(double ole) const;
  virtual std::string TimestampValue(std::string_view placeholder) const { return std::string(placeholder); }
  virtual std::string TimestampColumn() const { return "F_Datetime"; }
  // The key as this system writes it ("{...}"), from the server's text form.
  virtual std::string KeyFromDatabase(std::string text) const { return text; }

  virtual void Begin(soci::session& session) const;
  virtual void Commit(soci::session& session) const;
  virtual void Rollback(soci::session& session) const;

 private:
  // ":<row><field>", in the expression that stores F_Datetime.
  std::string RowValue(std::string_view row, TPictureField field) const;
  // The read row's fields, each equal to its bound value or NULL.
  std::string MatchesReadRow(std::uint16_t readNulls) const;
};

inline constexpr std::string_view kNewRow = "n", kReadRow = "o", kTrashEntry = "t";
inline constexpr int kTrashEntryColumns = 5;
// The name (without ':') that a write statement gives the value of one column: the
// row's prefix and the column's number (a field's is its place in TPictureField).
std::string ValueName(std::string_view row, int column);

// Splits a schema script into statements: at lines that hold only "GO" and after a ";"
// that ends a line. Lines starting with "--" are dropped.
std::vector<std::string> SplitScript(std::string_view script);

// The midnight (local wall clock, OLE date) of the day `days` days before nowOle's day.
double ExpiryCutoff(int days, double nowOle);

}  // namespace picserver
