#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <span>

#include "catalogue/catalogue.h"
#include "catalogue/db_pool.h"
#include "catalogue/dm_data.h"
#include "common/logger.h"
#include "common/ole_date.h"
#include "common/text.h"

namespace picserver {
namespace {

using enum TPictureField;

// One borrowed connection, returned on every path.
class TLoan {
 public:
  TLoan() : FPool(DBPool()) {
    if (!FPool) throw TCatalogueError("数据库连接池未建立");
    FConnection = FPool->Lock();
    if (!FConnection) throw TCatalogueError("数据库连接数已达上限 (MaxCount)，无法取得连接");
  }
  ~TLoan() {
    try {
      FPool->Unlock(FConnection);
    } catch (const std::exception& e) {
      logMessage(std::string("Error: ") + e.what());
    }
  }
  TDMData& operator*() const { return *FConnection; }
  TDMData* operator->() const { return FConnection; }

  TLoan(const TLoan&) = delete;
  TLoan& operator=(const TLoan&) = delete;

 private:
  std::shared_ptr<TDBPool> FPool;
  TDMData* FConnection = nullptr;
};

// The one error policy inside: catalogue work raises, and every failure on a connection
// leaves it as TCatalogueError after the connection forgot its prepared statements (and
// its link, when that is gone). The operations whose callers act at once let it pass;
// the others log it at one place, Logging, and give their empty result.
template <class Work>
auto Guarded(TDMData& connection, Work&& work) {
  try {
    return work(connection);
  } catch (const std::exception& e) {
    connection.NoteFailure();
    if (dynamic_cast<const TCatalogueError*>(&e)) throw;
    throw TCatalogueError(e.what());
  }
}

// Work on a connection borrowed for it alone.
template <class Work>
auto OnLoan(Work&& work) {
  TLoan loan;
  return Guarded(*loan, work);
}

// Runs work, a failure logged as prefix and message (and kept in oMessage when given)
// instead of raised.
template <class Work>
auto Logging(Work&& work, std::string_view prefix = "Error: ", std::string* oMessage = nullptr)
    -> std::optional<decltype(work())> {
  try {
    return work();
  } catch (const std::exception& e) {
    if (oMessage) *oMessage = e.what();
    logMessage(std::string(prefix) + e.what());
    return std::nullopt;
  }
}

template <class Work>
auto Logged(Work&& work, std::string_view prefix = "Error: ", std::string* oMessage = nullptr) {
  return Logging([&] { return OnLoan(work); }, prefix, oMessage);
}

void SetNull(PictureRecord& record, TPictureField field) {
  record.NullMask |= static_cast<std::uint16_t>(1u << static_cast<int>(field));
}

// A field read as NULL goes back as NULL while its value is still the default.
bool WritesNull(const PictureRecord& r, TPictureField field) {
  if (!r.IsNull(field)) return false;
  if (const std::string* text = r.Text(field)) return text->empty();
  return field == F_Size ? r.F_Size == 0 : r.F_Datetime == 0;
}

// The values of one of the dialect's write statements, bound by the names it gives them,
// run through the connection's prepared changes.
class TChangeStatement {
 public:
  explicit TChangeStatement(TDMData& connection) : FConnection(connection), FDialect(connection.Dialect()) {}

  // Every field of the record, named as the given row's (kNewRow, kReadRow).
  void BindRow(std::string_view row, const PictureRecord& record) {
    for (int i = 0; i < kPictureFieldCount; ++i) BindField(row, record, static_cast<TPictureField>(i));
  }

  // The fields of the row as it was read that are not NULL; gives those that are (the
  // shape of the dialect's condition).
  std::uint16_t BindReadRow(const PictureRecord& old) {
    std::uint16_t nulls = 0;
    for (int i = 0; i < kPictureFieldCount; ++i) {
      auto field = static_cast<TPictureField>(i);
      if (WritesNull(old, field))
        nulls |= static_cast<std::uint16_t>(1u << i);
      else
        BindField(kReadRow, old, field);
    }
    return nulls;
  }

  void BindText(std::string name, const std::string& text) {
    TBoundValue& v = FValues.emplace_back();
    v.Name = std::move(name);
    v.Text = text;
  }

  long long Execute(const std::string& text) { return FConnection.PreparedChange(text, FValues).Execute(FValues); }

 private:
  void BindField(std::string_view row, const PictureRecord& record, TPictureField field) {
    TBoundValue& v = FValues.emplace_back();
    v.Name = ValueName(row, static_cast<int>(field));
    v.Indicator = WritesNull(record, field) ? soci::i_null : soci::i_ok;
    if (field == F_Size) {
      v.IsInteger = true;
      v.Integer = record.F_Size;
    } else if (field == F_Datetime) {
      v.Text = FDialect.TimestampText(record.F_Datetime);
    } else {
      v.Text = *record.Text(field);
    }
  }

  TDMData& FConnection;
  const TDialect& FDialect;
  std::deque<TBoundValue> FValues;
};

// Rows affected by one change of the log.
long long ApplyChange(TDMData& connection, const TChange& change) {
  TChangeStatement statement(connection);
  const TDialect& dialect = connection.Dialect();
  switch (change.Kind) {
    case TChange::TKind::Insert:
      statement.BindRow(kNewRow, change.New);
      return statement.Execute(dialect.InsertRow());
    case TChange::TKind::Update: {
      statement.BindRow(kNewRow, change.New);
      const std::uint16_t nulls = statement.BindReadRow(change.Old);
      return statement.Execute(dialect.UpdateRow(nulls));
    }
    case TChange::TKind::Delete: {
      const std::uint16_t nulls = statement.BindReadRow(change.Old);
      return statement.Execute(dialect.DeleteRow(nulls));
    }
  }
  return 0;
}

// Failed changes: 0 when every change was applied and committed, 1 when one matched no
// row (and everything was rolled back). Errors are raised after a rollback.
// What ApplyDelta gives when prove, run first inside its transaction, said no.
constexpr int kNotProven = -2;

int ApplyDelta(TDMData& connection, const TDelta& delta, const std::function<bool(TDMData&)>& prove = {}) {
  soci::session& session = connection.Session();
  const TDialect& dialect = connection.Dialect();
  dialect.Begin(session);
  try {
    if (prove && !prove(connection)) {
      dialect.Rollback(session);
      return kNotProven;
    }
    for (const TChange& change : delta) {
      if (ApplyChange(connection, change) < 1) {
        dialect.Rollback(session);
        return 1;
      }
    }
    dialect.Commit(session);
    return 0;
  } catch (...) {
    try {
      dialect.Rollback(session);
    } catch (const std::exception&) {
    }
    throw;
  }
}

std::optional<TPictureField> FieldByName(std::string_view name) {
  for (int i = 0; i < kPictureFieldCount; ++i)
    if (SameTextAscii(kPictureFieldNames[i], name)) return static_cast<TPictureField>(i);
  return std::nullopt;
}

void AssignCell(PictureRecord& record, TPictureField field, const TDialect& dialect, std::string text) {
  if (field == F_AUTOID)
    record.F_AUTOID = dialect.KeyFromDatabase(std::move(text));
  else
    AssignFieldText(record, field, text);
}

// Runs a caller's statement once, with every column read as text (the client libraries
// hand timestamps over without their milliseconds otherwise); the fields of
// LC_PHOTOLIST are taken by column name. The columns of a text are learnt without
// running it, once per connection.
TDataPacket RunStatement(TDMData& connection, const TSqlStatement& sql) {
  const TDMData::TColumnFields* fields = connection.TextShape(sql.Text);
  if (!fields) {
    TDMData::TColumnFields named;
    for (const std::string& name : connection.Dialect().ResultColumns(connection.Session(), sql.Text))
      named.push_back(FieldByName(name));
    fields = &connection.RememberTextShape(sql.Text, std::move(named));
  }
  std::vector<std::string> values = sql.Values;  // bound by reference while the statement lives
  std::vector<std::string> cells(fields->size());
  std::vector<soci::indicator> indicators(fields->size());
  soci::statement statement(connection.Session());
  for (std::size_t i = 0; i < cells.size(); ++i) statement.exchange(soci::into(cells[i], indicators[i]));
  for (std::string& v : values) statement.exchange(soci::use(v));
  statement.alloc();
  statement.prepare(sql.Text);
  statement.define_and_bind();
  TDataPacket packet;
  bool got = statement.execute(true);
  while (got) {
    PictureRecord record;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      std::optional<TPictureField> field = (*fields)[i];
      if (!field) continue;
      if (indicators[i] == soci::i_null)
        SetNull(record, *field);
      else
        AssignCell(record, *field, connection.Dialect(), cells[i]);
    }
    packet.Rows.push_back(std::move(record));
    got = statement.fetch();
  }
  return packet;
}

TDataPacket Collect(TPreparedSelect& select, const std::string& value, const TDialect& dialect) {
  TDataPacket packet;
  select.Run(value, dialect, [&](const PictureRecord& r) { packet.Rows.push_back(r); });
  return packet;
}

// The first row of a kept select, as the server returns it.
std::optional<PictureRecord> FirstRow(TDMData::TSlot slot, const std::string& value) {
  return OnLoan([&](TDMData& c) {
    std::optional<PictureRecord> first;
    c.Prepared(slot).Run(value, c.Dialect(), [&](const PictureRecord& r) {
      if (!first) first = r;
    });
    return first;
  });
}

}  // namespace

bool TQueryHelp::DeleteByHash(const std::string& pvFileHash) {
  return OnLoan([&](TDMData& c) {
    std::string value = pvFileHash;
    soci::statement statement = (c.Session().prepare << c.Dialect().DeleteByHash(), soci::use(value, "value"));
    statement.execute(true);
    return statement.get_affected_rows() > 0;
  });
}

std::optional<TDataPacket> TQueryHelp::GetByHash(const std::string& pvFileHash) {
  return Logged([&](TDMData& c) {
    if (pvFileHash.empty()) return Collect(c.Prepared(TDMData::TSlot::None), {}, c.Dialect());
    return Collect(c.Prepared(TDMData::TSlot::ByHash), pvFileHash, c.Dialect());
  });
}

int TQueryHelp::GetCountByHash(const std::string& pvFileHash) {
  return Logged([&](TDMData& c) { return static_cast<int>(c.CountRows(pvFileHash)); }).value_or(-1);
}

void TQueryHelp::Save(const TDelta& aDelta, int& oErrorCount, std::string& oMessage) {
  oMessage.clear();
  oErrorCount = Logged([&](TDMData& c) { return ApplyDelta(c, aDelta); }, "", &oMessage).value_or(-1);
}

bool TQueryHelp::GetValueByHash(const std::string& pvFileHash, std::string& oBaseDir, std::string& oFullName) {
  oBaseDir.clear();
  oFullName.clear();
  std::optional<PictureRecord> row = FirstRow(TDMData::TSlot::ValueByHash, pvFileHash);
  if (!row) return false;
  oBaseDir = row->F_BaseDir;
  oFullName = row->F_FullName;
  return true;
}

bool TQueryHelp::GetValueByFullName(const std::string& pvFullName, std::string& oBaseDir) {
  oBaseDir.clear();
  std::optional<PictureRecord> row = FirstRow(TDMData::TSlot::ValueByFullName, pvFullName);
  if (!row) return false;
  oBaseDir = row->F_BaseDir;
  return true;
}

std::optional<TDataPacket> TQueryHelp::GetData(const TSqlStatement& pvStatement) {
  return Logged([&](TDMData& c) { return RunStatement(c, pvStatement); });
}

std::optional<TDataPacket> TQueryHelp::GetFirstRow() {
  return Logged([&](TDMData& c) { return RunStatement(c, c.Dialect().FirstRow()); });
}

std::optional<TDataPacket> TQueryHelp::GetRowsAfterKey(const std::string& after, std::size_t rows) {
  return Logged([&](TDMData& c) { return RunStatement(c, c.Dialect().RowsAfterKey(after, rows)); });
}

std::optional<TDataPacket> TQueryHelp::GetNewestRows(std::optional<double> atOrBefore, std::size_t rows,
                                                     const std::string& shop, const std::string& user) {
  return Logged([&](TDMData& c) { return RunStatement(c, c.Dialect().NewestRows(atOrBefore, rows, shop, user)); });
}

std::optional<TDataPacket> TQueryHelp::GetBill(const std::string& pvKeyID, const std::optional<std::string>& pvAction) {
  return Logged([&](TDMData& c) { return RunStatement(c, c.Dialect().BillRows(pvKeyID, pvAction)); });
}

std::optional<TDataPacket> TQueryHelp::GetBillGroups(const std::string& pvKeyID, const std::string& shop,
                                                     const std::string& user) {
  return Logged([&](TDMData& c) { return RunStatement(c, c.Dialect().BillGroups(pvKeyID, shop, user)); });
}

std::optional<TDataPacket> TQueryHelp::GetUndatedRows() {
  return Logged([&](TDMData& c) { return RunStatement(c, c.Dialect().UndatedRows()); });
}

namespace {

// The rows of one statement per slice of values, on one connection.
template <class Statement>
std::optional<TDataPacket> InSlices(const std::vector<std::string>& values, Statement&& statement) {
  if (values.empty()) return TDataPacket{};
  return Logged([&](TDMData& c) {
    const std::size_t slice = std::max<std::size_t>(1, c.Dialect().MostValues());
    TDataPacket all;
    for (std::size_t first = 0; first < values.size(); first += slice) {
      const auto part = std::span(values).subspan(first, std::min(slice, values.size() - first));
      TDataPacket rows = RunStatement(c, statement(c.Dialect(), part));
      all.Rows.insert(all.Rows.end(), std::make_move_iterator(rows.Rows.begin()),
                      std::make_move_iterator(rows.Rows.end()));
    }
    return all;
  });
}

}  // namespace

std::optional<TDataPacket> TQueryHelp::GetHashesIn(const std::vector<std::string>& pvHashes) {
  return InSlices(pvHashes, [](const TDialect& d, std::span<const std::string> part) { return d.HashesIn(part); });
}

std::optional<TDataPacket> TQueryHelp::GetByFullNames(const std::vector<std::string>& pvNames) {
  return InSlices(pvNames,
                  [](const TDialect& d, std::span<const std::string> part) { return d.RowsByFullNameIn(part); });
}

int TQueryHelp::GetDataByExpireDays(int ExpireDays, std::optional<TDataPacket>& oData) {
  oData = Logged([&](TDMData& c) {
    std::vector<std::string> values;
    TSelectText select = c.Dialect().Expiry(ExpireDays, NowOleDate(), values);
    TPreparedSelect statement(c.Session(), select, !values.empty());
    return Collect(statement, values.empty() ? std::string() : values.front(), c.Dialect());
  });
  return oData ? static_cast<int>(oData->Rows.size()) : 0;
}

namespace {

// Runs work in a transaction of the connection, committed when work returns; anything
// it raises rolls it back and passes on.
template <class Work>
auto InTransaction(TDMData& connection, Work&& work) {
  soci::session& session = connection.Session();
  const TDialect& dialect = connection.Dialect();
  dialect.Begin(session);
  try {
    auto result = work();
    dialect.Commit(session);
    return result;
  } catch (...) {
    try {
      dialect.Rollback(session);
    } catch (const std::exception&) {
    }
    throw;
  }
}

// The trash: an entry is one or more rows of LC_TRASH that share F_TrashID, each holding
// the entry's fields and one picture row (all NULL for an entry whose file had no row).

// The picture fields of an entry whose file had no row: all NULL.
PictureRecord NoPicture() {
  PictureRecord none;
  none.NullMask = static_cast<std::uint16_t>((1u << kPictureFieldCount) - 1);
  return none;
}

void InsertTrashRow(TDMData& connection, const TTrashEntry& entry, const PictureRecord& row) {
  TChangeStatement statement(connection);
  const std::string own[kTrashEntryColumns] = {entry.Id, entry.HasFile ? entry.Id : std::string(), entry.OriginalFile,
                                               entry.Reason, entry.Time};
  for (int i = 0; i < kTrashEntryColumns; ++i) statement.BindText(ValueName(kTrashEntry, i), own[i]);
  statement.BindRow(kNewRow, row);
  statement.Execute(connection.Dialect().InsertTrashRow());
}

// Deletes each row as it was read (a row changed meanwhile stays) and keeps it in the
// trash, in one transaction.
std::vector<PictureRecord> MoveToTrash(TDMData& connection, const TTrashEntry& entry,
                                       const std::vector<PictureRecord>& rows) {
  return InTransaction(connection, [&] {
    std::vector<PictureRecord> moved;
    for (const PictureRecord& row : rows) {
      if (ApplyChange(connection, TChange{TChange::TKind::Delete, row, {}}) < 1) continue;
      InsertTrashRow(connection, entry, row);
      moved.push_back(row);
    }
    if (moved.empty() && entry.HasFile) InsertTrashRow(connection, entry, NoPicture());
    return moved;
  });
}

// The entries of LC_TRASH, oldest first; with an id, that entry alone.
std::vector<TTrashEntry> LoadTrash(TDMData& connection, const std::string* pvId) {
  const TSqlStatement select = connection.Dialect().TrashRows(pvId ? std::optional<std::string>(*pvId) : std::nullopt);
  std::vector<std::string> values = select.Values;  // bound by reference while the statement lives
  constexpr int kColumns = kTrashEntryColumns + kPictureFieldCount;
  std::vector<std::string> cells(kColumns);
  std::vector<soci::indicator> indicators(kColumns);
  soci::statement statement(connection.Session());
  for (int i = 0; i < kColumns; ++i) statement.exchange(soci::into(cells[i], indicators[i]));
  for (std::string& v : values) statement.exchange(soci::use(v));
  statement.alloc();
  statement.prepare(select.Text);
  statement.define_and_bind();
  std::vector<TTrashEntry> entries;
  bool got = statement.execute(true);
  while (got) {
    auto cell = [&](int i) { return indicators[i] == soci::i_null ? std::string() : cells[i]; };
    if (entries.empty() || entries.back().Id != cell(0)) {
      TTrashEntry& entry = entries.emplace_back();
      entry.Id = cell(0);
      entry.HasFile = !cell(1).empty();
      entry.OriginalFile = cell(2);
      entry.Reason = cell(3);
      entry.Time = cell(4);
    }
    if (indicators[kTrashEntryColumns] != soci::i_null) {
      PictureRecord row;
      for (int i = 0; i < kPictureFieldCount; ++i) {
        const auto field = static_cast<TPictureField>(i);
        if (indicators[kTrashEntryColumns + i] == soci::i_null)
          SetNull(row, field);
        else
          AssignCell(row, field, connection.Dialect(), cells[kTrashEntryColumns + i]);
      }
      entries.back().Rows.push_back(std::move(row));
    }
    got = statement.fetch();
  }
  return entries;
}

void DeleteTrashEntry(TDMData& connection, const std::string& pvId) {
  const TSqlStatement change = connection.Dialect().DeleteTrashEntry(pvId);
  std::vector<std::string> values = change.Values;
  soci::statement statement(connection.Session());
  for (std::string& v : values) statement.exchange(soci::use(v));
  statement.alloc();
  statement.prepare(change.Text);
  statement.define_and_bind();
  statement.execute(true);
}

}  // namespace

std::vector<PictureRecord> TTrashRows::TakeByHash(const TTrashEntry& aEntry, const std::string& pvFileHash) {
  return OnLoan([&](TDMData& c) {
    const TDataPacket rows =
        pvFileHash.empty() ? TDataPacket{} : Collect(c.Prepared(TDMData::TSlot::ByHash), pvFileHash, c.Dialect());
    return MoveToTrash(c, aEntry, rows.Rows);
  });
}

std::vector<PictureRecord> TTrashRows::TakeByPlace(const TTrashEntry& aEntry, const std::string& pvBaseDir,
                                                   const std::string& pvFullName, const std::string& pvKeepHash) {
  return OnLoan([&](TDMData& c) {
    std::vector<PictureRecord> rows;
    for (PictureRecord& row : RunStatement(c, c.Dialect().RowsByFullNameIn(std::span(&pvFullName, 1))).Rows)
      if (Trim(row.F_BaseDir) == Trim(pvBaseDir) && row.F_Hash != pvKeepHash) rows.push_back(std::move(row));
    return MoveToTrash(c, aEntry, rows);
  });
}

void TTrashRows::Keep(const TTrashEntry& aEntry, const std::vector<PictureRecord>& aRows) {
  OnLoan([&](TDMData& c) {
    return InTransaction(c, [&] {
      for (const PictureRecord& row : aRows) InsertTrashRow(c, aEntry, row);
      if (aRows.empty() && aEntry.HasFile) InsertTrashRow(c, aEntry, NoPicture());
      return 0;
    });
  });
}

std::vector<TTrashEntry> TTrashRows::List() {
  return OnLoan([&](TDMData& c) { return LoadTrash(c, nullptr); });
}

std::optional<TTrashEntry> TTrashRows::Find(const std::string& pvId) {
  return OnLoan([&](TDMData& c) -> std::optional<TTrashEntry> {
    auto entries = LoadTrash(c, &pvId);
    if (entries.empty()) return std::nullopt;
    return std::move(entries.front());
  });
}

bool TTrashRows::Restore(const std::string& pvId) {
  return OnLoan([&](TDMData& c) {
    const auto entries = LoadTrash(c, &pvId);
    if (entries.empty()) return false;
    return InTransaction(c, [&] {
      for (const PictureRecord& row : entries.front().Rows) ApplyChange(c, TChange{TChange::TKind::Insert, {}, row});
      DeleteTrashEntry(c, pvId);
      return true;
    });
  });
}

void TTrashRows::Forget(const std::string& pvId) {
  OnLoan([&](TDMData& c) {
    DeleteTrashEntry(c, pvId);
    return 0;
  });
}

struct TCatalogueLock::TLoanHolder {
  TLoan Loan;
};

namespace {

// Runs a lock statement of the dialect with the name bound; its one integer, as a truth.
bool RunLockStatement(TDMData& connection, const std::string& text, const std::string& pvName) {
  std::string name = pvName;
  int result = 0;
  connection.Session() << text, soci::use(name, "name"), soci::into(result);
  return result == 1;
}

// A statement of the dialect that gives one integer, with nothing bound.
int RunIntStatement(TDMData& connection, const std::string& text) {
  int result = 0;
  connection.Session() << text, soci::into(result);
  return result;
}

// Inside a transaction: the short timeouts, then this session's lock and a
// transaction-level lock on its key.
bool ProveLock(TDMData& connection, const std::string& pvName) {
  const TDialect& dialect = connection.Dialect();
  RunIntStatement(connection, dialect.ShortTimeoutsStatement());
  return RunLockStatement(connection, dialect.HeldLockStatement(), pvName) &&
         RunLockStatement(connection, dialect.TransactionLockStatement(), pvName);
}

// A digest's lock key: its first 32 bits. The keys space digests evenly, and two that
// share a key only make one filing wait for the other.
int DigestKey(const std::string& pvHash) {
  std::uint32_t key = 0;
  for (std::size_t i = 0; i < 8 && i < pvHash.size(); ++i) {
    const char c = pvHash[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : 0;
    key = key << 4 | static_cast<std::uint32_t>(digit);
  }
  return static_cast<int>(key);
}

std::atomic<std::int64_t> GLocksLost{0};

}  // namespace

std::int64_t CatalogueLocksLost() { return GLocksLost.load(); }

TCatalogueLock::TCatalogueLock(const std::string& pvName) : FName(pvName) {
  FState = Logging([&] {
             auto loan = std::make_unique<TLoanHolder>();
             const std::string text = loan->Loan->Dialect().TryLockStatement();
             if (text.empty()) return TState::Held;
             FShared = true;
             if (!Guarded(*loan->Loan, [&](TDMData& c) { return RunLockStatement(c, text, FName); }))
               return TState::Busy;
             FLoan = std::move(loan);
             return TState::Held;
           }).value_or(TState::Failed);
}

TCatalogueLock::~TCatalogueLock() {
  if (!FLoan || FLost) return;
  // False when the server no longer knew the lock: its session was lost and opened again
  // meanwhile, so another node may have held it too. A failure means the link is gone,
  // and the lock with it (the connection is opened again on its next loan): lost as well.
  const bool known = Logging([&] {
                       return Guarded(*FLoan->Loan, [&](TDMData& c) {
                         return RunLockStatement(c, c.Dialect().UnlockStatement(), FName);
                       });
                     }).value_or(false);
  if (!known) {
    NoteLost();
    return;
  }
  if (FDigests) {
    Logging([&] {
      return Guarded(*FLoan->Loan,
                     [&](TDMData& c) { return RunIntStatement(c, c.Dialect().ReleaseAllLocksStatement()); });
    });
  }
}

void TCatalogueLock::NoteLost() {
  if (FLost) return;
  FLost = true;
  ++GLocksLost;
  logMessage("Error: 数据库锁已丢失:" + FName);
}

bool TCatalogueLock::Confirm() {
  if (FLost) return false;
  if (!FLoan) return true;
  const TDialect& dialect = FLoan->Loan->Dialect();
  if (dialect.HeldLockStatement().empty()) return true;
  bool held = false;
  try {
    held = Guarded(*FLoan->Loan, [&](TDMData& c) {
      return InTransaction(c, [&] {
        RunIntStatement(c, dialect.ShortTimeoutsStatement());
        return RunLockStatement(c, dialect.HeldLockStatement(), FName);
      });
    });
  } catch (const std::exception& e) {
    logMessage(std::string("Error: ") + e.what());
  }
  if (!held) NoteLost();
  return held;
}

void TCatalogueLock::Save(const TDelta& aDelta, int& oErrorCount, std::string& oMessage) {
  oMessage.clear();
  if (!FLoan) {
    if (!FLost) {
      TQueryHelp::Save(aDelta, oErrorCount, oMessage);
      return;
    }
  } else if (!FLost && FLoan->Loan->Dialect().HeldLockStatement().empty()) {
    TQueryHelp::Save(aDelta, oErrorCount, oMessage);
    return;
  }
  int result = kNotProven;
  if (!FLost) {
    try {
      result = Guarded(*FLoan->Loan, [&](TDMData& c) {
        return ApplyDelta(c, aDelta, [&](TDMData& on) { return ProveLock(on, FName); });
      });
    } catch (const std::exception& e) {
      logMessage(e.what());
      // A failed statement may have cost the session, and the lock with it.
      if (Confirm()) {
        oErrorCount = -1;
        oMessage = e.what();
        return;
      }
    }
  }
  if (result == kNotProven) {
    NoteLost();
    oErrorCount = -1;
    oMessage = "数据库锁已丢失:" + FName;
    return;
  }
  oErrorCount = result;
}

bool TCatalogueLock::LockDigests(const std::vector<std::string>& pvHashes) {
  if (FLost) return false;
  if (!FLoan || pvHashes.empty()) return true;
  const TDialect& dialect = FLoan->Loan->Dialect();
  if (dialect.DigestLockStatement().empty()) return true;
  std::vector<int> keys;
  keys.reserve(pvHashes.size());
  for (const std::string& hash : pvHashes) keys.push_back(DigestKey(hash));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  FDigests = true;  // some may be taken before a failure: released with the rest
  return Logging([&] {
           return Guarded(*FLoan->Loan, [&](TDMData& c) {
             // Session locks taken inside a transaction outlive it; the transaction only
             // bounds the wait.
             return InTransaction(c, [&] {
               RunIntStatement(c, dialect.DigestWaitStatement());
               // One round trip for the bill: one statement per digest had doubled the
               // time a bill of forty pictures took to file.
               std::string list = "{";
               for (int key : keys) list += (list.size() > 1 ? "," : "") + std::to_string(key);
               list += "}";
               int taken = 0;
               c.Session() << dialect.DigestLockStatement(), soci::use(list, "keys"), soci::into(taken);
               return true;
             });
           });
         })
      .value_or(false);
}

}  // namespace picserver
