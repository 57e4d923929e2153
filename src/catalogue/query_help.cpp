#include <deque>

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

// Runs work on a borrowed connection; a failure makes the connection forget its
// prepared statements (and its link, when that is gone) and is raised as
// TCatalogueError.
template <class Work>
auto OnLoan(Work&& work) {
  TLoan loan;
  try {
    return work(*loan);
  } catch (const std::exception& e) {
    loan->NoteFailure();
    if (dynamic_cast<const TCatalogueError*>(&e)) throw;
    throw TCatalogueError(e.what());
  }
}

void LogError(const std::exception& e) { logMessage(std::string("Error: ") + e.what()); }

void SetNull(PictureRecord& record, TPictureField field) {
  record.NullMask |= static_cast<std::uint16_t>(1u << static_cast<int>(field));
}

// A field read as NULL goes back as NULL while its value is still the default.
bool WritesNull(const PictureRecord& r, TPictureField field) {
  if (!r.IsNull(field)) return false;
  switch (field) {
    case F_AUTOID: return r.F_AUTOID.empty();
    case F_FullName: return r.F_FullName.empty();
    case F_Hash: return r.F_Hash.empty();
    case F_Size: return r.F_Size == 0;
    case F_Name: return r.F_Name.empty();
    case F_Action: return r.F_Action.empty();
    case F_Datetime: return r.F_Datetime == 0;
    case F_BaseDir: return r.F_BaseDir.empty();
    case F_KeyID: return r.F_KeyID.empty();
    case F_UserID: return r.F_UserID.empty();
    case F_ShopID: return r.F_ShopID.empty();
  }
  return false;
}

const std::string& TextField(const PictureRecord& r, TPictureField field) {
  switch (field) {
    case F_AUTOID: return r.F_AUTOID;
    case F_FullName: return r.F_FullName;
    case F_Hash: return r.F_Hash;
    case F_Name: return r.F_Name;
    case F_Action: return r.F_Action;
    case F_BaseDir: return r.F_BaseDir;
    case F_KeyID: return r.F_KeyID;
    case F_UserID: return r.F_UserID;
    case F_ShopID: return r.F_ShopID;
    default: break;
  }
  static const std::string none;
  return none;
}

std::string FieldName(TPictureField field) { return std::string(kPictureFieldNames[static_cast<int>(field)]); }

// Statement text and its named values, run through the connection's prepared changes.
class TChangeStatement {
 public:
  explicit TChangeStatement(TDMData& connection) : FConnection(connection), FDialect(connection.Dialect()) {}

  // ":<prefix><field>" bound to the record's value, as the expression that stores it.
  std::string Bind(const std::string& prefix, const PictureRecord& record, TPictureField field) {
    std::string name = prefix + std::to_string(static_cast<int>(field));
    TBoundValue& v = FValues.emplace_back();
    v.Name = name;
    v.Indicator = WritesNull(record, field) ? soci::i_null : soci::i_ok;
    if (field == F_Size) {
      v.IsInteger = true;
      v.Integer = record.F_Size;
    } else if (field == F_Datetime) {
      v.Text = FDialect.TimestampText(record.F_Datetime);
    } else {
      v.Text = TextField(record, field);
    }
    return field == F_Datetime ? FDialect.TimestampValue(":" + name) : ":" + name;
  }

  // The condition that matches the row as it was read: its key and every other value,
  // NULL matching NULL.
  std::string Match(const PictureRecord& old) {
    std::string condition;
    for (int i = 0; i < kPictureFieldCount; ++i) {
      auto field = static_cast<TPictureField>(i);
      if (i > 0) condition += " and ";
      if (WritesNull(old, field)) {
        condition += FieldName(field) + " is null";
      } else {
        std::string column = field == F_Datetime ? FDialect.TimestampColumn() : FieldName(field);
        condition += column + " = " + Bind("o", old, field);
      }
    }
    return condition;
  }

  long long Execute(const std::string& text) { return FConnection.PreparedChange(text, FValues).Execute(FValues); }

 private:
  TDMData& FConnection;
  const TDialect& FDialect;
  std::deque<TBoundValue> FValues;
};

// Rows affected by one change of the log.
long long ApplyChange(TDMData& connection, const TChange& change) {
  TChangeStatement statement(connection);
  switch (change.Kind) {
    case TChange::TKind::Insert: {
      std::string columns, values;
      for (int i = 0; i < kPictureFieldCount; ++i) {
        auto field = static_cast<TPictureField>(i);
        if (i > 0) {
          columns += ", ";
          values += ", ";
        }
        columns += FieldName(field);
        values += statement.Bind("n", change.New, field);
      }
      return statement.Execute("insert into LC_PHOTOLIST (" + columns + ") values (" + values + ")");
    }
    case TChange::TKind::Update: {
      std::string assignments;
      for (int i = 0; i < kPictureFieldCount; ++i) {
        auto field = static_cast<TPictureField>(i);
        if (i > 0) assignments += ", ";
        assignments += FieldName(field) + " = " + statement.Bind("n", change.New, field);
      }
      std::string condition = statement.Match(change.Old);
      return statement.Execute("update LC_PHOTOLIST set " + assignments + " where " + condition);
    }
    case TChange::TKind::Delete: {
      std::string condition = statement.Match(change.Old);
      return statement.Execute("delete from LC_PHOTOLIST where " + condition);
    }
  }
  return 0;
}

// Failed changes: 0 when every change was applied and committed, 1 when one matched no
// row (and everything was rolled back). Errors are raised after a rollback.
int ApplyDelta(TDMData& connection, const TDelta& delta) {
  soci::session& session = connection.Session();
  const TDialect& dialect = connection.Dialect();
  dialect.Begin(session);
  try {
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

std::string CellText(const soci::row& row, std::size_t i) {
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_string:
    case soci::dt_xml:
    case soci::dt_blob: return row.get<std::string>(i);
    case soci::dt_double: return std::to_string(static_cast<long long>(row.get<double>(i)));
    case soci::dt_integer: return std::to_string(row.get<int>(i));
    case soci::dt_long_long: return std::to_string(row.get<long long>(i));
    case soci::dt_unsigned_long_long: return std::to_string(row.get<unsigned long long>(i));
    case soci::dt_date: break;
  }
  throw TCatalogueError("unexpected column type");
}

void AssignCell(PictureRecord& record, TPictureField field, const TDialect& dialect, std::string text) {
  if (field == F_AUTOID)
    record.F_AUTOID = dialect.KeyFromDatabase(std::move(text));
  else
    AssignFieldText(record, field, text);
}

// Runs a caller's statement with every column read as text, the fields of
// LC_PHOTOLIST taken by the given column positions.
TDataPacket RunAsText(TDMData& connection, const TSqlStatement& sql, const TDMData::TColumnFields& fields) {
  std::vector<std::string> values = sql.Values;  // bound by reference while the statement lives
  std::vector<std::string> cells(fields.size());
  std::vector<soci::indicator> indicators(fields.size());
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
      if (!fields[i]) continue;
      if (indicators[i] == soci::i_null)
        SetNull(record, *fields[i]);
      else
        AssignCell(record, *fields[i], connection.Dialect(), cells[i]);
    }
    packet.Rows.push_back(std::move(record));
    got = statement.fetch();
  }
  return packet;
}

// Runs a caller's statement and takes the fields of LC_PHOTOLIST by column name.
TDataPacket RunStatement(TDMData& connection, const TSqlStatement& sql) {
  if (const auto* shape = connection.TextShape(sql.Text)) return RunAsText(connection, sql, *shape);
  std::vector<std::string> values = sql.Values;
  TDataPacket packet;
  TDMData::TColumnFields fields;
  bool hasDate = false;
  {
    soci::row row;
    soci::statement statement(connection.Session());
    statement.exchange(soci::into(row));
    for (std::string& v : values) statement.exchange(soci::use(v));
    statement.alloc();
    statement.prepare(sql.Text);
    statement.define_and_bind();
    bool got = statement.execute(true);
    for (std::size_t i = 0; i < row.size(); ++i) {
      fields.push_back(FieldByName(row.get_properties(i).get_name()));
      if (fields.back() && row.get_properties(i).get_data_type() == soci::dt_date) hasDate = true;
    }
    if (!hasDate) {
      while (got) {
        PictureRecord record;
        for (std::size_t i = 0; i < row.size(); ++i) {
          if (!fields[i]) continue;
          if (row.get_indicator(i) == soci::i_null)
            SetNull(record, *fields[i]);
          else
            AssignCell(record, *fields[i], connection.Dialect(), CellText(row, i));
        }
        packet.Rows.push_back(std::move(record));
        got = statement.fetch();
      }
      return packet;
    }
  }
  // The client libraries hand timestamps to a dynamic row without their milliseconds;
  // as text they keep them. So the statement runs again with every column as text, and
  // does so from the start the next time on this connection.
  connection.RememberTextShape(sql.Text, fields);
  return RunAsText(connection, sql, fields);
}

TDataPacket Collect(TPreparedSelect& select, const std::string& value, const TDialect& dialect) {
  TDataPacket packet;
  select.Run(value, dialect, [&](const PictureRecord& r) { packet.Rows.push_back(r); });
  return packet;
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
  try {
    return OnLoan([&](TDMData& c) {
      if (pvFileHash.empty()) return Collect(c.Prepared(TDMData::TSlot::None), {}, c.Dialect());
      return Collect(c.Prepared(TDMData::TSlot::ByHash), pvFileHash, c.Dialect());
    });
  } catch (const std::exception& e) {
    LogError(e);
    return std::nullopt;
  }
}

int TQueryHelp::GetCountByHash(const std::string& pvFileHash) {
  try {
    return static_cast<int>(OnLoan([&](TDMData& c) { return c.CountRows(pvFileHash); }));
  } catch (const std::exception& e) {
    LogError(e);
    return -1;
  }
}

void TQueryHelp::Save(const TDelta& aDelta, int& oErrorCount, std::string& oMessage) {
  oMessage.clear();
  oErrorCount = -1;
  try {
    oErrorCount = OnLoan([&](TDMData& c) { return ApplyDelta(c, aDelta); });
  } catch (const std::exception& e) {
    oErrorCount = -1;
    oMessage = e.what();
    logMessage(oMessage);
  }
}

bool TQueryHelp::GetValueByHash(const std::string& pvFileHash, std::string& oBaseDir, std::string& oFullName) {
  oBaseDir.clear();
  oFullName.clear();
  return OnLoan([&](TDMData& c) {
    bool found = false;
    c.Prepared(TDMData::TSlot::ValueByHash).Run(pvFileHash, c.Dialect(), [&](const PictureRecord& r) {
      if (found) return;
      found = true;
      oBaseDir = r.F_BaseDir;
      oFullName = r.F_FullName;
    });
    return found;
  });
}

bool TQueryHelp::GetValueByFullName(const std::string& pvFileHash, std::string& oBaseDir) {
  oBaseDir.clear();
  return OnLoan([&](TDMData& c) {
    bool found = false;
    c.Prepared(TDMData::TSlot::ValueByFullName).Run(pvFileHash, c.Dialect(), [&](const PictureRecord& r) {
      if (found) return;
      found = true;
      oBaseDir = r.F_BaseDir;
    });
    return found;
  });
}

std::optional<TDataPacket> TQueryHelp::GetData(const TSqlStatement& pvsql) {
  try {
    return OnLoan([&](TDMData& c) { return RunStatement(c, pvsql); });
  } catch (const std::exception& e) {
    LogError(e);
    return std::nullopt;
  }
}

std::optional<TDataPacket> TQueryHelp::GetFirstRow() {
  try {
    return OnLoan([&](TDMData& c) { return RunStatement(c, c.Dialect().FirstRow()); });
  } catch (const std::exception& e) {
    LogError(e);
    return std::nullopt;
  }
}

int TQueryHelp::GetDataByExpireDays(int ExpireDays, std::optional<TDataPacket>& oData) {
  oData.reset();
  try {
    TDataPacket packet = OnLoan([&](TDMData& c) {
      std::vector<std::string> values;
      TSelectText select = c.Dialect().Expiry(ExpireDays, NowOleDate(), values);
      TPreparedSelect statement(c.Session(), select, !values.empty());
      return Collect(statement, values.empty() ? std::string() : values.front(), c.Dialect());
    });
    int count = static_cast<int>(packet.Rows.size());
    oData = std::move(packet);
    return count;
  } catch (const std::exception& e) {
    LogError(e);
    return 0;
  }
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

}  // namespace

TCatalogueLock::TCatalogueLock(const std::string& pvName) : FName(pvName) {
  try {
    auto loan = std::make_unique<TLoanHolder>();
    TDMData& connection = *loan->Loan;
    const std::string text = connection.Dialect().TryLockStatement();
    if (text.empty()) {
      FState = TState::Held;
      return;
    }
    FShared = true;
    try {
      if (!RunLockStatement(connection, text, FName)) {
        FState = TState::Busy;
        return;
      }
    } catch (const std::exception&) {
      connection.NoteFailure();
      throw;
    }
    FLoan = std::move(loan);
    FState = TState::Held;
  } catch (const std::exception& e) {
    FState = TState::Failed;
    LogError(e);
  }
}

TCatalogueLock::~TCatalogueLock() {
  if (!FLoan) return;
  TDMData& connection = *FLoan->Loan;
  try {
    // False when the server no longer knew the lock: its session was lost and opened
    // again meanwhile, so another node may have held it too.
    if (!RunLockStatement(connection, connection.Dialect().UnlockStatement(), FName))
      logMessage("Error: 数据库锁已丢失:" + FName);
  } catch (const std::exception& e) {
    // The link is gone, and the lock with it; the connection is opened again on its
    // next loan.
    connection.NoteFailure();
    LogError(e);
  }
}

}  // namespace picserver
