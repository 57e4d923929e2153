/*
 * Runs the expired-file cleaner against a catalogue on SQLite and on PostgreSQL, with the archive
 * in a temporary directory. A typical test inserts rows stamped now or 200 days back, creates
 * files for some of them, runs with a limit of 180 days, and compares the messages, the files left
 * and the rows left. Messages are mostly compared by exact text and position, so a new, reworded
 * or reordered message in the cleaner fails several tests at once. Where two or more rows expire,
 * the checks do not depend on the order in which the catalogue returns them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>

#include <fmt/chrono.h>

#include "catalogue/catalogue.h"
#include "common/logger.h"
#include "common/ole_date.h"
#include "common/paths.h"
#include "common/testing/test_audit.h"
#include "maintenance/maintenance.h"
#include "maintenance/scan_steps.h"
#include "maintenance/testing/test_support.h"

namespace picserver {
namespace {

namespace fs = std::filesystem;
using fixtures::TBackend;
using fixtures::TTempDir;
using fixtures::WriteFile;

// The cleaner keeps its own copies of these two texts in an unnamed namespace, so a change of
// wording has to be made in both places.
const std::string kStart = "----开始处理过期文件-----";
const std::string kEnd = "----过期文件处理结束-----";

// Sets or clears the immutable flag, which keeps even root from deleting a file.
// Other systems have no such flag; the test that needs it skips there.
bool SetImmutable(const fs::path& file, bool on) {
#ifndef __linux__
  (void)file, (void)on;
  return false;
#else
  // Reading rights on the descriptor are enough to open it here; changing the flag is a separate
  // permission that the ioctl below checks.
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // The present flags are read first and only one bit is changed, so the file's other attributes
  // survive.
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  // False also when the file system has no such flags or the process may not set them; the caller
  // then skips its test.
  return ok;
#endif
}

class CleanerTest : public fixtures::TCatalogueTest {
 protected:
  // Builds a row only; without a call of Stored the cleaner finds its file missing. The hash
  // follows from the name, 1.jpg giving HASH-1.jpg, so a test can tell from a digest which row it
  // came from.
  PictureRecord Row(const std::string& baseDir, const std::string& name, double stamp) {
    PictureRecord row;
    row.F_AUTOID = NewGuidText();
    row.F_FullName = name;
    row.F_Hash = "HASH-" + name;
    row.F_Size = 1;
    row.F_Action = "A";
    row.F_Datetime = stamp;
    row.F_BaseDir = baseDir;
    row.F_KeyID = "K1";
    row.F_UserID = "U07";
    row.F_ShopID = "S01";
    return row;
  }
  // The file a row points at, created.
  fs::path Stored(const std::string& name) {
    const fs::path file = Storage.Path() / "uploaded" / "S01-U07" / "A-K1" / name;
    WriteFile(file, "picture " + name);
    return file;
  }
  std::vector<std::string> Run(const std::string& basePath, int expireDays) {
    std::vector<std::string> messages;
    HandleExpiredFiles(basePath, expireDays, [&](std::uint16_t number, const std::string& text) {
      // LogTaskMessage drops every other number, so a cleaner message sent under one would be
      // missing from the log.
      EXPECT_EQ(number, 0);
      messages.push_back(text);
    });
    return messages;
  }
  std::vector<std::string> Run(int expireDays = 180) { return Run(Storage.Text(), expireDays); }
  // A set, so neither row order nor two rows of one name show in the comparison.
  std::set<std::string> RowNames() {
    std::set<std::string> names;
    for (const auto& row : Catalogue->Rows()) names.insert(row.F_FullName);
    return names;
  }

  // Declared before Old because members are initialised in this order and Old is computed from it.
  // The unit is days, so Old lies 20 days beyond the default limit of 180.
  const double Now = NowOleDate();
  const double Old = Now - 200;
  TTempDir Storage;
};

TEST_P(CleanerTest, NothingExpiredGivesTheTwoFramingMessages) {
  Catalogue->Insert({Row("S01-U07\\A-K1\\", "fresh.jpg", Now)});
  Stored("fresh.jpg");
  EXPECT_EQ(Run(), (std::vector<std::string>{kStart, kEnd}));
  EXPECT_EQ(RowNames(), std::set<std::string>{"fresh.jpg"});
}

TEST_P(CleanerTest, FailingExpiryQueryGivesTheTwoFramingMessages) {
  // With its table gone the query cannot deliver rows. The cleaner treats that like an empty
  // result and still sends its closing message, which an exception would have prevented.
  Catalogue->Execute("DROP TABLE LC_PHOTOLIST");
  EXPECT_EQ(Run(), (std::vector<std::string>{kStart, kEnd}));
}

TEST_P(CleanerTest, ThreeExpiredFilesAreDeletedWithTheirRows) {
  Catalogue->Insert({Row("S01-U07\\A-K1\\", "1.jpg", Old), Row("S01-U07\\A-K1\\", "2.jpg", Old),
                     Row("S01-U07\\A-K1\\", "3.jpg", Old), Row("S01-U07\\A-K1\\", "fresh.jpg", Now)});
  std::set<std::string> files;
  for (const char* name : {"1.jpg", "2.jpg", "3.jpg"}) files.insert(Utf8FromPath(Stored(name)));
  const fs::path fresh = Stored("fresh.jpg");

  TTempDir auditDir;
  TAuditFileReader audit(auditDir.Path());
  const auto messages = Run();
  std::set<std::string> audited;
  for (const auto& line : audit.Next()) {
    EXPECT_EQ(line["identity"], "cleaner");
    EXPECT_EQ(line["command"], "expire");
    const std::string path = line["path"];
    // The digest must belong to the same row as the path: the part after the last backslash of
    // uploaded\S01-U07\A-K1\1.jpg is 1.jpg, hence HASH-1.jpg.
    EXPECT_EQ(line["digest"], "HASH-" + path.substr(path.rfind('\\') + 1));
    audited.insert(path);
  }
  EXPECT_EQ(audited, (std::set<std::string>{"uploaded\\S01-U07\\A-K1\\1.jpg", "uploaded\\S01-U07\\A-K1\\2.jpg",
                                            "uploaded\\S01-U07\\A-K1\\3.jpg"}));
  // Start and count, three messages for each of three files, and the end: 12 in all.
  ASSERT_EQ(messages.size(), 2u + 3 * 3 + 1) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages.front(), kStart);
  EXPECT_EQ(messages[1], "3条数据待清理");
  std::set<std::string> handled;
  // Visits 2, 5 and 8, the first message of each file's group of three.
  for (std::size_t i = 2; i < 11; i += 3) {
    const std::string path = messages[i].substr(std::string("正在处理文件:").size());
    // The line above cuts the prefix by length only; this comparison proves that the prefix was
    // really there.
    EXPECT_EQ(messages[i], "正在处理文件:" + path);
    EXPECT_EQ(messages[i + 1], "文件存在,删除文件:" + path);
    EXPECT_EQ(messages[i + 2], "删除文件成功,删除记录:S01-U07\\A-K1\\" + fs::path(path).filename().string());
    handled.insert(path);
  }
  EXPECT_EQ(handled, files);
  EXPECT_EQ(messages.back(), kEnd);
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(RowNames(), std::set<std::string>{"fresh.jpg"});
}

TEST_P(CleanerTest, ContentOfEveryRemovedRowIsToldGone) {
  // gone.jpg gets a row but no file. Its digest is still reported, because the report follows the
  // removal of the row and not that of a file.
  Catalogue->Insert({Row("S01-U07\\A-K1\\", "1.jpg", Old), Row("S01-U07\\A-K1\\", "gone.jpg", Old),
                     Row("S01-U07\\A-K1\\", "fresh.jpg", Now)});
  Stored("1.jpg");
  Stored("fresh.jpg");
  std::vector<std::string> told;
  HandleExpiredFiles(Storage.Text(), 180, {}, [&](const std::string& digest) { told.push_back(digest); });
  EXPECT_EQ(std::set<std::string>(told.begin(), told.end()), (std::set<std::string>{"HASH-1.jpg", "HASH-gone.jpg"}));
  EXPECT_EQ(RowNames(), std::set<std::string>{"fresh.jpg"});
}

// The cleaner empties the trash of entries older than TrashDays (their files and rows),
// and of files older than that left without an entry; TrashDays 0 empties it all.
TEST_P(CleanerTest, TheCleanerEmptiesTheTrashOfWhatIsOlderThanTrashDays) {
  // One moment for every stamp: the names looked for at the end are those made first.
  const std::time_t now = std::time(nullptr);
  // Gives one moment in two spellings, the first for the suffix of a trashed file's name and the
  // second for the time in its entry. Both must agree, since entries and files without an entry
  // are aged separately.
  const auto stamps = [now](int daysAgo) {
    const std::time_t t = now - daysAgo * 86400;
    return std::pair{fmt::format("{:%Y%m%dT%H%M%S}000Z", fmt::gmtime(t)),
                     fmt::format("{:%Y-%m-%dT%H:%M:%S}.000Z", fmt::gmtime(t))};
  };
  const fs::path bill = Storage.Path() / "trash" / "uploaded" / "S01-U07" / "A-K1";
  // Stamped now, so the 180-day expiry finds nothing and whatever the run removes comes from the
  // trash.
  Catalogue->Insert({Row("S01-U07\\A-K1\\", "old.jpg", Now), Row("S01-U07\\A-K1\\", "new.jpg", Now)});
  // Ten days and one day lie on either side of the limit of 7 used below.
  for (const auto& [name, days] : {std::pair{std::string("old.jpg"), 10}, std::pair{std::string("new.jpg"), 1}}) {
    const auto [nameStamp, iso] = stamps(days);
    const TTrashEntry entry{"uploaded\\S01-U07\\A-K1\\" + name + "~" + nameStamp,
                            true,
                            "uploaded\\S01-U07\\A-K1\\" + name,
                            "delete",
                            iso,
                            {}};
    WriteFile(bill / (name + "~" + nameStamp), "kept " + name);
    ASSERT_EQ(TTrashRows::TakeByHash(entry, "HASH-" + name).size(), 1u);
  }
  WriteFile(bill / ("orphan-old.jpg~" + stamps(10).first), "no entry");
  WriteFile(bill / ("orphan-new.jpg~" + stamps(1).first), "no entry");
  // Has no ~ and time stamp after its name, so it must survive even the run with 0 days at the
  // end.
  WriteFile(bill / "not-trash-named.jpg", "left alone");

  TTempDir auditDir;
  TAuditFileReader audit(auditDir.Path());
  std::vector<std::string> messages;
  HandleExpiredFiles(
      Storage.Text(), 180, [&](std::uint16_t, const std::string& text) { messages.push_back(text); }, {}, 7);
  const auto entries = TTrashRows::List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].Id.find("new.jpg~") != std::string::npos) << entries[0].Id;
  std::set<std::string> left;
  for (const auto& file : fs::directory_iterator(bill)) left.insert(file.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"new.jpg~" + stamps(1).first, "orphan-new.jpg~" + stamps(1).first,
                                         "not-trash-named.jpg"}));
  const auto lines = audit.Next();
  // One line for the old entry and one for the old file without an entry, the same two that the
  // message below counts.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["command"], "purge");
    EXPECT_EQ(line["identity"], "cleaner");
  }
  EXPECT_NE(std::find(messages.begin(), messages.end(), "回收站已清理:2"), messages.end());

  // Also covers a run without a message sink. Zero is a limit like any other here; only an absent
  // TrashDays leaves the trash untouched.
  HandleExpiredFiles(Storage.Text(), 180, nullptr, {}, 0);
  EXPECT_TRUE(TTrashRows::List().empty());
  // The one file left is not-trash-named.jpg.
  EXPECT_EQ(std::distance(fs::directory_iterator(bill), fs::directory_iterator()), 1);
}

TEST_P(CleanerTest, RowWhoseFileIsGoneIsRemoved) {
  Catalogue->Insert({Row("S01-U07\\A-K1\\", "gone.jpg", Old)});
  const std::string path = Utf8FromPath(Storage.Path() / "uploaded" / "S01-U07" / "A-K1" / "gone.jpg");
  EXPECT_EQ(Run(), (std::vector<std::string>{kStart, "1条数据待清理", "正在处理文件:" + path,
                                             "文件不存在,删除记录:S01-U07\\A-K1\\gone.jpg", kEnd}));
  EXPECT_TRUE(RowNames().empty());
}

TEST_P(CleanerTest, SpacesAroundStoredNamesStillFindTheFile) {
  // The path is built from trimmed names, while the closing message quotes the names as stored.
  // The two spaces before 1.jpg in that message are one from the end of the base directory and one
  // from the start of the name.
  Catalogue->Insert({Row("  S01-U07\\A-K1\\ ", " 1.jpg  ", Old)});
  const fs::path file = Stored("1.jpg");
  const std::string path = Utf8FromPath(file);
  EXPECT_EQ(Run(),
            (std::vector<std::string>{kStart, "1条数据待清理", "正在处理文件:" + path, "文件存在,删除文件:" + path,
                                      "删除文件成功,删除记录:  S01-U07\\A-K1\\  1.jpg  ", kEnd}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(RowNames().empty());
}

TEST_P(CleanerTest, SettingWithoutTrailingSeparatorStillReachesTheArchive) {
  Catalogue->Insert({Row("S01-U07\\A-K1\\", "1.jpg", Old)});
  const fs::path file = Stored("1.jpg");
  const auto messages = Run(TrimTrailingBackslash(Storage.Text()), 180);
  // Start, count, three messages for the one file, and the end. If the path were joined wrongly
  // the file would look missing, giving five messages and deleting the row with the file still
  // there.
  ASSERT_EQ(messages.size(), 6u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[3], "文件存在,删除文件:" + Utf8FromPath(file));
  EXPECT_FALSE(fs::exists(file));
}

TEST_P(CleanerTest, ExpireDaysZeroTakesEverythingBeforeToday) {
  // The whole part of the date is the day and the fraction the time, so floor gives midnight and
  // 0.25 less is 18:00 yesterday. The other row is put halfway between midnight and now, so it is
  // never in the future.
  const double startOfToday = std::floor(Now);
  Catalogue->Insert({Row("S01-U07\\A-K1\\", "yesterday.jpg", startOfToday - 0.25),
                     Row("S01-U07\\A-K1\\", "today.jpg", startOfToday + (Now - startOfToday) / 2)});
  const auto messages = Run(0);
  // No file was created, so the expired row has two messages instead of three.
  ASSERT_EQ(messages.size(), 5u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[1], "1条数据待清理");
  EXPECT_EQ(messages[3], "文件不存在,删除记录:S01-U07\\A-K1\\yesterday.jpg");
  EXPECT_EQ(RowNames(), std::set<std::string>{"today.jpg"});
}

TEST_P(CleanerTest, FileThatCannotBeDeletedEndsTheRunWithoutSaving) {
  Catalogue->Insert({Row("S01-U07\\A-K1\\", "locked.jpg", Old), Row("S01-U07\\A-K1\\", "free.jpg", Old)});
  const fs::path locked = Stored("locked.jpg");
  Stored("free.jpg");
  if (!SetImmutable(locked, true)) GTEST_SKIP() << "cannot make a file undeletable here";
  const auto messages = Run();
  // Cleared before any check can leave the test, because otherwise the file could not be deleted
  // afterwards.
  SetImmutable(locked, false);
  // Seven when the locked file comes first, ten when free.jpg is handled before it. The last five
  // messages are the same either way, so only those are compared.
  ASSERT_GE(messages.size(), 7u) << ::testing::PrintToString(messages);
  const std::vector<std::string> tail(messages.end() - 5, messages.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"正在处理文件:" + Utf8FromPath(locked),
                                            "文件存在,删除文件:" + Utf8FromPath(locked),
                                            "文件存在,删除文件失败:S01-U07\\A-K1\\locked.jpg", "处理终止", kEnd}));
  EXPECT_TRUE(fs::exists(locked));
  // Nothing was saved: the row of a file deleted before the stop stays too.
  EXPECT_EQ(RowNames(), (std::set<std::string>{"free.jpg", "locked.jpg"}));
}

TEST_P(CleanerTest, FailedSaveReportsTheLastPathAndTheMessage) {
  Catalogue->Insert({Row("S01-U07\\A-K1\\", "1.jpg", Old)});
  const fs::path file = Stored("1.jpg");
  // Makes the save fail after the file has already been removed. The row therefore stays, and a
  // later run would find its file missing and delete the row then.
  Catalogue->Reject("DELETE");
  const auto messages = Run();
  // Start, count, three for the file and two for the failed save; this path ends without the
  // closing message.
  ASSERT_EQ(messages.size(), 7u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[5], "数据保存失败:" + Utf8FromPath(file));
  EXPECT_NE(messages[6].find("rejected by test"), std::string::npos) << messages[6];
  EXPECT_EQ(RowNames(), std::set<std::string>{"1.jpg"});
}

TEST_P(CleanerTest, StoredNamesLeadingOutOfTheArchiveTouchNoFile) {
  const fs::path victim = Storage.Path() / "victim.jpg";
  WriteFile(victim, "outside the archive");
  // Two ways out of the archive: a parent directory as the base, and an absolute path as the name
  // with an empty base. Both rows are still deleted, so they do not come back on every run.
  Catalogue->Insert({Row("..\\", "victim.jpg", Old), Row("", "/etc/hostname", Old)});
  const auto messages = Run();
  ASSERT_EQ(messages.size(), 7u) << ::testing::PrintToString(messages);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("文件路径不合法,删除记录:"); }),
            2);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(RowNames().empty());
}

TEST_P(CleanerTest, TaskSlotsRunOneCleanerAtATimeAndLogItsMessages) {
  Catalogue->Insert({Row("S01-U07\\A-K1\\", "1.jpg", Old)});
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, release = false;
  std::vector<std::string> messages;
  TLogCapture log;
  {
    // This sink holds the cleaner at its first message until release is set, which keeps the run
    // alive while the test looks at it. The wait gives up the mutex meanwhile, so the test thread
    // can read entered and set release.
    TMaintenanceTasks tasks([&](std::uint16_t number, const std::string& text) {
      std::unique_lock hold(lock);
      messages.push_back(text);
      entered = true;
      changed.notify_all();
      changed.wait(hold, [&] { return release; });
      // Logged while the mutex is held, after the message was stored, so both lists keep the same
      // order.
      LogTaskMessage(number, text);
    });
    ASSERT_TRUE(tasks.StartCleaner(Storage.Text(), 180));
    {
      std::unique_lock hold(lock);
      changed.wait(hold, [&] { return entered; });
    }
    EXPECT_TRUE(tasks.CleanerRunning());
    // Refused while the first run is stopped in the sink, before that run has logged anything.
    // That is why the refusal is the first text in the log.
    EXPECT_FALSE(tasks.StartCleaner(Storage.Text(), 180));
    {
      std::lock_guard hold(lock);
      release = true;
    }
    changed.notify_all();
    tasks.WaitCleaner();
    EXPECT_FALSE(tasks.CleanerRunning());
    // release stays true, so this run passes through the sink without stopping. The list of
    // messages is read without the mutex once the enclosing scope has ended the tasks.
    EXPECT_TRUE(tasks.StartCleaner(Storage.Text(), 180));
  }
  const auto texts = log.Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "过期文件处理正在进行,忽略本次启动");
  const std::vector<std::string> logged(texts.begin() + 1, texts.end());
  EXPECT_EQ(logged, messages);
  EXPECT_EQ(messages.size(), 5u + 2u);  // the first run, then the second with nothing left
}

// Two nodes on one catalogue: while another node's cleaner holds the catalogue's
// cleaner lock, a run here only says that it skipped, and touches no file and no row.
// SQLite is one node per home and has no such lock.
TEST_P(CleanerTest, ARunWhileAnotherNodeCleansSkips) {
  Catalogue->Insert({Row("S01-U07\\A-K1\\", "1.jpg", Old)});
  const fs::path file = Stored("1.jpg");
  {
    // Takes the lock under the name the cleaner itself uses, standing in for the other node.
    TCatalogueLock otherNode("cleaner");
    ASSERT_TRUE(otherNode.Held());
    if (GetParam() == TBackend::PostgreSql) {
      // The lock is tried before the run begins, so not even the start message is sent.
      EXPECT_EQ(Run(), std::vector<std::string>{"其他节点正在清理过期文件,本次跳过"});
      EXPECT_TRUE(fs::exists(file));
      EXPECT_EQ(RowNames(), std::set<std::string>{"1.jpg"});
      // Leaves here because the check after the block expects the file to be gone, which holds
      // only for SQLite, where the run goes ahead despite the held lock.
      return;
    }
    EXPECT_EQ(Run().front(), kStart);
  }
  EXPECT_FALSE(fs::exists(file));
}

INSTANTIATE_TEST_SUITE_P(Maintenance, CleanerTest, ::testing::Values(TBackend::Sqlite, TBackend::PostgreSql),
                         [](const auto& info) { return fixtures::BackendName(info.param); });

TEST(MaintenanceTaskMessages, OnlyNumberZeroReachesTheLog) {
  TLogCapture log;
  LogTaskMessage(3, "dropped");
  LogTaskMessage(0, "kept");
  // The largest number the parameter can hold.
  LogTaskMessage(65535, "dropped too");
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace picserver
