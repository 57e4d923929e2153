/*
 * Checks what each database backend's dialect returns: statement texts, connection strings, value
 * forms, the script splitter and the expiry cutoff. The tests open no database; they look only at
 * returned strings, lists, flags and dates, or at the error raised. SQL Server texts are mostly
 * compared whole, while rules shared by the backends are checked by searching for placeholders.
 * Since values are bound by placeholder name, the names and their order in a text must agree with
 * the lists the catalogue binds.
 */
#include "catalogue/dialect.h"

#include <regex>

#include <gtest/gtest.h>

#include "common/ole_date.h"

namespace picserver {
namespace {

// The password holds a semicolon and a closing brace, which both have meaning in an ODBC
// connection string, so tests that use it also exercise quoting. Tests that need a port, driver or
// home set it themselves.
TDBSettings Settings() {
  TDBSettings s;
  s.Server = "10.0.0.5";
  s.Database = "RADEVEZEVOLocal";
  s.User = "sa";
  s.Password = "p;w}d";
  return s;
}

TEST(MsSqlDialect, KeepsTheCatalogueStatementsWithBoundValues) {
  auto d = TDialect::For(TBackendKind::MsSql);
  EXPECT_EQ(d->SelectByHash().Text, "select * From LC_PHOTOLIST where F_Hash = :value");
  EXPECT_EQ(d->SelectNone().Text, "select * From LC_PHOTOLIST where 1=2");
  EXPECT_EQ(d->ValueByHash().Text, "select * From LC_PHOTOLIST where F_Hash = :value");
  EXPECT_EQ(d->ValueByFullName().Text, "select * From LC_PHOTOLIST where F_FullName = :value");
  EXPECT_EQ(d->DeleteByHash(), "Delete From LC_PHOTOLIST where F_Hash = :value");
  // This backend counts by fetching: the text selects whole rows, so the flag on the next line
  // must stay true or a caller would read the first column as a count.
  EXPECT_EQ(d->CountByHash(), "select * From LC_PHOTOLIST where F_Hash = :value");
  EXPECT_TRUE(d->CountsByFetching());
  EXPECT_EQ(d->FirstRow().Text, "select top 1 * From LC_PHOTOLIST");
  EXPECT_EQ(d->SelectByHash().Columns.size(), static_cast<std::size_t>(kPictureFieldCount));
  // The list starts with a stale entry to show that Expiry empties it. The cutoff is computed by
  // the server from GETDATE(), so there is nothing to bind here.
  std::vector<std::string> values{"left over"};
  EXPECT_EQ(
      d->Expiry(180, 43647.5, values).Text,
      "select * from dbo.LC_PHOTOLIST where  F_DateTime<CONVERT(varchar(100), dateadd(day,-180,GETDATE()), 112) ");
  EXPECT_TRUE(values.empty());
  // A negative period must not turn into "--", which would start a comment.
  EXPECT_NE(d->Expiry(-5, 43647.5, values).Text.find("dateadd(day,5,"), std::string::npos);
  EXPECT_EQ(d->ScriptFileName(), "picsql.txt");
}

// The cluster's named locks: the name is always the bound ":name", once in each text, and
// both statements give one row of one integer; SQLite has none (one node per home).
TEST(Dialects, CatalogueLockStatementsBindTheName) {
  // Taking and releasing must name the same lock: the same pair of integers on PostgreSQL, the
  // same resource and Session owner on SQL Server. The bound name is cast to text because hashtext
  // needs a typed argument.
  const struct {
    TBackendKind Kind;
    std::string_view TryLock;
    std::string_view Unlock;
  } cases[] = {
      {TBackendKind::PostgreSql, "pg_try_advisory_lock(1346978643, hashtext(CAST(:name AS text)))",
       "pg_advisory_unlock(1346978643, hashtext(CAST(:name AS text)))"},
      {TBackendKind::PostgreSqlOdbc, "pg_try_advisory_lock(1346978643, hashtext(CAST(:name AS text)))",
       "pg_advisory_unlock(1346978643, hashtext(CAST(:name AS text)))"},
      {TBackendKind::MsSql,
       "exec @result = sp_getapplock @Resource = @resource, @LockMode = 'Exclusive', "
       "@LockOwner = 'Session', @LockTimeout = 0",
       "exec @result = sp_releaseapplock @Resource = @resource, @LockOwner = 'Session'"},
  };
  for (const auto& c : cases) {
    auto d = TDialect::For(c.Kind);
    for (const auto& [text, part] :
         {std::pair{d->TryLockStatement(), c.TryLock}, std::pair{d->UnlockStatement(), c.Unlock}}) {
      EXPECT_NE(text.find(part), std::string::npos) << text;
      const auto first = text.find(":name");
      // ASSERT, not EXPECT, because the next search starts at first + 1 and makes sense only when
      // the placeholder was found.
      ASSERT_NE(first, std::string::npos) << text;
      EXPECT_EQ(text.find(":name", first + 1), std::string::npos) << text;
      // PostgreSQL answers with a boolean and sp_getapplock with a status that is negative on
      // failure; the case expression turns both into the same 1 or 0.
      EXPECT_NE(text.find("then 1 else 0 end"), std::string::npos) << text;
    }
  }
  auto sqlite = TDialect::For(TBackendKind::Sqlite);
  EXPECT_TRUE(sqlite->TryLockStatement().empty());
  EXPECT_TRUE(sqlite->UnlockStatement().empty());
}

// A statement whose values are bound as ":v1", ":v2"...: each placeholder once, in the
// order of the values, and none beyond them; no quote, so no value was written in.
void ExpectBoundInOrder(const TSqlStatement& s) {
  // This bars every string literal, so a statement passed to this helper may not contain even a
  // constant one.
  EXPECT_EQ(s.Text.find('\''), std::string::npos) << s.Text;
  std::size_t last = 0;
  // Serves at most nine values: with ten, the search for ":v1" would also match the start of
  // ":v10" and report a duplicate.
  for (std::size_t i = 1; i <= s.Values.size(); ++i) {
    const std::string placeholder = ":v" + std::to_string(i);
    const auto at = s.Text.find(placeholder);
    ASSERT_NE(at, std::string::npos) << s.Text;
    EXPECT_EQ(s.Text.find(placeholder, at + 1), std::string::npos) << s.Text;
    EXPECT_GT(at, last) << s.Text;
    last = at;
  }
  // With no values this looks for ":v1", so a statement that binds nothing must have no numbered
  // placeholder at all.
  EXPECT_EQ(s.Text.find(":v" + std::to_string(s.Values.size() + 1)), std::string::npos) << s.Text;
}

// The lookups of the browsing routes and of filing take their values only as bound
// parameters, each placeholder once and in the order of the values, on every backend;
// SQL Server's texts stay those the system has always sent.
TEST(Dialects, LookupStatementsBindEveryValue) {
  // The quote makes any splicing visible: written into a text, even with the quote doubled, it
  // would trip the quote check in ExpectBoundInOrder.
  const std::string hostile = "K'1; drop table LC_PHOTOLIST; --";
  const std::vector<std::string> list = {hostile, "B"};
  for (auto kind :
       {TBackendKind::Sqlite, TBackendKind::PostgreSql, TBackendKind::PostgreSqlOdbc, TBackendKind::MsSql}) {
    auto d = TDialect::For(kind);
    // Calls with an empty or absent filter matter as much as full ones: when an earlier value is
    // left out, the remaining ones must be numbered from ":v1" again.
    for (const TSqlStatement& s :
         {d->BillRows(hostile, "A"), d->BillRows(hostile, std::nullopt), d->BillGroups(hostile, "S'1", "U'1"),
          d->BillGroups(hostile, "", ""), d->UndatedRows(), d->RowsAfterKey(hostile, 10), d->RowsAfterKey("", 10),
          d->NewestRows(45000.5, 10, "S'1", ""), d->NewestRows(std::nullopt, 10, "", "U'1"), d->HashesIn(list),
          d->RowsByFullNameIn(list)}) {
      EXPECT_NE(s.Text.find("LC_PHOTOLIST"), std::string::npos) << s.Text;
      ExpectBoundInOrder(s);
    }
    for (const TSqlStatement& s : {d->TrashRows(hostile), d->TrashRows(std::nullopt), d->DeleteTrashEntry(hostile)}) {
      EXPECT_NE(s.Text.find("LC_TRASH"), std::string::npos) << s.Text;
      ExpectBoundInOrder(s);
    }
  }
  auto ms = TDialect::For(TBackendKind::MsSql);
  EXPECT_EQ(ms->BillRows("K1", "A").Text, "select * From LC_PHOTOLIST where F_KeyID=:v1 AND F_Action=:v2");
  EXPECT_EQ(ms->BillRows("K1", std::nullopt).Text, "select * From LC_PHOTOLIST where F_KeyID=:v1");
  // An empty key means the first batch, so the where clause disappears and nothing is bound; the
  // row limit is part of the text.
  EXPECT_EQ(ms->RowsAfterKey("", 1000).Text, "select top (1000) * from LC_PHOTOLIST order by F_AUTOID");
  // Values come back unescaped and in the caller's order, since binding makes escaping needless.
  EXPECT_EQ(ms->HashesIn(list).Values, list);
}

// The writes of a change log and of the trash are made from field names alone: every
// value is a placeholder named as ValueName names it (the names the catalogue binds),
// once and in the order the catalogue binds them, and a field that was NULL when read is
// matched by "is null" instead. F_Datetime goes through the backend's own expressions.
TEST(Dialects, WriteStatementsNameEveryValueOnce) {
  using enum TPictureField;
  auto bit = [](TPictureField f) { return static_cast<std::uint16_t>(1u << static_cast<int>(f)); };
  // The delete text at the end of this test names eleven fields, so the full mask is 0x7FF, and
  // clearing bit 0 for F_AUTOID leaves 0x7FE.
  const std::uint16_t allButKey = static_cast<std::uint16_t>(((1u << kPictureFieldCount) - 1) & ~bit(F_AUTOID));
  const std::uint16_t nullCases[] = {0, bit(F_Datetime), static_cast<std::uint16_t>(bit(F_Size) | bit(F_ShopID)),
                                     allButKey};
  // The placeholders of a text, in order.
  auto placeholders = [](const std::string& text) {
    std::vector<std::string> names;
    // Letters followed by digits are required after the colon, so the ":%M" and ":%f" inside
    // SQLite's strftime format are not taken for placeholders.
    static const std::regex placeholder(":([a-z]+[0-9]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it)
      names.push_back((*it)[1].str());
    return names;
  };
  // Those of one row's fields, the ones in nulls left out.
  auto row = [](std::string_view prefix, std::uint16_t nulls = 0) {
    std::vector<std::string> names;
    // For example, with only bit 6 set the read row yields o0 to o5 and then o7 to o10: numbers
    // stay tied to the field and do not close up.
    for (int i = 0; i < kPictureFieldCount; ++i)
      if ((nulls >> i & 1u) == 0) names.push_back(ValueName(prefix, i));
    return names;
  };
  auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The 6 is F_Datetime's place in TPictureField, so moving that field changes these texts. SQLite
  // formats the stored column before comparing, so a date kept in another text form can still
  // match the bound one.
  const struct {
    TBackendKind Kind;
    std::string_view StoredTime, MatchedTime;
  } cases[] = {
      {TBackendKind::Sqlite, ":n6", "strftime('%Y-%m-%d %H:%M:%f', F_Datetime) = :o6"},
      {TBackendKind::PostgreSql, "CAST(:n6 AS timestamp)", "F_Datetime = CAST(:o6 AS timestamp)"},
      {TBackendKind::PostgreSqlOdbc, "CAST(:n6 AS timestamp)", "F_Datetime = CAST(:o6 AS timestamp)"},
      {TBackendKind::MsSql, ":n6", "F_Datetime = :o6"},
  };
  for (const auto& c : cases) {
    auto d = TDialect::For(c.Kind);
    // Comparing whole vectors catches a missing, repeated or swapped placeholder alike.
    EXPECT_EQ(placeholders(d->InsertRow()), row(kNewRow)) << d->InsertRow();
    std::vector<std::string> trashValues;
    for (int i = 0; i < kTrashEntryColumns; ++i) trashValues.push_back(ValueName(kTrashEntry, i));
    EXPECT_EQ(placeholders(d->InsertTrashRow()), joined(trashValues, row(kNewRow))) << d->InsertTrashRow();
    EXPECT_NE(d->InsertRow().find(std::string(c.StoredTime)), std::string::npos) << d->InsertRow();
    for (std::uint16_t nulls : nullCases) {
      const std::string update = d->UpdateRow(nulls), remove = d->DeleteRow(nulls);
      // All new values come first, then the non-NULL read ones. With F_Size and F_ShopID NULL that
      // is 11 + 9 = 20 placeholders.
      EXPECT_EQ(placeholders(update), joined(row(kNewRow), row(kReadRow, nulls))) << update;
      EXPECT_EQ(placeholders(remove), row(kReadRow, nulls)) << remove;
      // The date comparison must be absent exactly when the date was NULL when read.
      EXPECT_EQ(update.find(std::string(c.MatchedTime)) == std::string::npos, (nulls & bit(F_Datetime)) != 0) << update;
      for (int i = 0; i < kPictureFieldCount; ++i) {
        const bool null = (nulls >> i & 1u) != 0;
        // In SQL, "= NULL" never holds, so a NULL field compared with "=" would keep the row from
        // ever being found.
        const std::string isNull = std::string(kPictureFieldNames[i]) + " is null";
        EXPECT_EQ(remove.find(isNull) != std::string::npos, null) << remove;
        EXPECT_EQ(update.find(isNull) != std::string::npos, null) << update;
      }
    }
  }
  auto ms = TDialect::For(TBackendKind::MsSql);
  EXPECT_EQ(ms->DeleteRow(allButKey),
            "delete from LC_PHOTOLIST where F_AUTOID = :o0 and F_FullName is null and F_Hash is null and F_Size is "
            "null and F_Name is null and F_Action is null and F_Datetime is null and F_BaseDir is null and F_KeyID is "
            "null and F_UserID is null and F_ShopID is null");
}

TEST(MsSqlDialect, ConnectionStringAndValueForms) {
  auto d = TDialect::For(TBackendKind::MsSql);
  TDBSettings s = Settings();
  // Braces keep the semicolon inside the password, and its closing brace is doubled so that it
  // does not end the value early.
  EXPECT_EQ(d->ConnectionString(s),
            "DRIVER={SQL Server};SERVER=10.0.0.5;DATABASE=RADEVEZEVOLocal;UID=sa;PWD={p;w}}d};");
  s.Port = "1433";
  s.OdbcDriver = "FreeTDS";
  s.User = "picserver";
  EXPECT_EQ(d->ConnectionString(s),
            "DRIVER={FreeTDS};SERVER=10.0.0.5,1433;DATABASE=RADEVEZEVOLocal;UID=picserver;PWD={p;w}}d};");
  // A driver name with a closing brace is refused, not escaped as a password is.
  s.OdbcDriver = "Bad}Driver";
  EXPECT_THROW(d->ConnectionString(s), TCatalogueError);
  EXPECT_EQ(d->KeyFromDatabase("6f9619ff-8b86-d011-b42d-00c04fc964ff"), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  // Milliseconds are padded to three digits: 6 becomes ".006", not ".6", which would mean 600.
  EXPECT_EQ(d->TimestampText(EncodeOleDate({2019, 1, 2, 3, 4, 5, 6})), "2019-01-02T03:04:05.006");
}

TEST(PostgreSqlDialect, ConnectionStringsQuoteEveryValue) {
  TDBSettings s = Settings();
  s.Password = "it's \\ here";
  s.Port = "5433";
  // Inside libpq's single quotes, a quote and a backslash each take a backslash before them. The
  // options value asks the server for the same keepalive limits, so both ends notice a dead
  // connection.
  EXPECT_EQ(TDialect::For(TBackendKind::PostgreSql)->ConnectionString(s),
            "host='10.0.0.5' port='5433' dbname='RADEVEZEVOLocal' user='sa' password='it\\'s \\\\ here' "
            "connect_timeout=10 keepalives=1 keepalives_idle=5 keepalives_interval=2 keepalives_count=3 "
            "tcp_user_timeout=10000 options='-c tcp_keepalives_idle=5 -c tcp_keepalives_interval=2 "
            "-c tcp_keepalives_count=3 -c tcp_user_timeout=10000'");
  EXPECT_EQ(TDialect::For(TBackendKind::PostgreSqlOdbc)->ConnectionString(s),
            "DRIVER={PostgreSQL Unicode};SERVER=10.0.0.5;PORT=5433;DATABASE=RADEVEZEVOLocal;UID=sa;PWD=it's \\ here;");
}

TEST(SqliteDialect, FileInTheHomeWithDbAppendedWithoutExtension) {
  auto d = TDialect::For(TBackendKind::Sqlite);
  TDBSettings s = Settings();
  s.Home = "/srv/pic";
  EXPECT_EQ(d->ConnectionString(s), "db=\"/srv/pic/RADEVEZEVOLocal.db\" timeout=10");
  // A name that already has an extension is kept as it is.
  s.Database = "catalog.sqlite";
  EXPECT_EQ(d->ConnectionString(s), "db=\"/srv/pic/catalog.sqlite\" timeout=10");
  // A double quote would end the quoted db value early, so the name is refused.
  s.Database = "a\"b";
  EXPECT_THROW(d->ConnectionString(s), TCatalogueError);
}

TEST(SplitScript, GoLinesAndSemicolonsAtLineEnd) {
  auto parts = SplitScript(
      "-- comment\nCREATE TABLE a (x int,\n  y int);\nINSERT INTO a VALUES (1, 2);\r\n"
      "IF 1=1\nSELECT 'a;b'\nGO\n  go  \nSELECT 2");
  // The second go line leaves nothing between separators, and empty pieces are dropped; otherwise
  // there would be five parts.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "CREATE TABLE a (x int,\n  y int)");
  EXPECT_EQ(parts[1], "INSERT INTO a VALUES (1, 2)");
  // The semicolon inside the literal does not end its line, so it does not split the statement.
  EXPECT_EQ(parts[2], "IF 1=1\nSELECT 'a;b'");
  EXPECT_EQ(parts[3], "SELECT 2");
}

TEST(ExpiryCutoff, MidnightOfTheDayExpireDaysAgo) {
  // 1 July 2019 15:30, 180 days: 2 January 2019 00:00.
  double now = EncodeOleDate({2019, 7, 1, 15, 30, 0, 0});
  EXPECT_EQ(ExpiryCutoff(180, now), EncodeOleDate({2019, 1, 2, 0, 0, 0, 0}));
  // Zero days gives today's midnight, so rows dated today are not before the cutoff.
  EXPECT_EQ(ExpiryCutoff(0, now), EncodeOleDate({2019, 7, 1, 0, 0, 0, 0}));
  // One millisecond before midnight must still round down to the same day.
  EXPECT_EQ(ExpiryCutoff(0, EncodeOleDate({2019, 7, 1, 23, 59, 59, 999})), EncodeOleDate({2019, 7, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace picserver
