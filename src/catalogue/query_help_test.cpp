#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "catalogue/dialect.h"
#include "catalogue/dm_data.h"
#include "catalogue/testing/test_support.h"
#include "common/logger.h"
#include "common/ole_date.h"

namespace picserver {
namespace {

using testing::SampleRecord;

class QueryHelp : public testing::TCatalogueTest {
 protected:
  void SetUp() override {
    TCatalogueTest::SetUp();
    if (IsSkipped()) return;
    StartPool({2, 0, 30});
  }
  std::vector<PictureRecord> AllRows() {
    auto packet = TQueryHelp::GetData({"select * from LC_PHOTOLIST", {}});
    EXPECT_TRUE(packet.has_value());
    if (!packet) return {};
    auto rows = packet->Rows;
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.F_AUTOID < b.F_AUTOID; });
    return rows;
  }
  void Execute(const std::string& sql) {
    auto session = FHome->Direct();
    *session << sql;
  }
  // PostgreSQL ends the sessions that hold advisory locks in the database (as for nodes
  // that died or that it can no longer reach); true once they are gone.
  bool EndLockHoldersSessions() {
    const std::string advisory =
        "from pg_locks where locktype = 'advisory' and database = (select oid from pg_database where datname = "
        "current_database())";
    Execute("select pg_terminate_backend(pid) " + advisory);
    // The server ends a session a moment after the request.
    auto session = FHome->Direct();
    int left = 1;
    for (int i = 0; i < 200 && left > 0; ++i) {
      *session << "select count(*) " + advisory, soci::into(left);
      if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return left == 0;
  }
  static int ErrorLines(const std::vector<std::string>& texts) {
    return static_cast<int>(
        std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("Error: ", 0) == 0; }));
  }
};

TEST_P(QueryHelp, SavedRowsComeBackWithEveryFieldAndTheirMilliseconds) {
  PictureRecord a = SampleRecord(1), b = SampleRecord(2);
  // One millisecond before midnight on a leap day: a loss of precision on the way through the
  // database would show as another time or even as 1 March.
  b.F_Datetime = EncodeOleDate({2020, 2, 29, 23, 59, 59, 999});
  Insert({a, b});
  auto packet = TQueryHelp::GetByHash(a.F_Hash);
  ASSERT_TRUE(packet.has_value());
  ASSERT_EQ(packet->Rows.size(), 1u);
  EXPECT_EQ(packet->Rows[0], a);
  // Key order puts a at index 0 and b at index 1.
  auto rows = AllRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], b);
  EXPECT_EQ(FormatOleDate(rows[1].F_Datetime), "2020-02-29 23:59:59.999");
}

TEST_P(QueryHelp, EmptyDigestGivesTheStructureWithoutRows) {
  PictureRecord blank = SampleRecord(1);
  blank.F_Hash = "";
  Insert({blank});
  auto packet = TQueryHelp::GetByHash("");
  ASSERT_TRUE(packet.has_value());
  EXPECT_TRUE(packet->Rows.empty());
  // A data set on it takes new rows, as the scanner uses it.
  TPictureDataSet set(*packet);
  set.Append(SampleRecord(2));
  // Save reports 0 for success and -1 for a database error, so starting from -2 proves that the
  // value was really written by the call.
  int errors = -2;
  std::string message;
  TQueryHelp::Save(set.Delta(), errors, message);
  EXPECT_EQ(errors, 0) << message;
  EXPECT_EQ(TQueryHelp::GetCountByHash(SampleRecord(2).F_Hash), 1);
}

TEST_P(QueryHelp, QuotesAndChineseTextAreMatchedAsText) {
  PictureRecord r = SampleRecord(1);
  r.F_Hash = "O'Brien";
  // Pasted into a statement, this name would close its literal and drop the table. The AllRows
  // call at the end therefore also shows that the table is still there.
  r.F_FullName = "图片 O'Brien'; drop table LC_PHOTOLIST; --.jpg";
  r.F_BaseDir = "店铺-用户\\A-K1\\";
  PictureRecord other = SampleRecord(2);
  // "O" is what would be left of O'Brien if the digest were cut at its quote. This row has to
  // survive the deletion below.
  other.F_Hash = "O";
  Insert({r, other});
  std::string baseDir = "junk", fullName = "junk";
  EXPECT_TRUE(TQueryHelp::GetValueByHash("O'Brien", baseDir, fullName));
  EXPECT_EQ(baseDir, r.F_BaseDir);
  EXPECT_EQ(fullName, r.F_FullName);
  EXPECT_TRUE(TQueryHelp::GetValueByFullName(r.F_FullName, baseDir));
  EXPECT_EQ(baseDir, r.F_BaseDir);
  EXPECT_EQ(TQueryHelp::GetCountByHash("O'Brien"), 1);
  // Read as SQL, the text would make the condition true for both rows and count 2; as a plain
  // value it matches neither.
  EXPECT_EQ(TQueryHelp::GetCountByHash("O' OR '1'='1"), 0);
  auto packet = TQueryHelp::GetByHash("O'Brien");
  ASSERT_TRUE(packet && packet->Rows.size() == 1u);
  EXPECT_EQ(packet->Rows[0].F_FullName, r.F_FullName);
  EXPECT_TRUE(TQueryHelp::DeleteByHash("O'Brien"));
  EXPECT_EQ(AllRows().size(), 1u);
}

// A miss is an ordinary answer and not a failure: the lookups return false and clear their
// outputs, the count is 0, and GetByHash gives a packet that is present but holds no rows.
TEST_P(QueryHelp, LookupsOfAbsentRows) {
  Insert({SampleRecord(1)});
  std::string baseDir = "junk", fullName = "junk";
  EXPECT_FALSE(TQueryHelp::GetValueByHash("NOPE", baseDir, fullName));
  EXPECT_EQ(baseDir, "");
  EXPECT_EQ(fullName, "");
  // The lookup before has already cleared baseDir, so it is filled again to show that this call
  // clears it too.
  baseDir = "junk";
  EXPECT_FALSE(TQueryHelp::GetValueByFullName("nope.jpg", baseDir));
  EXPECT_EQ(baseDir, "");
  EXPECT_FALSE(TQueryHelp::DeleteByHash("NOPE"));
  EXPECT_EQ(TQueryHelp::GetCountByHash("NOPE"), 0);
  auto packet = TQueryHelp::GetByHash("NOPE");
  ASSERT_TRUE(packet.has_value());
  EXPECT_TRUE(packet->Rows.empty());
}

TEST_P(QueryHelp, DeleteByHashRemovesEveryRowOfTheDigest) {
  PictureRecord a = SampleRecord(1), b = SampleRecord(2), c = SampleRecord(3);
  // Two rows with different keys now share one digest, while c keeps its own and must be the
  // single row left.
  b.F_Hash = a.F_Hash;
  Insert({a, b, c});
  EXPECT_EQ(TQueryHelp::GetCountByHash(a.F_Hash), 2);
  EXPECT_TRUE(TQueryHelp::DeleteByHash(a.F_Hash));
  EXPECT_EQ(TQueryHelp::GetCountByHash(a.F_Hash), 0);
  EXPECT_EQ(AllRows().size(), 1u);
}

TEST_P(QueryHelp, EditsAndDeletesMatchTheReadValuesNullsIncluded) {
  Execute("insert into LC_PHOTOLIST (F_AUTOID, F_FullName, F_Hash, F_Size) values ('{N1}', 'n.jpg', 'NULLS', 5)");
  Insert({SampleRecord(1), SampleRecord(2)});
  auto packet = TQueryHelp::GetByHash("NULLS");
  ASSERT_TRUE(packet && packet->Rows.size() == 1u);
  PictureRecord read = packet->Rows[0];
  EXPECT_TRUE(read.IsNull(TPictureField::F_Datetime));
  EXPECT_TRUE(read.IsNull(TPictureField::F_ShopID));
  EXPECT_FALSE(read.IsNull(TPictureField::F_Size));

  TPictureDataSet set(*packet);
  PictureRecord edited = set.Row(0);
  edited.F_ShopID = "S09";
  set.Edit(0, edited);
  TPictureDataSet second(*TQueryHelp::GetByHash(SampleRecord(2).F_Hash));
  second.Delete(0);
  TDelta delta = set.Delta();
  for (const auto& change : second.Delta()) delta.push_back(change);
  int errors = -2;
  std::string message = "junk";
  TQueryHelp::Save(delta, errors, message);
  ASSERT_EQ(errors, 0) << message;
  EXPECT_EQ(message, "");
  auto after = TQueryHelp::GetByHash("NULLS");
  ASSERT_TRUE(after && after->Rows.size() == 1u);
  EXPECT_EQ(after->Rows[0].F_ShopID, "S09");
  EXPECT_TRUE(after->Rows[0].IsNull(TPictureField::F_Datetime));  // untouched NULL stays NULL
  EXPECT_FALSE(after->Rows[0].IsNull(TPictureField::F_ShopID));
  EXPECT_EQ(TQueryHelp::GetCountByHash(SampleRecord(2).F_Hash), 0);
}

// A positive error count with an empty message means that some changes no longer matched their
// rows. That differs from a database error, which gives -1 and a text. In both cases nothing of
// the delta may remain.
TEST_P(QueryHelp, ChangeOfARowChangedMeanwhileRollsTheWholeSaveBack) {
  Insert({SampleRecord(1), SampleRecord(2)});
  TPictureDataSet set(*TQueryHelp::GetData({"select * from LC_PHOTOLIST", {}}));
  set.Append(SampleRecord(3));
  auto one = set.Locate(TPictureField::F_Hash, SampleRecord(1).F_Hash);
  ASSERT_TRUE(one.has_value());
  set.Delete(*one);
  // Looked up only after the deletion, so the index belongs to the data set as it stands now.
  auto two = set.Locate(TPictureField::F_Hash, SampleRecord(2).F_Hash);
  ASSERT_TRUE(two.has_value());
  PictureRecord edited = set.Row(*two);
  edited.F_KeyID = "K-new";
  set.Edit(*two, edited);
  // Someone else changes row 2 after it was read.
  Execute("update LC_PHOTOLIST set F_Size = 77 where F_Hash = 'HASH2'");
  // Taken after the outside update, so equality later means that the append, the deletion and the
  // edit all left no trace, while the other party's F_Size of 77 stays.
  auto before = AllRows();

  int errors = 0;
  std::string message = "junk";
  TQueryHelp::Save(set.Delta(), errors, message);
  EXPECT_GT(errors, 0);
  EXPECT_EQ(message, "");
  EXPECT_EQ(AllRows(), before);

  // The same for a deletion whose row vanished.
  TPictureDataSet gone(*TQueryHelp::GetByHash(SampleRecord(1).F_Hash));
  Execute("delete from LC_PHOTOLIST where F_Hash = 'HASH1'");
  // The data set still holds the row it read, although the table no longer does; the deletion then
  // matches nothing and is counted as an error.
  gone.Delete(0);
  TQueryHelp::Save(gone.Delta(), errors, message);
  EXPECT_GT(errors, 0);
  EXPECT_EQ(message, "");
}

TEST_P(QueryHelp, ADatabaseErrorInASaveGivesMinusOneAndTheMessageLoggedAlone) {
  Insert({SampleRecord(1)});
  TPictureDataSet set;
  // The order matters: the good row goes first and the duplicate key second. Finding no HASH2
  // afterwards shows that an insert which had already succeeded was undone.
  set.Append(SampleRecord(2));
  set.Append(SampleRecord(1));  // the key exists already
  TLogCapture capture;
  int errors = 0;
  std::string message;
  TQueryHelp::Save(set.Delta(), errors, message);
  EXPECT_EQ(errors, -1);
  EXPECT_FALSE(message.empty());
  auto texts = capture.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], message);
  EXPECT_EQ(TQueryHelp::GetCountByHash(SampleRecord(2).F_Hash), 0);
  // The connection serves the next operation.
  EXPECT_EQ(TQueryHelp::GetCountByHash(SampleRecord(1).F_Hash), 1);
}

TEST_P(QueryHelp, ExpiryTakesRowsBeforeMidnightOfTheDayExpireDaysAgo) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    double now = NowOleDate();
    double today = ExpiryCutoff(0, now);
    double old = ExpiryCutoff(180, now);
    constexpr double kMs = 1.0 / 86400000.0;
    std::vector<PictureRecord> rows;
    auto add = [&](int n, double when) {
      PictureRecord r = SampleRecord(n);
      r.F_Datetime = when;
      rows.push_back(r);
    };
    add(1, today - kMs);  // yesterday 23:59:59.999
    add(2, today);        // today 00:00
    add(3, now);
    add(4, old - kMs);  // the last instant before the 180-day cut-off
    add(5, old);
    add(6, old - 400);
    Insert(rows);
    std::optional<TDataPacket> data;
    int zero = TQueryHelp::GetDataByExpireDays(0, data);
    std::optional<TDataPacket> data180;
    int hundredEighty = TQueryHelp::GetDataByExpireDays(180, data180);
    if (ExpiryCutoff(0, NowOleDate()) != today) {  // midnight passed meanwhile: again
      Execute("delete from LC_PHOTOLIST");
      continue;
    }
    auto hashes = [](const std::optional<TDataPacket>& p) {
      std::vector<std::string> out;
      for (const auto& r : p->Rows) out.push_back(r.F_Hash);
      std::sort(out.begin(), out.end());
      return out;
    };
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(zero, 4);
    EXPECT_EQ(hashes(data), (std::vector<std::string>{"HASH1", "HASH4", "HASH5", "HASH6"}));
    ASSERT_TRUE(data180.has_value());
    EXPECT_EQ(hundredEighty, 2);
    EXPECT_EQ(hashes(data180), (std::vector<std::string>{"HASH4", "HASH6"}));
    return;
  }
}

TEST_P(QueryHelp, GetDataBindsItsValuesAndTakesColumnsByName) {
  PictureRecord a = SampleRecord(1), b = SampleRecord(2);
  b.F_KeyID = a.F_KeyID;
  b.F_Action = "B";
  Insert({a, b, SampleRecord(3)});
  auto packet =
      TQueryHelp::GetData({"select * from LC_PHOTOLIST where F_KeyID = :v1 and F_Action = :v2", {a.F_KeyID, "A"}});
  ASSERT_TRUE(packet && packet->Rows.size() == 1u);
  EXPECT_EQ(packet->Rows[0], a);
  auto partial = TQueryHelp::GetData({"select F_Hash, F_Datetime from LC_PHOTOLIST where F_Hash = :v1", {"HASH3"}});
  ASSERT_TRUE(partial && partial->Rows.size() == 1u);
  EXPECT_EQ(partial->Rows[0].F_Hash, "HASH3");
  EXPECT_EQ(partial->Rows[0].F_Datetime, a.F_Datetime);
  EXPECT_EQ(partial->Rows[0].F_FullName, "");
  // Again on the same connections: the statement's result form is remembered.
  for (int i = 0; i < 3; ++i) {
    auto again =
        TQueryHelp::GetData({"select * from LC_PHOTOLIST where F_KeyID = :v1 and F_Action = :v2", {a.F_KeyID, "A"}});
    ASSERT_TRUE(again && again->Rows.size() == 1u);
    EXPECT_EQ(again->Rows[0], a);
  }
  auto first = TQueryHelp::GetFirstRow();
  ASSERT_TRUE(first && first->Rows.size() == 1u);

  TLogCapture capture;
  EXPECT_FALSE(TQueryHelp::GetData({"select * from NO_SUCH_TABLE", {}}).has_value());
  EXPECT_EQ(ErrorLines(capture.Texts()), 1);
}

// The statement is the caller's: it runs once, even the first time a connection meets its
// date column (a second run would insert the row again and fail on its key).
// The lookups of the browsing routes and of filing, on every backend: values are bound
// (a quote is matched as text), and value lists longer than one statement takes are
// read in slices.
TEST_P(QueryHelp, BillLookupsAndValueListsOnEveryBackend) {
  std::vector<PictureRecord> rows;
  for (int n = 1; n <= 5; ++n) {
    PictureRecord r = SampleRecord(n);
    r.F_KeyID = "K'1";
    r.F_Action = n <= 3 ? "A" : "B";
    r.F_ShopID = n == 2 ? "S02" : "S01";
    r.F_Datetime = EncodeOleDate({2024, 3, n, 10, 0, 0, 0});
    rows.push_back(r);
  }
  PictureRecord undated = SampleRecord(6);
  undated.F_Datetime = 0;
  undated.NullMask = 1u << static_cast<int>(TPictureField::F_Datetime);
  rows.push_back(undated);
  Insert(rows);

  const struct {
    std::optional<std::string> Action;
    std::size_t Rows;
  } bills[] = {{"A", 3}, {"B", 2}, {std::nullopt, 5}, {"", 0}, {"A' OR '1'='1", 0}};
  for (const auto& c : bills) {
    auto bill = TQueryHelp::GetBill("K'1", c.Action);
    ASSERT_TRUE(bill) << c.Action.value_or("(none)");
    EXPECT_EQ(bill->Rows.size(), c.Rows) << c.Action.value_or("(none)");
    for (const auto& row : bill->Rows) EXPECT_EQ(row.F_KeyID, "K'1");
  }
  ASSERT_TRUE(TQueryHelp::GetBill("K' OR '1'='1"));
  EXPECT_TRUE(TQueryHelp::GetBill("K' OR '1'='1")->Rows.empty());

  const struct {
    std::string Shop, User;
    std::map<std::string, std::pair<int, std::string>> Groups;  // action: count, newest
  } groupings[] = {
      {"", "", {{"A", {3, "2024-03-03 10:00:00.000"}}, {"B", {2, "2024-03-05 10:00:00.000"}}}},
      {"S02", "", {{"A", {1, "2024-03-02 10:00:00.000"}}}},
      {"S01", "U07", {{"A", {2, "2024-03-03 10:00:00.000"}}, {"B", {2, "2024-03-05 10:00:00.000"}}}},
      {"", "U99", {}},
  };
  for (const auto& c : groupings) {
    auto groups = TQueryHelp::GetBillGroups("K'1", c.Shop, c.User);
    ASSERT_TRUE(groups) << c.Shop << "/" << c.User;
    std::map<std::string, std::pair<int, std::string>> found;
    for (const auto& group : groups->Rows) {
      EXPECT_EQ(group.F_KeyID, "K'1");
      found[group.F_Action] = {group.F_Size, FormatOleDate(group.F_Datetime)};
    }
    EXPECT_EQ(found, c.Groups) << c.Shop << "/" << c.User;
  }

  auto undatedRows = TQueryHelp::GetUndatedRows();
  ASSERT_TRUE(undatedRows);
  ASSERT_EQ(undatedRows->Rows.size(), 1u);
  EXPECT_EQ(undatedRows->Rows[0].F_KeyID, undated.F_KeyID);
  EXPECT_TRUE(undatedRows->Rows[0].IsNull(TPictureField::F_Datetime));

  std::vector<std::string> hashes, names;
  for (int i = 0; i < 1200; ++i) {
    hashes.push_back("ABSENT" + std::to_string(i));
    names.push_back("absent" + std::to_string(i) + ".jpg");
  }
  hashes.insert(hashes.begin() + 700, {rows[0].F_Hash, "O'Brien", rows[4].F_Hash});
  hashes.push_back(undated.F_Hash);
  names.insert(names.begin() + 501, rows[1].F_FullName);
  names.push_back(rows[3].F_FullName);
  auto found = TQueryHelp::GetHashesIn(hashes);
  ASSERT_TRUE(found);
  std::set<std::string> foundHashes;
  for (const auto& row : found->Rows) foundHashes.insert(row.F_Hash);
  EXPECT_EQ(foundHashes, (std::set<std::string>{rows[0].F_Hash, rows[4].F_Hash, undated.F_Hash}));
  auto named = TQueryHelp::GetByFullNames(names);
  ASSERT_TRUE(named);
  ASSERT_EQ(named->Rows.size(), 2u);
  std::sort(named->Rows.begin(), named->Rows.end(), [](auto& a, auto& b) { return a.F_AUTOID < b.F_AUTOID; });
  EXPECT_EQ(named->Rows[0], rows[1]);
  EXPECT_EQ(named->Rows[1], rows[3]);
  for (auto* none : {&TQueryHelp::GetHashesIn, &TQueryHelp::GetByFullNames}) {
    auto empty = none({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Rows.empty());
  }
}

// The statement is the caller's: it runs once, even the first time a connection meets its
// date column (a second run would insert the row again and fail on its key).
TEST_P(QueryHelp, GetDataRunsACallersStatementOnce) {
  const std::string insert =
      "insert into LC_PHOTOLIST (F_AUTOID, F_Hash, F_Datetime) values (:v1, :v2, '2020-01-02 03:04:05.678') "
      "returning F_AUTOID, F_Hash, F_Datetime";
  for (int i = 0; i < 3; ++i) {  // the second and third runs meet the remembered result form
    // Each pass has a key of its own, so a clash can only come from the statement running twice
    // within one call.
    std::string key = "{ONCE-" + std::to_string(i) + "}";
    TLogCapture capture;
    auto packet = TQueryHelp::GetData({insert, {key, "ONCE"}});
    ASSERT_TRUE(packet.has_value()) << ::testing::PrintToString(capture.Texts());
    ASSERT_EQ(packet->Rows.size(), 1u);
    EXPECT_EQ(packet->Rows[0].F_AUTOID, key);
    EXPECT_EQ(FormatOleDate(packet->Rows[0].F_Datetime), "2020-01-02 03:04:05.678");
    // The count grows by exactly one per pass: 1, 2, 3.
    EXPECT_EQ(TQueryHelp::GetCountByHash("ONCE"), i + 1);
  }
}

// The pool may have one connection, and the test holds it. Each kind of call then has its own way
// to report that none is to be had: no packet, a count of -1, an exception or an error number of
// -1.
TEST_P(QueryHelp, MaxCountReachedFailsClearly) {
  auto pool = StartPool({1, 1, 30});
  TDMData* held = pool->Lock();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(pool->Lock(), nullptr);
  TLogCapture capture;
  EXPECT_FALSE(TQueryHelp::GetByHash("X").has_value());
  EXPECT_EQ(TQueryHelp::GetCountByHash("X"), -1);
  std::string a, b;
  // False already means that the digest was not found, so a missing connection has to arrive as an
  // exception.
  EXPECT_THROW(TQueryHelp::GetValueByHash("X", a, b), TCatalogueError);
  int errors = 0;
  std::string message;
  // Even an empty delta fails here, so success cannot be reported without a connection.
  TQueryHelp::Save({}, errors, message);
  EXPECT_EQ(errors, -1);
  EXPECT_NE(message.find("MaxCount"), std::string::npos) << message;
  EXPECT_EQ(ErrorLines(capture.Texts()), 2);
  pool->Unlock(held);
  // Once the loan is returned the same call gives 0, meaning no such row, instead of -1.
  EXPECT_EQ(TQueryHelp::GetCountByHash("X"), 0);
}

TEST_P(QueryHelp, UnreachableDatabase) {
  // The settings are spoilt before the pool starts, so its very first attempt to connect fails and
  // the operator is told.
  if (FHome->Kind() == TBackendKind::Sqlite)
    FHome->SetIni("DataBase", "File", "no-such-directory/catalog.db");
  else
    FHome->SetIni("DataBase", "Port", "1");
  StartPool({1, 0, 30});
  EXPECT_FALSE(FNotifier->Texts().empty());
  TLogCapture capture;
  EXPECT_FALSE(TQueryHelp::GetByHash("X").has_value());
  EXPECT_EQ(ErrorLines(capture.Texts()), 1) << ::testing::PrintToString(capture.Texts());
  int errors = 0;
  std::string message;
  TQueryHelp::Save({}, errors, message);
  EXPECT_EQ(errors, -1);
  EXPECT_NE(message, "");
  std::string a, b;
  EXPECT_THROW(TQueryHelp::GetValueByHash("X", a, b), TCatalogueError);
  EXPECT_THROW(TQueryHelp::DeleteByHash("X"), TCatalogueError);
  EXPECT_EQ(TQueryHelp::GetCountByHash("X"), -1);
  // Starts with a packet present, to show that the failing call takes it away.
  std::optional<TDataPacket> data = TDataPacket{};
  // The return value is 0 both on failure and when nothing has expired; only the missing packet
  // tells the two apart.
  EXPECT_EQ(TQueryHelp::GetDataByExpireDays(0, data), 0);
  EXPECT_FALSE(data.has_value());
  EXPECT_EQ(FPool->Count(), 1);
}

TEST_P(QueryHelp, ManyThreadsAtOnce) {
  std::vector<PictureRecord> rows;
  for (int i = 0; i < 20; ++i) rows.push_back(SampleRecord(i));
  Insert(rows);
  // Counted atomically because six threads add to it; the one check comes after all of them have
  // been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        std::string baseDir, fullName;
        // Thread t starts at row t*7 modulo 20, so thread 3 starts at 21 % 20 = 1. Thirty steps
        // take each thread through all 20 rows, ten of them twice.
        int n = (t * 7 + i) % 20;
        if (!TQueryHelp::GetValueByHash(SampleRecord(n).F_Hash, baseDir, fullName) ||
            baseDir != SampleRecord(n).F_BaseDir)
          ++wrong;
        if (i % 10 == 0) {
          TPictureDataSet set(*TQueryHelp::GetByHash(SampleRecord(n).F_Hash));
          PictureRecord r = set.Row(0);
          // Only F_Name is edited, so the comparison of F_BaseDir in the other threads stays valid
          // throughout.
          r.F_Name = "t" + std::to_string(t);
          set.Edit(0, r);
          int errors = 0;
          std::string message;
          TQueryHelp::Save(set.Delta(), errors, message);
          if (errors < 0) ++wrong;  // a concurrent edit of the same row may count as a failed change
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(FPool->Count(), 2);
}

// Two nodes on one catalogue are two connections to its database: within one process,
// two locks of one name stand for them exactly.
TEST_P(QueryHelp, CatalogueLocksKeepTwoHoldersOfOneNameApart) {
  const bool shared = GetParam().Kind != TBackendKind::Sqlite;
  {
    // The inner block ends the life of all its locks together, so that the same name can be taken
    // again after it.
    TCatalogueLock first("bill:S01-U07\\A-K1");
    ASSERT_TRUE(first.Held());
    EXPECT_EQ(first.Shared(), shared);
    TCatalogueLock second("bill:S01-U07\\A-K1");
    TCatalogueLock other("bill:S01-U07\\A-K2");
    // SQLite is one node per home: nothing to keep apart, every lock is held at once.
    EXPECT_EQ(second.State(), shared ? TCatalogueLock::TState::Busy : TCatalogueLock::TState::Held);
    EXPECT_TRUE(other.Held());
    // A name with quotes is a value, not text of the statement.
    TCatalogueLock quoted("x'); select pg_sleep(10); --");
    EXPECT_TRUE(quoted.Held());
  }
  TCatalogueLock again("bill:S01-U07\\A-K1");
  EXPECT_TRUE(again.Held());
}

TEST_P(QueryHelp, ACatalogueLockGoesWithItsConnection) {
  if (GetParam().Kind == TBackendKind::Sqlite) GTEST_SKIP() << "SQLite keeps no locks";
  TLogCapture log;
  auto holder = std::make_unique<TCatalogueLock>("cleaner");
  ASSERT_TRUE(holder->Held());
  ASSERT_EQ(TCatalogueLock("cleaner").State(), TCatalogueLock::TState::Busy);
  // The holder's node dies: the server ends its session, and the lock is free.
  ASSERT_TRUE(EndLockHoldersSessions());
  TCatalogueLock taker("cleaner");
  EXPECT_TRUE(taker.Held());
  // Releasing a lock whose link is gone is logged, the loss reported once (an unlock that
  // cannot reach the server had counted as a lock still known), and the connection is
  // opened again on its next loan.
  const std::int64_t lostBefore = CatalogueLocksLost();
  holder.reset();
  const auto texts = log.Texts();
  EXPECT_EQ(ErrorLines(texts), 2) << ::testing::PrintToString(texts);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Error: 数据库锁已丢失:cleaner"), 1)
      << ::testing::PrintToString(texts);
  EXPECT_EQ(CatalogueLocksLost(), lostBefore + 1);
  EXPECT_EQ(TQueryHelp::GetCountByHash("NONE"), 0);
}

// The fence: a holder proves its lock before it saves, and saves in a transaction that
// holds a transaction-level lock on the same key. Once its session is gone (PostgreSQL
// ended it: a link gone quiet, here the session terminated) another node takes the lock;
// the first one's next save commits nothing and says why, and the loss is reported and
// counted once however often it is met. Over SQLite (one node) the lock always holds.
TEST_P(QueryHelp, ALostLockFencesItsHoldersSaves) {
  const bool shared = GetParam().Kind != TBackendKind::Sqlite;
  TLogCapture log;
  const std::int64_t lostBefore = CatalogueLocksLost();
  auto holder = std::make_unique<TCatalogueLock>("bill:S01-U07\\A-K9");
  ASSERT_TRUE(holder->Held());
  EXPECT_TRUE(holder->Confirm());
  const auto save = [&](int seed) {
    TPictureDataSet set(*TQueryHelp::GetByHash(""));
    set.Append(SampleRecord(seed));
    int errors = -3;
    std::string message;
    holder->Save(set.Delta(), errors, message);
    return std::make_pair(errors, message);
  };
  EXPECT_EQ(save(1), std::make_pair(0, std::string()));
  EXPECT_EQ(TQueryHelp::GetCountByHash(SampleRecord(1).F_Hash), 1);
  if (!shared) {
    EXPECT_TRUE(holder->Confirm());
    return;
  }
  auto direct = FHome->Direct();
  ASSERT_TRUE(EndLockHoldersSessions());
  TCatalogueLock otherNode("bill:S01-U07\\A-K9");
  ASSERT_TRUE(otherNode.Held());
  // A structure for the next save, while the pool still has a connection to lend.
  TPictureDataSet set(*TQueryHelp::GetByHash(""));
  set.Append(SampleRecord(2));
  int errors = 0;
  std::string message;
  holder->Save(set.Delta(), errors, message);
  EXPECT_EQ(errors, -1);
  EXPECT_EQ(message, "数据库锁已丢失:bill:S01-U07\\A-K9");
  EXPECT_FALSE(holder->Confirm());
  EXPECT_TRUE(holder->Lost());
  holder->Save(set.Delta(), errors, message);
  EXPECT_EQ(errors, -1);
  holder.reset();
  int stored = -1;
  *direct << "select count(*) from LC_PHOTOLIST where F_Hash = '" + SampleRecord(2).F_Hash + "'", soci::into(stored);
  EXPECT_EQ(stored, 0);
  const auto texts = log.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Error: 数据库锁已丢失:bill:S01-U07\\A-K9"), 1)
      << ::testing::PrintToString(texts);
  EXPECT_EQ(CatalogueLocksLost(), lostBefore + 1);
}

// Two nodes filing the same content take its digest's lock one after the other; the
// keys are taken in one order, so two filings that share several never wait for each other.
TEST_P(QueryHelp, DigestLocksMakeFilingsOfOneContentWait) {
  if (GetParam().Kind == TBackendKind::Sqlite) GTEST_SKIP() << "SQLite keeps no locks";
  const std::string a(40, 'A'), b(40, 'B'), c(40, 'C');
  auto first = std::make_unique<TCatalogueLock>("bill:S01-U07\\A-K1");
  ASSERT_TRUE(first->LockDigests({c, a}));
  std::atomic<int> done{0};
  std::thread secondNode([&] {
    TCatalogueLock second("bill:S01-U07\\A-K2");
    done = second.LockDigests({b, a}) ? 1 : 2;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(done.load(), 0) << "the second filing did not wait for the content's lock";
  first.reset();  // the bill is filed: its digests go with its lock
  secondNode.join();
  EXPECT_EQ(done.load(), 1);
  // Every lock went with the second holder too.
  auto direct = FHome->Direct();
  int left = -1;
  *direct << "select count(*) from pg_locks where locktype = 'advisory' and database = "
             "(select oid from pg_database where datname = current_database())",
      soci::into(left);
  EXPECT_EQ(left, 0);
}

// The trash's rows: taken by digest or by place in one transaction, listed by entry,
// and put back exactly as they were (every field, NULLs and milliseconds included).
TEST_P(QueryHelp, TrashTakesRowsAndRestoresThemAsTheyWere) {
  PictureRecord a = SampleRecord(1), b = SampleRecord(2), c = SampleRecord(3);
  b.F_Hash = a.F_Hash;
  a.F_Datetime = EncodeOleDate({2020, 2, 29, 23, 59, 59, 999});
  b.F_Name = "O'Brien 图片";
  Insert({a, b, c});
  Execute("insert into LC_PHOTOLIST (F_AUTOID, F_FullName, F_Hash, F_Size) values ('{N1}', 'n.jpg', 'NULLS', 5)");
  const auto before = AllRows();

  const TTrashEntry deleted{"S01-U07\\A-K1\\1.jpg~20270102T091403517Z",
                            true,
                            "S01-U07\\A-K1\\1.jpg",
                            "delete",
                            "2027-01-02T09:14:03.517Z",
                            {}};
  const TTrashEntry nulls{"x.jpg~20270102T091403518Z", false, "x.jpg", "delete", "2027-01-02T09:14:03.518Z", {}};
  const TTrashEntry fileOnly{"y.jpg~20270102T091403519Z", true, "y.jpg", "delete", "2027-01-02T09:14:03.519Z", {}};
  EXPECT_EQ(TTrashRows::TakeByHash(deleted, a.F_Hash).size(), 2u);
  EXPECT_EQ(TTrashRows::TakeByHash(nulls, "NULLS").size(), 1u);
  EXPECT_TRUE(TTrashRows::TakeByHash(fileOnly, "NOROWS").empty());
  EXPECT_EQ(TQueryHelp::GetCountByHash(a.F_Hash), 0);
  EXPECT_EQ(AllRows().size(), 1u);  // the legacy queries see only what is left

  const auto list = TTrashRows::List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Id, deleted.Id);
  EXPECT_TRUE(list[0].HasFile);
  EXPECT_EQ(list[0].OriginalFile, deleted.OriginalFile);
  EXPECT_EQ(list[0].Reason, "delete");
  EXPECT_EQ(list[0].Time, deleted.Time);
  auto trashed = list[0].Rows;
  std::sort(trashed.begin(), trashed.end(), [](auto& x, auto& y) { return x.F_AUTOID < y.F_AUTOID; });
  EXPECT_EQ(trashed, (std::vector<PictureRecord>{a, b}));
  EXPECT_FALSE(list[1].HasFile);
  ASSERT_EQ(list[1].Rows.size(), 1u);
  EXPECT_TRUE(list[1].Rows[0].IsNull(TPictureField::F_Datetime));
  EXPECT_TRUE(list[2].HasFile);
  EXPECT_TRUE(list[2].Rows.empty());
  ASSERT_TRUE(TTrashRows::Find(nulls.Id).has_value());
  EXPECT_FALSE(TTrashRows::Find("none").has_value());

  EXPECT_TRUE(TTrashRows::Restore(deleted.Id));
  EXPECT_TRUE(TTrashRows::Restore(nulls.Id));
  EXPECT_FALSE(TTrashRows::Restore(deleted.Id));
  EXPECT_EQ(AllRows(), before);
  TTrashRows::Forget(fileOnly.Id);
  EXPECT_TRUE(TTrashRows::List().empty());
}

// A replaced file's rows are those of its place whose digest is not the new content's.
TEST_P(QueryHelp, TrashTakesTheReplacedContentsRowsByPlace) {
  PictureRecord old = SampleRecord(1), fresh = SampleRecord(2), elsewhere = SampleRecord(3);
  fresh.F_BaseDir = old.F_BaseDir;
  fresh.F_FullName = old.F_FullName;
  elsewhere.F_FullName = old.F_FullName;
  Insert({old, fresh, elsewhere});
  const TTrashEntry entry{
      "uploaded\\1.jpg~20270102T091403517Z", true, "uploaded\\1.jpg", "replace", "2027-01-02T09:14:03.517Z", {}};
  EXPECT_EQ(TTrashRows::TakeByPlace(entry, old.F_BaseDir, old.F_FullName, fresh.F_Hash),
            std::vector<PictureRecord>{old});
  EXPECT_EQ(AllRows(), (std::vector<PictureRecord>{fresh, elsewhere}));
}

// Values that would change a statement if they were written into its text (quotes, a
// comment, a placeholder's name) are stored, matched, trashed and restored as plain text
// by the writes of the change log and of the trash; no other row is touched.
TEST_P(QueryHelp, ChangesAndTheTrashTakeValuesThatLookLikeSqlAsText) {
  PictureRecord r = SampleRecord(1), other = SampleRecord(2);
  r.F_FullName = "x' or '1'='1";
  r.F_Hash = "H' or F_Hash is not null or '1'='1";
  r.F_Name = ":o1";
  r.F_BaseDir = "d'); delete from LC_PHOTOLIST; --";
  r.F_KeyID = ":v1";
  r.F_ShopID = "S' --";
  Insert({r, other});
  auto read = TQueryHelp::GetByHash(r.F_Hash);
  ASSERT_TRUE(read && read->Rows.size() == 1u);
  EXPECT_EQ(read->Rows[0], r);

  TPictureDataSet set(*read);
  PictureRecord edited = r;
  edited.F_Action = "'; update LC_PHOTOLIST set F_Action = 'X'; --";
  edited.F_UserID = ":n10";
  set.Edit(0, edited);
  int errors = -2;
  std::string message;
  TQueryHelp::Save(set.Delta(), errors, message);
  ASSERT_EQ(errors, 0) << message;
  EXPECT_EQ(AllRows(), (std::vector<PictureRecord>{edited, other}));

  const TTrashEntry hostile{"e'); delete from LC_TRASH; --~20270102T091403517Z",
                            true,
                            ":t2' or '1'='1",
                            "' --",
                            "2027-01-02T09:14:03.517Z",
                            {}};
  const TTrashEntry plain{"p.jpg~20270102T091403518Z", true, "p.jpg", "delete", "2027-01-02T09:14:03.518Z", {}};
  EXPECT_EQ(TTrashRows::TakeByHash(hostile, r.F_Hash), std::vector<PictureRecord>{edited});
  EXPECT_EQ(TTrashRows::TakeByHash(plain, other.F_Hash), std::vector<PictureRecord>{other});
  const auto found = TTrashRows::Find(hostile.Id);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Id, hostile.Id);
  EXPECT_EQ(found->OriginalFile, hostile.OriginalFile);
  EXPECT_EQ(found->Reason, hostile.Reason);
  EXPECT_EQ(found->Rows, std::vector<PictureRecord>{edited});
  for (const std::string& id : {std::string("' or '1'='1"), std::string(":v1")}) {
    EXPECT_FALSE(TTrashRows::Find(id).has_value()) << id;
    TTrashRows::Forget(id);
  }
  EXPECT_EQ(TTrashRows::List().size(), 2u);

  EXPECT_TRUE(TTrashRows::Restore(hostile.Id));
  EXPECT_EQ(AllRows(), std::vector<PictureRecord>{edited});
  ASSERT_EQ(TTrashRows::List().size(), 1u);
  EXPECT_EQ(TTrashRows::List()[0].Id, plain.Id);
  EXPECT_TRUE(TTrashRows::Restore(plain.Id));

  TPictureDataSet gone(*TQueryHelp::GetByHash(r.F_Hash));
  gone.Delete(0);
  TQueryHelp::Save(gone.Delta(), errors, message);
  ASSERT_EQ(errors, 0) << message;
  EXPECT_EQ(AllRows(), std::vector<PictureRecord>{other});
}

// A catalogue made before the trash gets its table on the next connection.
TEST_P(QueryHelp, AnOlderCatalogueGetsItsTrashTable) {
  Execute("drop table LC_TRASH");
  EXPECT_THROW(TTrashRows::List(), TCatalogueError);
  StartPool({1, 0, 30});
  EXPECT_TRUE(TTrashRows::List().empty());
}

// Each test runs once per backend and carries the backend in its name, for example
// Backends/QueryHelp.ManyThreadsAtOnce/Sqlite.
INSTANTIATE_TEST_SUITE_P(Backends, QueryHelp, ::testing::ValuesIn(testing::AllBackends()), testing::BackendCaseName);

}  // namespace
}  // namespace picserver
