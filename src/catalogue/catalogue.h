#pragma once
// The picture catalogue: rows of LC_PHOTOLIST, result packets that outlive their
// connection, data sets with change logs, and TQueryHelp, the only road into the
// catalogue for the rest of the system. The pool itself is in db_pool.h.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace picserver {

// The fields of LC_PHOTOLIST in table order.
enum class TPictureField : int {
  F_AUTOID,
  F_FullName,
  F_Hash,
  F_Size,
  F_Name,
  F_Action,
  F_Datetime,
  F_BaseDir,
  F_KeyID,
  F_UserID,
  F_ShopID
};
inline constexpr int kPictureFieldCount = 11;
inline constexpr std::string_view kPictureFieldNames[kPictureFieldCount] = {
    "F_AUTOID",   "F_FullName", "F_Hash",  "F_Size",   "F_Name",  "F_Action",
    "F_Datetime", "F_BaseDir",  "F_KeyID", "F_UserID", "F_ShopID"};

// One row of LC_PHOTOLIST. F_Datetime is an OLE date (local time, common/ole_date.h).
// A field read as SQL NULL has its bit in NullMask and its value at the default; it is
// written back as NULL only while its value stays unchanged.
struct PictureRecord {
  std::string F_AUTOID;
  std::string F_FullName;
  std::string F_Hash;
  std::int32_t F_Size = 0;
  std::string F_Name;
  std::string F_Action;
  double F_Datetime = 0;
  std::string F_BaseDir;
  std::string F_KeyID;
  std::string F_UserID;
  std::string F_ShopID;
  std::uint16_t NullMask = 0;

  bool IsNull(TPictureField f) const { return (NullMask >> static_cast<int>(f)) & 1; }
  // The field's string; nullptr for the two that are not text, F_Size and F_Datetime.
  const std::string* Text(TPictureField f) const;
  std::string* Text(TPictureField f) { return const_cast<std::string*>(std::as_const(*this).Text(f)); }
  bool operator==(const PictureRecord&) const = default;
};

// A query result: every row with all eleven fields. A plain value, independent of any
// connection.
struct TDataPacket {
  std::vector<PictureRecord> Rows;
};

// One logged change. Old holds the values the row was read with (empty for Insert);
// New the values to write (empty for Delete).
struct TChange {
  enum class TKind { Insert, Update, Delete };
  TKind Kind = TKind::Insert;
  PictureRecord Old;
  PictureRecord New;
};
// A change packet, applied by TQueryHelp::Save in one transaction.
using TDelta = std::vector<TChange>;

// A client data set: rows loaded from a packet plus a change log of appended, edited
// and deleted rows. Not thread-safe; owned by one task.
class TPictureDataSet {
 public:
  TPictureDataSet() = default;
  explicit TPictureDataSet(TDataPacket packet);

  std::size_t RecordCount() const { return FRows.size(); }
  const PictureRecord& Row(std::size_t index) const { return FRows.at(index).Current; }
  // Index of the first row whose field equals value (compared as text; F_Size and
  // F_Datetime in their decimal form), if any.
  std::optional<std::size_t> Locate(TPictureField field, std::string_view value) const;

  void Append(PictureRecord row);
  // Replaces the row's values; the change log keeps the values it was first read with.
  void Edit(std::size_t index, PictureRecord values);
  void Delete(std::size_t index);

  // The pending changes, in the order they were made (one entry per row).
  TDelta Delta() const;
  std::size_t ChangeCount() const;
  // Accepts the pending changes as read values (after a successful save).
  void MergeChangeLog();

 private:
  struct Entry {
    PictureRecord Current;
    std::optional<PictureRecord> Read;  // empty for appended rows
    bool Appended = false;
    bool Edited = false;
    std::size_t Order = 0;
  };
  // A deque, as the cleaner deletes every row it goes through from the front: a vector
  // made a run over n expired rows take time in n squared (20 s for 20,000 rows).
  std::deque<Entry> FRows;
  std::vector<Entry> FDeleted;
  std::size_t FNextOrder = 0;
};

// A statement with its values. Text uses SOCI placeholders (":v1", ":v2", ...) which
// are bound in the order of Values; values never enter the text.
struct TSqlStatement {
  std::string Text;
  std::vector<std::string> Values;
};

// Raised by the lookups that hand database errors to their callers, and when no
// connection can be had (the pool's MaxCount reached, or no pool installed).
class TCatalogueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Class operations only. Each borrows one connection from the process-wide pool and
// returns it on every path. Callable from any thread.
class TQueryHelp {
 public:
  TQueryHelp() = delete;

  // True when at least one row was deleted. Raises TCatalogueError.
  static bool DeleteByHash(const std::string& pvFileHash);
  // The rows of a digest; an empty digest gives a packet with no rows (the structure
  // for new rows). On error logs "Error: " and the message and gives nothing.
  static std::optional<TDataPacket> GetByHash(const std::string& pvFileHash);
  // Number of rows with the digest; -1 after logging "Error: " when the query fails.
  static int GetCountByHash(const std::string& pvFileHash);
  // Applies the delta in one transaction. oErrorCount: 0 when all applied, above 0 when
  // changes matched no row (all rolled back, oMessage empty), -1 when an error escaped
  // (oMessage holds it, and it is logged alone).
  static void Save(const TDelta& aDelta, int& oErrorCount, std::string& oMessage);
  // First row of the digest: F_BaseDir and F_FullName; both empty when none. Raises.
  static bool GetValueByHash(const std::string& pvFileHash, std::string& oBaseDir, std::string& oFullName);
  // First row whose F_FullName equals the name: F_BaseDir; empty when none. Raises.
  static bool GetValueByFullName(const std::string& pvFullName, std::string& oBaseDir);
  // Runs a complete statement over LC_PHOTOLIST, once (it may change rows); columns are
  // taken by field name. On error logs "Error: " and the message and gives nothing.
  static std::optional<TDataPacket> GetData(const TSqlStatement& pvStatement);
  // Rows dated before 00:00 of the day ExpireDays days ago (local time). On error logs
  // "Error: ", gives 0 and leaves oData empty.
  static int GetDataByExpireDays(int ExpireDays, std::optional<TDataPacket>& oData);
  // The first row of LC_PHOTOLIST in the backend's own "first row" form (the packet
  // holds no row when the table is empty). Errors as GetData.
  static std::optional<TDataPacket> GetFirstRow();
  // One page of a walk over every row in F_AUTOID order, which holds no connection
  // between pages: the first `rows` rows whose key comes after `after` (empty: from the
  // first row), read through the key's index. Errors as GetData.
  static std::optional<TDataPacket> GetRowsAfterKey(const std::string& after, std::size_t rows);
  // F_KeyID, F_Action and F_Datetime of the newest rows, newest first, at most `rows` of
  // them, from those dated at or before atOrBefore (an OLE date; none: from the newest);
  // rows without a date are left out. Read through the index on F_Datetime. Errors as
  // GetData.
  // shop and user, when not empty, narrow the rows to that F_ShopID and F_UserID.
  static std::optional<TDataPacket> GetNewestRows(std::optional<double> atOrBefore, std::size_t rows,
                                                  const std::string& shop = {}, const std::string& user = {});
  // The rows of a bill, in the server's order: those of the key and, when given, the
  // action (an empty action is matched as one). Errors as GetData.
  static std::optional<TDataPacket> GetBill(const std::string& pvKeyID,
                                            const std::optional<std::string>& pvAction = std::nullopt);
  // One row per action of the key: F_KeyID, F_Action, the newest F_Datetime and, in
  // F_Size, the number of rows; shop and user, when not empty, narrow the rows counted to
  // that F_ShopID and F_UserID. Errors as GetData.
  static std::optional<TDataPacket> GetBillGroups(const std::string& pvKeyID, const std::string& shop = {},
                                                  const std::string& user = {});
  // F_KeyID, F_Action and F_Datetime of every row without a date. Errors as GetData.
  static std::optional<TDataPacket> GetUndatedRows();
  // F_Hash of the rows whose digest is one of pvHashes; every field of the rows whose
  // F_FullName is one of pvNames. Any number of values (read a slice of them per
  // statement); none gives no rows without asking the catalogue. Errors as GetData.
  static std::optional<TDataPacket> GetHashesIn(const std::vector<std::string>& pvHashes);
  static std::optional<TDataPacket> GetByFullNames(const std::vector<std::string>& pvNames);
};

// A file that a delete or a replacement took out of the store, with the catalogue rows
// that went with it; LC_TRASH holds them, out of the legacy routes' sight.
struct TTrashEntry {
  // Its name below the storage directory's trash/, in the wire form: the file's own path
  // below the storage directory with "~" and the time (UTC) appended. Unique.
  std::string Id;
  bool HasFile = false;      // the file itself was kept (at trash/Id)
  std::string OriginalFile;  // below the storage directory, in the wire form
  std::string Reason;        // "delete" or "replace"
  std::string Time;          // when, "YYYY-MM-DDTHH:MM:SS.mmmZ"
  std::vector<PictureRecord> Rows;
};

// The trash's catalogue side. Class operations; each borrows one connection and raises
// TCatalogueError.
class TTrashRows {
 public:
  TTrashRows() = delete;

  // Moves the rows of the digest from LC_PHOTOLIST into LC_TRASH under the entry (its
  // Rows are not read), in one transaction; an entry with a file and no rows is kept as
  // one row without picture fields. The rows moved.
  static std::vector<PictureRecord> TakeByHash(const TTrashEntry& aEntry, const std::string& pvFileHash);
  // The same for the rows whose F_BaseDir and F_FullName (trimmed) are the given ones and
  // whose digest is not pvKeepHash: the rows of a file's replaced content.
  static std::vector<PictureRecord> TakeByPlace(const TTrashEntry& aEntry, const std::string& pvBaseDir,
                                                const std::string& pvFullName, const std::string& pvKeepHash);
  // Keeps rows already deleted from LC_PHOTOLIST (by the caller's own save) in LC_TRASH
  // under the entry, in one transaction; none kept as for TakeByHash.
  static void Keep(const TTrashEntry& aEntry, const std::vector<PictureRecord>& aRows);
  // Every entry, oldest first.
  static std::vector<TTrashEntry> List();
  // The entry, if it exists.
  static std::optional<TTrashEntry> Find(const std::string& pvId);
  // Puts the entry's rows back into LC_PHOTOLIST as they were and forgets the entry, in
  // one transaction. False when there is no such entry.
  static bool Restore(const std::string& pvId);
  // Forgets the entry.
  static void Forget(const std::string& pvId);
};

// A lock named in the catalogue database, which keeps apart the nodes that share one
// catalogue: a PostgreSQL advisory lock, a SQL Server application lock. It is taken once,
// without waiting, and held on a pooled connection lent to it alone until destruction,
// which releases it and returns the connection; when that connection (or its node) dies,
// the server drops the lock. SQLite has no such lock and is one node per home: there every
// lock is held at once and Shared is false. Not thread-safe; owned by one task.
class TCatalogueLock {
 public:
  enum class TState {
    Held,    // this node holds it
    Busy,    // another connection holds it
    Failed,  // the database could not be asked; "Error: " and the message were logged
  };
  explicit TCatalogueLock(const std::string& pvName);
  ~TCatalogueLock();

  TState State() const { return FState; }
  bool Held() const { return FState == TState::Held; }
  // Whether the lock lives in a database that other nodes can share.
  bool Shared() const { return FShared; }

  // The fence. Whether this node can still prove that it holds the lock: asked on the
  // lock's own connection, under a short statement timeout, whether its session holds
  // it. A lock that is not shared is always held. Once it cannot be proven (the server
  // no longer knows it, or cannot be asked), the lock counts as lost for good: the loss
  // is logged once, "Error: 数据库锁已丢失:" and the name, and counted
  // (CatalogueLocksLost).
  bool Confirm();
  bool Lost() const { return FLost; }
  // Saves the delta as TQueryHelp::Save does, but in a transaction on the lock's own
  // connection that first proves the lock (its session holds it, and a transaction-level
  // lock on the same key is taken), so that a node that has lost the lock commits no
  // row: its session is gone with the lock, and the transaction with it. A lost lock
  // gives oErrorCount -1 and oMessage "数据库锁已丢失:" and the name. A lock that is not
  // shared saves through TQueryHelp::Save.
  void Save(const TDelta& aDelta, int& oErrorCount, std::string& oMessage);
  // Takes a lock per digest on the lock's connection, in a fixed order (of their keys,
  // so that two nodes never wait for each other), waiting up to 30 s for each, and holds
  // them until destruction: nodes filing the same content do so one after the other.
  // False (logged) when they cannot all be had. Nothing to do for a lock that is not shared.
  bool LockDigests(const std::vector<std::string>& pvHashes);

  TCatalogueLock(const TCatalogueLock&) = delete;
  TCatalogueLock& operator=(const TCatalogueLock&) = delete;

 private:
  struct TLoanHolder;
  std::unique_ptr<TLoanHolder> FLoan;  // only while a database lock is held
  std::string FName;
  TState FState = TState::Failed;
  bool FShared = false;
  bool FLost = false;
  bool FDigests = false;  // digest locks taken on the connection
  void NoteLost();
};

// Locks of TCatalogueLock found lost since the process started (all threads).
std::int64_t CatalogueLocksLost();

}  // namespace picserver
