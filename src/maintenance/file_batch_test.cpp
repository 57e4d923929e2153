#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "catalogue/catalogue.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/testing/test_audit.h"
#include "common/text.h"
#include "maintenance/bill_digests.h"
#include "maintenance/maintenance.h"
#include "maintenance/scan_steps.h"
#include "maintenance/testing/test_support.h"
#include "platform/file_sync.h"

namespace picserver {
namespace {

namespace fs = std::filesystem;
using fixtures::ReadFile;
using fixtures::TBackend;
using fixtures::TTempDir;
using fixtures::WriteFile;

// A scan pass over a catalogue that nodes share logs where each bill's filing begins and ends.
bool IsFilingBound(const std::string& text) {
  // Tests that run TScanFile strip these begin and end lines, so one expected list holds whether
  // or not the pass writes them.
  return text.starts_with("开始处理单子:") || text.starts_with("结束处理单子:");
}

class FilingTest : public fixtures::TCatalogueTest {
 protected:
  // A picture below the storage directory; rel uses '/' and is returned native.
  fs::path Put(const std::string& rel, const std::string& content) {
    const fs::path file = Storage.Path() / PathFromUtf8(rel);
    WriteFile(file, content);
    return file;
  }
  std::string Bill(const std::string& rel) const { return Storage.Text() + ReplaceSep(rel); }
  static std::string ReplaceSep(std::string text) {
    for (char& c : text) {
      if (c == '/') c = kNativeSeparator;
    }
    return text;
  }
  // A bill in the filing lines: its parts joined with '\\', as the Windows program wrote it.
  static std::string Wire(std::string text) {
    for (char& c : text) {
      if (c == '/') c = '\\';
    }
    return text;
  }
  fs::path Archive(const std::string& rel) const { return Storage.Path() / "uploaded" / PathFromUtf8(rel); }
  void File(const std::string& billRel) { FileBatch(Storage.Text(), Bill(billRel)); }
  std::string Hash(const std::string& content) {
    TTempDir dir;
    WriteFile(dir.Path() / "x", content);
    return FileSha1(dir.Path() / "x").Hash;
  }
  static PictureRecord StoredRow(const std::string& baseDir, const std::string& name, const std::string& hash) {
    PictureRecord row;
    row.F_AUTOID = NewGuidText();
    row.F_FullName = name;
    row.F_Hash = hash;
    row.F_Size = 3;
    row.F_Name = "kept name";
    row.F_Action = "B";
    row.F_Datetime = 40000.25;
    row.F_BaseDir = baseDir;
    row.F_KeyID = "K0";
    row.F_UserID = "U0";
    row.F_ShopID = "S0";
    return row;
  }

  // Created afresh with the fixture object for each test, so tests can reuse bill names without
  // meeting one another's files.
  TTempDir Storage;
};

TEST_P(FilingTest, NewBillOfThreePicturesIsRecordedAndMoved) {
  const std::map<std::string, std::string> pictures = {
      {"43466.5.jpg", "picture one"}, {"43466.75.jpg", "picture two"}, {"43467.jpg", "picture three"}};
  for (const auto& [name, content] : pictures) Put("S01-U07/A-K123/" + name, content);
  Put("S01-U07/A-K123/notes.txt", "travels along");
  Put("S01-U07/A-K123/43468.jpg.temp", "upload in progress");

  TTempDir auditDir;
  TAuditFileReader audit(auditDir.Path());
  File("S01-U07/A-K123");
  std::map<std::string, std::string> audited;
  for (const auto& line : audit.Next()) {
    EXPECT_EQ(line["identity"], "scanner");
    EXPECT_EQ(line["command"], "file");
    audited[line["path"].get<std::string>()] = line["digest"].get<std::string>();
  }
  std::map<std::string, std::string> filed;
  for (const auto& [name, content] : pictures) filed["uploaded\\S01-U07\\A-K123\\" + name] = Hash(content);
  EXPECT_EQ(audited, filed);

  EXPECT_EQ(Log->Texts(), std::vector<std::string>{"处理单子成功:" + Wire("S01-U07/A-K123")});
  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K123/notes.txt")), "travels along");
  // The upload in progress goes on where its client writes it.
  EXPECT_FALSE(fs::exists(Archive("S01-U07/A-K123/43468.jpg.temp")));
  EXPECT_EQ(ReadFile(Storage.Path() / "S01-U07" / "A-K123" / "43468.jpg.temp"), "upload in progress");
  EXPECT_EQ(std::distance(fs::directory_iterator(Storage.Path() / "S01-U07" / "A-K123"), fs::directory_iterator()), 1);

  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 3u);
  std::set<std::string> ids;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.F_FullName);
    ASSERT_TRUE(pictures.count(row.F_FullName));
    const std::string& content = pictures.at(row.F_FullName);
    EXPECT_EQ(row.F_Hash, Hash(content));
    EXPECT_EQ(row.F_Size, static_cast<int>(content.size()));
    EXPECT_EQ(row.F_BaseDir, "S01-U07\\A-K123\\");
    EXPECT_EQ(row.F_ShopID, "S01");
    EXPECT_EQ(row.F_UserID, "U07");
    EXPECT_EQ(row.F_Action, "A");
    EXPECT_EQ(row.F_KeyID, "K123");
    EXPECT_EQ(row.F_Name, "");
    EXPECT_EQ(row.F_AUTOID.size(), 38u);
    ids.insert(row.F_AUTOID);
    EXPECT_EQ(ReadFile(Archive("S01-U07/A-K123/" + row.F_FullName)), content);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_NEAR(rows[0].F_Datetime, 43466.5, 1e-7);
  EXPECT_NEAR(rows[1].F_Datetime, 43466.75, 1e-7);
  EXPECT_NEAR(rows[2].F_Datetime, 43467.0, 1e-7);
}

TEST_P(FilingTest, EqualContentTwiceInANewBillGivesTwoRows) {
  Put("S01-U07/A-K1/43466.1.jpg", "same bytes");
  Put("S01-U07/A-K1/43466.2.jpg", "same bytes");
  File("S01-U07/A-K1");
  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].F_Hash, rows[1].F_Hash);
  EXPECT_NE(rows[0].F_AUTOID, rows[1].F_AUTOID);
  EXPECT_EQ(Log->Texts(), std::vector<std::string>{"处理单子成功:" + Wire("S01-U07/A-K1")});
}

TEST_P(FilingTest, NewPicturesAroundACataloguedOneAreAllSaved) {
  Catalogue->Insert({StoredRow("S09-U09\\B-K0\\", "old.jpg", Hash("known"))});
  // The walk's order is the file system's: new pictures land before and after it.
  for (int i = 0; i < 6; ++i) Put("S01-U07/A-K2/4346" + std::to_string(i) + ".jpg", "new " + std::to_string(i));
  const fs::path known = Put("S01-U07/A-K2/43470.5.jpg", "known");

  File("S01-U07/A-K2");

  const std::string knownPath = Utf8FromPath(known);
  EXPECT_EQ(Log->Texts(), (std::vector<std::string>{"文件在数据库中已存在:" + knownPath, "正在更新其数据",
                                                    "处理单子成功:" + Wire("S01-U07/A-K2")}));
  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 7u);
  for (const auto& row : rows) EXPECT_EQ(row.F_BaseDir, "S01-U07\\A-K2\\") << row.F_FullName;
  EXPECT_TRUE(fs::exists(Archive("S01-U07/A-K2/43470.5.jpg")));
}

TEST_P(FilingTest, CataloguedContentIsFoundInABillOfMoreThanOneLookupSlice) {
  // The bill's digests are looked up in slices of 500: pictures catalogued before, in
  // whatever slice the walk puts them, update their rows rather than gain second ones.
  Catalogue->Insert({StoredRow("S09-U09\\B-K0\\", "old1.jpg", Hash("known 1")),
                     StoredRow("S09-U09\\B-K0\\", "old2.jpg", Hash("known 2"))});
  // With the two known pictures this makes 1102 digests, that is slices of 500, 500 and 102. Both
  // a full slice and a partial last one are therefore looked up.
  for (int i = 0; i < 1100; ++i) Put("S01-U07/A-K30/" + std::to_string(40000 + i) + ".jpg", "new " + std::to_string(i));
  Put("S01-U07/A-K30/43470.1.jpg", "known 1");
  Put("S01-U07/A-K30/43470.2.jpg", "known 2");

  File("S01-U07/A-K30");

  const auto rows = Catalogue->Rows();
  // 1100 new rows plus the two stored ones; a known picture missed in any slice would add a row
  // here.
  ASSERT_EQ(rows.size(), 1102u);
  for (const auto& row : rows) EXPECT_EQ(row.F_BaseDir, "S01-U07\\A-K30\\") << row.F_FullName;
  int updated = 0;
  // The comparison yields 0 or 1, so the sum counts the pictures recognised as already catalogued.
  for (const std::string& text : Log->Texts()) updated += text.starts_with("文件在数据库中已存在:");
  EXPECT_EQ(updated, 2);
  EXPECT_FALSE(fs::exists(Storage.Path() / "S01-U07" / "A-K30"));
}

// When several stored rows share a digest, one picture accounts for one of them. The others may
// describe other archived files and must stay exactly as they were. Which of the two is taken is
// left open, so the loop accepts either.
TEST_P(FilingTest, ContentCataloguedElsewhereRepointsTheFirstStoredRowOnly) {
  const std::string hash = Hash("moved picture");
  const PictureRecord first = StoredRow("S09-U09\\B-K0\\", "40000.jpg", hash);
  const PictureRecord second = StoredRow("S09-U09\\B-K0\\", "40001.jpg", hash);
  Catalogue->Insert({first, second});
  Put("S01-U07/A-K3/43466.5.jpg", "moved picture");

  File("S01-U07/A-K3");

  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 2u);
  int repointed = 0;
  for (const auto& row : rows) {
    if (row.F_BaseDir == "S09-U09\\B-K0\\") {
      EXPECT_TRUE(row == first || row == second) << row.F_FullName;
      continue;
    }
    ++repointed;
    // A row whose id matches neither stored one falls through to second and fails the next check,
    // so an insert in place of an update cannot pass.
    const PictureRecord& before = row.F_AUTOID == first.F_AUTOID ? first : second;
    EXPECT_EQ(row.F_AUTOID, before.F_AUTOID);
    EXPECT_EQ(row.F_Hash, hash);
    EXPECT_EQ(row.F_Name, "kept name");
    EXPECT_EQ(row.F_BaseDir, "S01-U07\\A-K3\\");
    EXPECT_EQ(row.F_FullName, "43466.5.jpg");
    // The length of "moved picture" is 13; StoredRow had put 3 there, so the size is rewritten
    // along with the path.
    EXPECT_EQ(row.F_Size, 13);
    EXPECT_EQ(row.F_ShopID, "S01");
    EXPECT_EQ(row.F_UserID, "U07");
    EXPECT_EQ(row.F_Action, "A");
    EXPECT_EQ(row.F_KeyID, "K3");
    EXPECT_NEAR(row.F_Datetime, 43466.5, 1e-7);
  }
  EXPECT_EQ(repointed, 1);
  EXPECT_TRUE(fs::exists(Archive("S01-U07/A-K3/43466.5.jpg")));
}

// [Server] RowPerBill=1: the earlier bill keeps its row and the later one gets its own;
// filing the same bill again rewrites its own row rather than adding a third.
TEST_P(FilingTest, RowPerBillLeavesTheEarlierBillItsRow) {
  const std::string hash = Hash("shared picture");
  const PictureRecord earlier = StoredRow("S09-U09\\B-K0\\", "40000.jpg", hash);
  Catalogue->Insert({earlier});
  const TFilingOptions options{.RowPerBill = true};
  for (int round = 0; round < 2; ++round) {
    Put("S01-U07/A-K3/43466.5.jpg", "shared picture");
    FileBatch(Storage.Text(), Bill("S01-U07/A-K3"), nullptr, options);
    const auto rows = Catalogue->Rows();
    ASSERT_EQ(rows.size(), 2u) << round;
    int own = 0;
    for (const auto& row : rows) {
      if (row.F_BaseDir == "S09-U09\\B-K0\\") {
        EXPECT_TRUE(row == earlier) << row.F_FullName;
        continue;
      }
      ++own;
      EXPECT_NE(row.F_AUTOID, earlier.F_AUTOID);
      EXPECT_EQ(row.F_Hash, hash);
      EXPECT_EQ(row.F_BaseDir, "S01-U07\\A-K3\\");
      EXPECT_EQ(row.F_KeyID, "K3");
    }
    EXPECT_EQ(own, 1) << round;
  }
}

TEST_P(FilingTest, DigestsStartedAheadFollowTheBillAsTheStepFindsIt) {
  Put("S01-U07/A-K15/43466.1.jpg", "listed ahead");
  const fs::path gone = Put("S01-U07/A-K15/43466.2.jpg", "gone before the step");
  TBillDigests ahead(Bill("S01-U07/A-K15"));
  fs::remove(gone);
  Put("S01-U07/A-K15/43466.3.jpg", "arrived after the listing");
  FileBatch(Storage.Text(), Bill("S01-U07/A-K15"), &ahead);

  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].F_FullName, "43466.1.jpg");
  EXPECT_EQ(rows[0].F_Hash, Hash("listed ahead"));
  EXPECT_EQ(rows[1].F_FullName, "43466.3.jpg");
  EXPECT_EQ(rows[1].F_Hash, Hash("arrived after the listing"));
  EXPECT_EQ(Log->Texts(), std::vector<std::string>{"处理单子成功:" + Wire("S01-U07/A-K15")});
}

TEST_P(FilingTest, BillWithoutPicturesIsMovedAtOnce) {
  Put("S01-U07/A-K4/readme.txt", "no pictures");
  fs::create_directories(Storage.Path() / "S01-U07" / "A-K5");
  File("S01-U07/A-K4");
  File("S01-U07/A-K5");
  EXPECT_TRUE(Catalogue->Rows().empty());
  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K4/readme.txt")), "no pictures");
  EXPECT_TRUE(fs::is_directory(Archive("S01-U07/A-K5")));
  EXPECT_EQ(Log->Texts(),
            (std::vector<std::string>{"处理单子成功:" + Wire("S01-U07/A-K4"), "处理单子成功:" + Wire("S01-U07/A-K5")}));
}

TEST_P(FilingTest, BillFiledTwiceMergesIntoTheArchive) {
  Put("S01-U07/A-K6/43466.1.jpg", "first one");
  Put("S01-U07/A-K6/43466.2.jpg", "first two");
  File("S01-U07/A-K6");
  Put("S01-U07/A-K6/43466.2.jpg", "second two");
  Put("S01-U07/A-K6/43466.3.jpg", "second three");
  File("S01-U07/A-K6");

  EXPECT_FALSE(fs::exists(Storage.Path() / "S01-U07" / "A-K6"));
  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K6/43466.1.jpg")), "first one");
  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K6/43466.2.jpg")), "second two");
  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K6/43466.3.jpg")), "second three");
  const std::string success = "处理单子成功:" + Wire("S01-U07/A-K6");
  // The replaced file's row went with its bytes: every row names the content it holds.
  EXPECT_EQ(Log->Texts(),
            (std::vector<std::string>{
                success, "归档文件被替换,删除原内容的记录:S01-U07\\A-K6\\43466.2.jpg " + Hash("first two"), success}));
  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].F_FullName, "43466.2.jpg");
  EXPECT_EQ(rows[1].F_Hash, Hash("second two"));
  EXPECT_EQ(rows[1].F_Size, 10);
}

// Another picture filed under an archived picture's name: the rows of the content that
// was there stop naming the file. A row whose bytes went with it is removed (logged, and
// its content told gone); content that lies elsewhere keeps its row there, and content
// that the same bill files again has its row re-pointed, as any catalogued content has.
TEST_P(FilingTest, PictureFiledOverAnArchivedOneTakesTheRowsOfTheReplacedContent) {
  Put("S01-U01/A-K1/46011.5.jpg", "picture A");
  Put("S01-U01/A-K1/46011.6.jpg", "picture C");
  Put("S01-U01/A-K1/46011.7.jpg", "picture C");
  File("S01-U01/A-K1");
  ASSERT_EQ(Catalogue->Rows().size(), 3u);

  std::vector<std::string> told;
  std::size_t seen = Log->Texts().size();
  // The log lines since the last call.
  const auto fileAgain = [&] {
    told.clear();
    FileBatch(Storage.Text(), Bill("S01-U01/A-K1"), nullptr,
              TFilingOptions{.ContentGone = [&told](const std::string& digest) { told.push_back(digest); }});
    const auto texts = Log->Texts();
    std::vector<std::string> lines(texts.begin() + static_cast<std::ptrdiff_t>(seen), texts.end());
    seen = texts.size();
    return lines;
  };
  // Each row names the archived file that holds its content, and no file has two rows.
  const auto rowsByFile = [&] {
    std::map<std::string, std::string> byFile;
    for (const auto& row : Catalogue->Rows()) {
      EXPECT_EQ(Hash(ReadFile(Archive("S01-U01/A-K1/" + row.F_FullName))), row.F_Hash) << row.F_FullName;
      EXPECT_TRUE(byFile.emplace(row.F_FullName, row.F_Hash).second) << "two rows name " << row.F_FullName;
    }
    return byFile;
  };
  const std::string replacedLine = "归档文件被替换,删除原内容的记录:S01-U01\\A-K1\\";

  // B over A, which lies nowhere else; D over one of the two files of C.
  Put("S01-U01/A-K1/46011.5.jpg", "picture B");
  Put("S01-U01/A-K1/46011.6.jpg", "picture D");
  auto lines = fileAgain();
  EXPECT_EQ(rowsByFile(), (std::map<std::string, std::string>{{"46011.5.jpg", Hash("picture B")},
                                                              {"46011.6.jpg", Hash("picture D")},
                                                              {"46011.7.jpg", Hash("picture C")}}));
  EXPECT_EQ(std::set<std::string>(told.begin(), told.end()),
            (std::set<std::string>{Hash("picture A"), Hash("picture C")}));
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{replacedLine + "46011.5.jpg " + Hash("picture A"),
                                   replacedLine + "46011.6.jpg " + Hash("picture C"),
                                   "处理单子成功:" + Wire("S01-U01/A-K1")}))
      << ::testing::PrintToString(lines);

  // D over B while B comes again under a new name: nothing is removed, both rows follow
  // their content (D's one row to 46011.5, B's to 46011.9).
  Put("S01-U01/A-K1/46011.5.jpg", "picture D");
  Put("S01-U01/A-K1/46011.9.jpg", "picture B");
  lines = fileAgain();
  EXPECT_EQ(rowsByFile(), (std::map<std::string, std::string>{{"46011.5.jpg", Hash("picture D")},
                                                              {"46011.7.jpg", Hash("picture C")},
                                                              {"46011.9.jpg", Hash("picture B")}}));
  EXPECT_TRUE(told.empty()) << ::testing::PrintToString(told);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& t) { return t.starts_with(replacedLine); }), 0)
      << ::testing::PrintToString(lines);
}

// With a trash, a filing that replaces an archived picture keeps the old one there with
// the rows of its content; the new content's row stays.
TEST_P(FilingTest, AnArchivedPictureReplacedByAFilingEndsInTheTrash) {
  const TFilingOptions options{.TrashDays = 7};
  Put("S01-U07/A-K6/43466.2.jpg", "first two");
  FileBatch(Storage.Text(), Bill("S01-U07/A-K6"), nullptr, options);
  Put("S01-U07/A-K6/43466.2.jpg", "second two");
  TTempDir auditDir;
  TAuditFileReader audit(auditDir.Path());
  FileBatch(Storage.Text(), Bill("S01-U07/A-K6"), nullptr, options);

  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K6/43466.2.jpg")), "second two");
  const auto entries = TTrashRows::List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Reason, "replace");
  EXPECT_EQ(entries[0].OriginalFile, ReplaceAll("uploaded/S01-U07/A-K6/43466.2.jpg", "/", "\\"));
  ASSERT_EQ(entries[0].Rows.size(), 1u);
  EXPECT_EQ(entries[0].Rows[0].F_Hash, Hash("first two"));
  EXPECT_EQ(ReadFile(Storage.Path() / "trash" / PathFromUtf8(ReplaceAll(entries[0].Id, "\\", "/"))), "first two");
  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].F_Hash, Hash("second two"));
  const auto lines = audit.Next();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["command"], "replace");
  EXPECT_EQ(lines[0]["identity"], "scanner");
  EXPECT_EQ(lines[0]["digest"], Hash("second two"));
  EXPECT_EQ(lines[0]["trash"], entries[0].Id);
}

// Rows are saved before anything is moved, so a refused insert leaves the bill complete in its
// place and the archive untouched. That is what lets a later pass simply start over.
TEST_P(FilingTest, FailedSaveLogsTwoLinesAndLeavesTheBill) {
  Put("S01-U07/A-K7/43466.5.jpg", "rejected");
  Catalogue->Reject("INSERT");
  File("S01-U07/A-K7");

  // The catalogue logs the error itself first.
  const auto texts = Log->Texts();
  ASSERT_EQ(texts.size(), 3u);
  // Next come the save-failure line with the bill's full path and then the error text by itself.
  EXPECT_EQ(texts[1], "数据保存失败:" + Bill("S01-U07/A-K7"));
  EXPECT_NE(texts[2].find("rejected by test"), std::string::npos) << texts[2];
  EXPECT_TRUE(fs::exists(Storage.Path() / "S01-U07" / "A-K7" / "43466.5.jpg"));
  EXPECT_FALSE(fs::exists(Archive("S01-U07/A-K7")));
  EXPECT_TRUE(Catalogue->Rows().empty());

  // The next pass takes it again.
  Catalogue->AllowAgain();
  File("S01-U07/A-K7");
  EXPECT_EQ(Catalogue->Rows().size(), 1u);
  EXPECT_TRUE(fs::exists(Archive("S01-U07/A-K7/43466.5.jpg")));
}

// As with the failed insert, but on the path that repoints a stored row: the row must keep its old
// location because the picture did not move.
TEST_P(FilingTest, FailedUpdateLogsTwoLinesAndLeavesTheBill) {
  Catalogue->Insert({StoredRow("S09-U09\\B-K0\\", "old.jpg", Hash("known"))});
  Put("S01-U07/A-K8/43466.5.jpg", "known");
  Catalogue->Reject("UPDATE");
  File("S01-U07/A-K8");
  const auto texts = Log->Texts();
  // Two lines announce the known picture before the update is tried, the catalogue logs its own
  // error as the third, and the two lines of the failed save follow at indexes 3 and 4.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[3], "数据保存失败:" + Bill("S01-U07/A-K8"));
  EXPECT_NE(texts[4].find("rejected by test"), std::string::npos) << texts[4];
  EXPECT_TRUE(fs::exists(Storage.Path() / "S01-U07" / "A-K8" / "43466.5.jpg"));
  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].F_BaseDir, "S09-U09\\B-K0\\");
}

TEST_P(FilingTest, PictureThatCannotBeTakenStaysReportedOnceAndTheRestOfItsBillIsFiled) {
  Put("S01-U07/A-K9/43466.5.jpg", "fine");
  const fs::path bad = Put("S01-U07/A-K9/not-a-stamp.jpg", "bad name");
  Put("S01-U07/B-K9/43466.5.jpg", "next bill");
  const fs::path deep = Put("S02-U01/A-K1/sub/43466.5.jpg", "too deep");
  Put("S02-U01/A-K1/sub/notes.txt", "travels along");

  TScanFile scanner(Storage.Text());
  scanner.ScanPass();

  EXPECT_TRUE(fs::exists(bad));
  EXPECT_TRUE(fs::exists(deep));
  EXPECT_FALSE(fs::exists(Archive("S02-U01/A-K1/sub/43466.5.jpg")));
  EXPECT_EQ(ReadFile(Archive("S02-U01/A-K1/sub/notes.txt")), "travels along");
  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K9/43466.5.jpg")), "fine");
  EXPECT_TRUE(fs::exists(Archive("S01-U07/B-K9/43466.5.jpg")));
  auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].F_BaseDir, "S01-U07\\A-K9\\");
  EXPECT_EQ(rows[1].F_BaseDir, "S01-U07\\B-K9\\");

  const std::multiset<std::string> firstPass = {
      "图片无法归档:文件名不是日期时间数值:" + Utf8FromPath(bad),
      "图片无法归档:文件名不是日期时间数值:" + Utf8FromPath(deep), "处理单子成功:" + Wire("S01-U07/A-K9"),
      "处理单子成功:" + Wire("S01-U07/B-K9"), "处理单子成功:" + Wire("S02-U01/A-K1")};
  const auto filingLines = [&] {
    auto texts = Log->Texts();
    std::erase_if(texts, IsFilingBound);
    return texts;
  };
  auto texts = filingLines();
  EXPECT_EQ(std::multiset<std::string>(texts.begin(), texts.end()), firstPass);

  // Later passes say nothing of what still cannot be filed, and nothing else moves.
  scanner.ScanPass();
  scanner.ScanPass();
  EXPECT_EQ(filingLines().size(), firstPass.size());
  EXPECT_EQ(Catalogue->Rows().size(), 2u);

  // Once put right, the picture is filed by the next pass; should it come back broken,
  // it is reported anew.
  fs::rename(bad, bad.parent_path() / "43467.25.jpg");
  scanner.ScanPass();
  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K9/43467.25.jpg")), "bad name");
  EXPECT_FALSE(fs::exists(Storage.Path() / "S01-U07" / "A-K9"));
  Put("S01-U07/A-K9/not-a-stamp.jpg", "bad name");
  scanner.ScanPass();
  texts = filingLines();
  ASSERT_EQ(texts.size(), firstPass.size() + 2);
  EXPECT_EQ(texts[firstPass.size()], "处理单子成功:" + Wire("S01-U07/A-K9"));
  EXPECT_EQ(texts.back(), "图片无法归档:文件名不是日期时间数值:" + Utf8FromPath(bad));
  EXPECT_EQ(Catalogue->Rows().size(), 3u);
}

TEST_P(FilingTest, PictureThatCannotBeOpenedStaysAndTheRestIsFiled) {
  const fs::path dangling = Storage.Path() / "S01-U07" / "A-K10" / "43466.5.jpg";
  fs::create_directories(dangling.parent_path());
  fs::create_symlink(Storage.Path() / "nowhere.jpg", dangling);
  Put("S01-U07/A-K10/43466.6.jpg", "readable");
  File("S01-U07/A-K10");
  EXPECT_EQ(Log->Texts(), (std::vector<std::string>{"图片无法归档:无法打开文件:" + Utf8FromPath(dangling),
                                                    "处理单子成功:" + Wire("S01-U07/A-K10")}));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Archive("S01-U07/A-K10/43466.5.jpg"))));
  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K10/43466.6.jpg")), "readable");
  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].F_FullName, "43466.6.jpg");
}

// Pictures past MaxFileSize are neither read nor filed: a sparse 4 GiB + 1 byte one would
// hold the pass and be catalogued with F_Size 1. Reported, they stay; the rest of their
// bill is filed with its true sizes.
TEST_P(FilingTest, PicturesPastMaxFileSizeStayAndTheRestIsFiled) {
  const fs::path sparse = Put("S01-U07/A-K21/43466.5.jpg", "");
  fs::resize_file(sparse, (std::uintmax_t{4} << 30) + 1);
  File("S01-U07/A-K21");
  EXPECT_EQ(Log->Texts(),
            (std::vector<std::string>{"图片无法归档:文件大小超出上限(1073741824 字节):" + Utf8FromPath(sparse)}));
  EXPECT_EQ(fs::file_size(sparse), (std::uintmax_t{4} << 30) + 1);
  EXPECT_TRUE(Catalogue->Rows().empty());

  const fs::path over = Put("S01-U07/A-K22/43466.5.jpg", std::string(1001, 'o'));
  Put("S01-U07/A-K22/43466.6.jpg", std::string(1000, 'i'));
  FileBatch(Storage.Text(), Bill("S01-U07/A-K22"), nullptr, TFilingOptions{.MaxFileSize = 1000});
  EXPECT_TRUE(fs::exists(over));
  EXPECT_FALSE(fs::exists(Archive("S01-U07/A-K22/43466.5.jpg")));
  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K22/43466.6.jpg")), std::string(1000, 'i'));
  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].F_Size, 1000);
}

// An upload straddling passes: its part stays where its client writes it, the bill's
// finished pictures are filed meanwhile, and the whole picture follows once complete.
TEST_P(FilingTest, UploadInProgressStaysUntilCompleteWhileItsBillIsFiled) {
  const std::string whole = "first block|second block|third block";
  const fs::path part = Storage.Path() / "S01-U07" / "A-K16" / "43466.7.jpg.temp";
  Put("S01-U07/A-K16/43466.1.jpg", "finished before");
  WriteFile(part, whole.substr(0, 12));
  File("S01-U07/A-K16");
  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K16/43466.1.jpg")), "finished before");
  {
    std::ofstream more(part, std::ios::binary | std::ios::app);
    more << whole.substr(12, 13);
  }
  Put("S01-U07/A-K16/43466.2.jpg", "finished between");
  File("S01-U07/A-K16");
  {
    std::ofstream more(part, std::ios::binary | std::ios::app);
    more << whole.substr(25);
  }
  fs::rename(part, Storage.Path() / "S01-U07" / "A-K16" / "43466.7.jpg");
  File("S01-U07/A-K16");

  EXPECT_FALSE(fs::exists(Storage.Path() / "S01-U07" / "A-K16"));
  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K16/43466.7.jpg")), whole);
  for (const auto& entry : fs::recursive_directory_iterator(Storage.Path() / "uploaded")) {
    EXPECT_FALSE(entry.path().extension() == ".temp") << entry.path();
  }
  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].F_FullName, "43466.7.jpg");
  EXPECT_EQ(rows[2].F_Hash, Hash(whole));
  const std::string success = "处理单子成功:" + Wire("S01-U07/A-K16");
  EXPECT_EQ(Log->Texts(), (std::vector<std::string>{success, success, success}));
}

// A bill holding only an upload part, or pictures the step cannot take, is left alone
// and logs nothing.
TEST_P(FilingTest, BillWithNothingToFileIsLeftSilently) {
  Put("S01-U07/A-K17/43466.1.jpg.temp", "part");
  File("S01-U07/A-K17");
  // Unlike a bill without pictures, this one is not moved: the pending part keeps it in place, and
  // reporting it on each pass would fill the log for as long as the upload lasts.
  EXPECT_TRUE(Log->Texts().empty());
  EXPECT_FALSE(fs::exists(Archive("S01-U07/A-K17")));
  EXPECT_TRUE(fs::exists(Storage.Path() / "S01-U07" / "A-K17" / "43466.1.jpg.temp"));
}

// A picture replaced (uploaded again under its name) after it was hashed is not moved
// with a row that does not describe it; the next pass hashes and files the new one.
TEST_P(FilingTest, PictureReplacedAfterItWasHashedWaitsForTheNextPass) {
  const fs::path picture = Put("S01-U07/A-K18/43466.1.jpg", "old content");
  TBillDigests ahead(Bill("S01-U07/A-K18"));
  // Asking for the digest here makes certain that the old content was hashed before the
  // replacement; the listing alone would not show that.
  ASSERT_EQ(ahead.Digest(Utf8FromPath(picture)).Hash, Hash("old content"));
  WriteFile(Storage.Path() / "S01-U07" / "A-K18" / "43466.1.jpg.temp", "new content");
  // The rename puts a different file under the same name, as a finished upload does, instead of
  // rewriting the hashed one in place.
  fs::rename(Storage.Path() / "S01-U07" / "A-K18" / "43466.1.jpg.temp", picture);
  FileBatch(Storage.Text(), Bill("S01-U07/A-K18"), &ahead);
  EXPECT_FALSE(fs::exists(Archive("S01-U07/A-K18/43466.1.jpg")));
  EXPECT_EQ(ReadFile(picture), "new content");

  File("S01-U07/A-K18");
  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K18/43466.1.jpg")), "new content");
  // What matters is that some row describes the content now archived. How many rows the two
  // filings leave is deliberately not checked.
  bool described = false;
  for (const auto& row : Catalogue->Rows()) described = described || row.F_Hash == Hash("new content");
  EXPECT_TRUE(described);
}

// The archive's directories reach the disk before the bill is reported filed; with
// Sync off nothing is flushed.
TEST_P(FilingTest, ArchiveDirectoriesAreFlushedBeforeTheBillIsReportedFiled) {
  struct TFlush {
    fs::path Name;
    bool ReportedBefore;
    TFlushKind Kind;
  };
  std::mutex lock;  // directories are flushed on several threads
  std::vector<TFlush> flushes;
  const std::string success = "处理单子成功:" + Wire("S01-U07/A-K19");
  SetFlushObserver([&](TFlushKind kind, const fs::path& name) {
    const auto texts = Log->Texts();
    std::lock_guard guard(lock);
    flushes.push_back({name, std::find(texts.begin(), texts.end(), success) != texts.end(), kind});
  });
  Put("S01-U07/A-K19/43466.1.jpg", "one");
  Put("S01-U07/A-K19/sub/notes.txt", "two");
  File("S01-U07/A-K19");
  SetFlushObserver({});

  std::set<fs::path> names;
  for (const auto& flush : flushes) {
    EXPECT_FALSE(flush.ReportedBefore) << flush.Name;
    EXPECT_EQ(flush.Kind, TFlushKind::Directory) << flush.Name;
    names.insert(flush.Name);
  }
  // Where the renames went, and where each new directory was entered.
  EXPECT_EQ(names, (std::set<fs::path>{Storage.Path(), Storage.Path() / "uploaded", Archive("S01-U07"),
                                       Archive("S01-U07/A-K19"), Archive("S01-U07/A-K19/sub")}));
  EXPECT_EQ(Log->Texts(), std::vector<std::string>{success});

  flushes.clear();
  SetFlushObserver([&](TFlushKind kind, const fs::path& name) {
    std::lock_guard guard(lock);
    flushes.push_back({name, false, kind});
  });
  Put("S01-U07/A-K20/43466.1.jpg", "unflushed");
  FileBatch(Storage.Text(), Bill("S01-U07/A-K20"), nullptr, TFilingOptions{.Sync = false});
  SetFlushObserver({});
  EXPECT_TRUE(flushes.empty());
  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K20/43466.1.jpg")), "unflushed");
}

TEST_P(FilingTest, CatalogueThatCannotBeReadLeavesTheBill) {
  Put("S01-U07/A-K14/43466.5.jpg", "no table");
  // Without the table even the lookup of digests fails. This ends in the line for an exception,
  // with the bill's path and the error text, rather than in the save-failure line.
  Catalogue->Execute("DROP TABLE LC_PHOTOLIST");
  File("S01-U07/A-K14");
  const auto texts = Log->Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(texts.back().starts_with("处理单子出现异常:" + Bill("S01-U07/A-K14") + ", ")) << texts.back();
  EXPECT_TRUE(fs::exists(Storage.Path() / "S01-U07" / "A-K14" / "43466.5.jpg"));
}

TEST_P(FilingTest, FailedCountEndsTheStepWithoutSavingOrMoving) {
  // Skipping is specific to this backend pair: the column change below is PostgreSQL syntax, and
  // it relies on that server refusing to compare an integer column with text.
  if (GetParam() != TBackend::PostgreSql) GTEST_SKIP() << "only PostgreSQL can fail the count query alone";
  // The digest no longer compares with text: the count fails, the structure query not.
  Catalogue->Execute("ALTER TABLE LC_PHOTOLIST ALTER COLUMN F_Hash TYPE integer USING 0");
  Put("S01-U07/A-K12/43466.5.jpg", "uncountable");
  File("S01-U07/A-K12");
  const auto texts = Log->Texts();
  ASSERT_GE(texts.size(), 2u);
  // The last two lines are the failed save and its cause, here the count query. An unknown count
  // must not be read as "not catalogued", or a second row could be added for stored content.
  EXPECT_EQ(texts[texts.size() - 2], "数据保存失败:" + Bill("S01-U07/A-K12"));
  EXPECT_TRUE(texts.back().starts_with("查询图片记录失败:")) << texts.back();
  EXPECT_TRUE(fs::exists(Storage.Path() / "S01-U07" / "A-K12" / "43466.5.jpg"));
  EXPECT_FALSE(fs::exists(Archive("S01-U07/A-K12")));
}

TEST_P(FilingTest, ScanPassFollowsTheLayout) {
  Put("43466.1.jpg", "in the storage directory");
  Put("S01-U07/43466.2.jpg", "in a shop-user directory");
  Put("tmp-S03-U01/A-K1/43466.3.jpg", "tmp shop-user");
  Put("S01-U07/tmp-A-K1/43466.4.jpg", "tmp bill");
  Put("S01-U07/A-K1/43466.5.JPG", "upper-case extension");
  Put("S01-U07/A-K1/tmp-sub/43466.6.jpg", "tmp inside a bill");
  Put("S02-U01/B-K2/43466.7.jpg", "second shop-user");
  Put("uploaded/S01-U07/A-K0/43466.8.jpg", "already filed");

  TScanFile scanner(TrimTrailingBackslash(Storage.Text()));  // a setting without its separator
  scanner.ScanPass();

  for (const char* stays : {"43466.1.jpg", "S01-U07/43466.2.jpg", "tmp-S03-U01/A-K1/43466.3.jpg",
                            "S01-U07/tmp-A-K1/43466.4.jpg", "uploaded/S01-U07/A-K0/43466.8.jpg"}) {
    EXPECT_TRUE(fs::exists(Storage.Path() / PathFromUtf8(stays))) << stays;
  }
  EXPECT_TRUE(fs::exists(Archive("S01-U07/A-K1/43466.5.JPG")));
  EXPECT_TRUE(fs::exists(Archive("S01-U07/A-K1/tmp-sub/43466.6.jpg")));
  EXPECT_TRUE(fs::exists(Archive("S02-U01/B-K2/43466.7.jpg")));
  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].F_FullName, "43466.5.JPG");
  EXPECT_EQ(rows[0].F_BaseDir, "S01-U07\\A-K1\\");
  EXPECT_EQ(rows[1].F_BaseDir, "S02-U01\\B-K2\\");
  auto texts = Log->Texts();
  std::erase_if(texts, IsFilingBound);
  const std::set<std::string> got(texts.begin(), texts.end());
  EXPECT_EQ(texts.size(), 2u);
  EXPECT_EQ(got,
            (std::set<std::string>{"处理单子成功:" + Wire("S01-U07/A-K1"), "处理单子成功:" + Wire("S02-U01/B-K2")}));
}

TEST_P(FilingTest, MoveBlockedByAFileLogsFailureAndKeepsTheRows) {
  Put("S01-U07/A-K13/43466.5.jpg", "blocked");
  WriteFile(Archive("S01-U07/A-K13"), "a file where the bill goes");
  File("S01-U07/A-K13");
  EXPECT_EQ(Log->Texts(), std::vector<std::string>{"处理单子失败:" + Wire("S01-U07/A-K13")});
  EXPECT_EQ(Catalogue->Rows().size(), 1u);

  // The archive's shop-user level cannot be made: the error is reported as such.
  Put("S05-U05/A-K1/43466.5.jpg", "no archive");
  WriteFile(Archive("S05-U05"), "a file where the shop-user directory goes");
  File("S05-U05/A-K1");
  const auto texts = Log->Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[1].starts_with("移动目录出现异常:")) << texts[1];
  EXPECT_TRUE(fs::exists(Storage.Path() / "S05-U05" / "A-K1" / "43466.5.jpg"));
}

// Bills filed in batches (here three at a time): each bill's lines come in the order of
// the bills, in the order a bill filed alone writes them, and every bill ends as it would
// filed alone.
TEST_P(FilingTest, BatchFilesEachBillAsAloneInTheOrderOfTheBills) {
  Catalogue->Insert({StoredRow("S09-U09\\B-K0\\", "old.jpg", Hash("known"))});
  Put("S01-U07/A-K41/43466.1.jpg", "plain one");
  Put("S01-U07/A-K41/43466.2.jpg", "plain two");
  const fs::path bad = Put("S01-U07/A-K42/not-a-stamp.jpg", "bad name");
  Put("S01-U07/A-K42/43466.1.jpg", "beside the bad one");
  const fs::path known = Put("S01-U07/A-K43/43466.1.jpg", "known");
  Put("S01-U07/A-K43/43466.2.jpg", "new beside the known one");
  fs::create_directories(Storage.Path() / "S02-U01" / "A-K44");
  Put("S02-U01/A-K45/43466.1.jpg", "after a full batch");
  {
    TFilingBatch batch(Storage.Text(), {}, TBatchLimits{.Bills = 3});
    for (const char* bill : {"S01-U07/A-K41", "S01-U07/A-K42", "S01-U07/A-K43", "S02-U01/A-K44", "S02-U01/A-K45"}) {
      batch.Add(Bill(bill));
    }
  }

  EXPECT_EQ(Log->Texts(), (std::vector<std::string>{
                              "处理单子成功:" + Wire("S01-U07/A-K41"),
                              "图片无法归档:文件名不是日期时间数值:" + Utf8FromPath(bad),
                              "处理单子成功:" + Wire("S01-U07/A-K42"),
                              "文件在数据库中已存在:" + Utf8FromPath(known),
                              "正在更新其数据",
                              "处理单子成功:" + Wire("S01-U07/A-K43"),
                              "处理单子成功:" + Wire("S02-U01/A-K44"),
                              "处理单子成功:" + Wire("S02-U01/A-K45"),
                          }));
  EXPECT_TRUE(fs::exists(bad));
  EXPECT_TRUE(fs::is_directory(Archive("S02-U01/A-K44")));
  // Every archived picture has its row, and the stored one was repointed, not doubled.
  std::map<std::string, std::string> archived;  // F_BaseDir + F_FullName -> digest
  for (const auto& entry : fs::recursive_directory_iterator(Storage.Path() / "uploaded")) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = entry.path().lexically_relative(Storage.Path() / "uploaded");
    const std::string dir = Utf8FromPath(*relative.begin()) + "\\" + Utf8FromPath(*std::next(relative.begin())) + "\\";
    archived[dir + Utf8FromPath(entry.path().filename())] = Hash(ReadFile(entry.path()));
  }
  std::map<std::string, std::string> catalogued;
  for (const auto& row : Catalogue->Rows()) catalogued[row.F_BaseDir + row.F_FullName] = row.F_Hash;
  EXPECT_EQ(catalogued, archived);
  EXPECT_EQ(catalogued.size(), 6u);
}

// Content that a bill gathered earlier gives a new row: that row is saved before the
// later bill looks for it, which finds it and repoints it, as when the bills are filed
// one after the other.
TEST_P(FilingTest, ContentOfAGatheredBillIsFoundByTheNextBill) {
  Put("S01-U07/A-K61/43466.1.jpg", "sent twice");
  const fs::path again = Put("S01-U07/A-K62/43466.1.jpg", "sent twice");
  {
    TFilingBatch batch(Storage.Text(), {});
    batch.Add(Bill("S01-U07/A-K61"));
    batch.Add(Bill("S01-U07/A-K62"));
  }
  EXPECT_EQ(Log->Texts(), (std::vector<std::string>{"处理单子成功:" + Wire("S01-U07/A-K61"),
                                                    "文件在数据库中已存在:" + Utf8FromPath(again), "正在更新其数据",
                                                    "处理单子成功:" + Wire("S01-U07/A-K62")}));
  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].F_BaseDir, "S01-U07\\A-K62\\");
  EXPECT_TRUE(fs::exists(Archive("S01-U07/A-K61/43466.1.jpg")));
  EXPECT_TRUE(fs::exists(Archive("S01-U07/A-K62/43466.1.jpg")));
}

// A bill whose rows the catalogue refuses costs the bills gathered with it nothing: they
// are filed with their rows, it stays where it is with none.
TEST_P(FilingTest, BillWhoseRowsAreRefusedLeavesTheOthersOfItsBatchTheirs) {
  Put("S01-U07/A-K51/43466.1.jpg", "first");
  Put("S01-U07/A-K666/43466.1.jpg", "refused");
  Put("S01-U07/A-K53/43466.1.jpg", "third");
  Catalogue->Reject("INSERT", "K666");
  {
    TFilingBatch batch(Storage.Text(), {});
    for (const char* bill : {"S01-U07/A-K51", "S01-U07/A-K666", "S01-U07/A-K53"}) batch.Add(Bill(bill));
  }
  auto texts = Log->Texts();
  // The catalogue logs the failed batch's error and the bill's as they happen.
  std::erase_if(texts, [](const std::string& text) {
    return !text.starts_with("处理单子") && !text.starts_with("数据保存失败");
  });
  EXPECT_EQ(texts,
            (std::vector<std::string>{"处理单子成功:" + Wire("S01-U07/A-K51"), "数据保存失败:" + Bill("S01-U07/A-K666"),
                                      "处理单子成功:" + Wire("S01-U07/A-K53")}));
  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].F_BaseDir, "S01-U07\\A-K51\\");
  EXPECT_EQ(rows[1].F_BaseDir, "S01-U07\\A-K53\\");
  EXPECT_TRUE(fs::exists(Storage.Path() / "S01-U07" / "A-K666" / "43466.1.jpg"));
  EXPECT_FALSE(fs::exists(Archive("S01-U07/A-K666")));
  EXPECT_TRUE(fs::exists(Archive("S01-U07/A-K51/43466.1.jpg")));
  EXPECT_TRUE(fs::exists(Archive("S01-U07/A-K53/43466.1.jpg")));
}

// Rows committed by a pass that died before its renames (the process killed between the
// two): the next pass finds them, repoints them to the same place and files the
// pictures, with no second row.
TEST_P(FilingTest, RowsCommittedBeforeTheMovesAreTakenUpByTheNextPass) {
  // These rows already carry the path the bill is about to get, which is the state left by a
  // commit that no rename followed.
  Catalogue->Insert({StoredRow("S01-U07\\A-K81\\", "43466.1.jpg", Hash("first")),
                     StoredRow("S01-U07\\A-K81\\", "43466.2.jpg", Hash("second"))});
  Put("S01-U07/A-K81/43466.1.jpg", "first");
  Put("S01-U07/A-K81/43466.2.jpg", "second");
  File("S01-U07/A-K81");
  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.F_BaseDir, "S01-U07\\A-K81\\");
    // StoredRow set F_Size to 3, while "first" has 5 bytes and "second" 6, so equality shows that
    // the rows were really updated and not merely left alone.
    EXPECT_EQ(ReadFile(Archive("S01-U07/A-K81/" + row.F_FullName)).size(), static_cast<std::size_t>(row.F_Size));
  }
  EXPECT_FALSE(fs::exists(Storage.Path() / "S01-U07" / "A-K81"));
}

// A batch flushes each archive directory its renames touched once, all of them before it
// reports its first bill filed.
TEST_P(FilingTest, BatchFlushesEachDirectoryOnceBeforeItsFirstBillIsReported) {
  std::mutex lock;  // directories are flushed on several threads
  std::vector<fs::path> flushes;
  bool reportedBefore = false;
  SetFlushObserver([&](TFlushKind, const fs::path& name) {
    // Nothing else is logged in this test, so any text at all means that a bill has been reported.
    const bool reported = !Log->Texts().empty();
    std::lock_guard guard(lock);
    flushes.push_back(name);
    reportedBefore = reportedBefore || reported;
  });
  Put("S01-U07/A-K71/43466.1.jpg", "one");
  Put("S01-U07/A-K71/43466.2.jpg", "two");
  Put("S01-U07/A-K72/43466.1.jpg", "three");
  {
    TFilingBatch batch(Storage.Text(), {});
    batch.Add(Bill("S01-U07/A-K71"));
    batch.Add(Bill("S01-U07/A-K72"));
  }
  SetFlushObserver({});
  EXPECT_FALSE(reportedBefore);
  std::sort(flushes.begin(), flushes.end());
  // Compared as a sorted vector, not a set, so a directory flushed twice would show. "uploaded"
  // and S01-U07 are shared by both bills and A-K71 receives two pictures, yet each appears once.
  EXPECT_EQ(flushes, (std::vector<fs::path>{Storage.Path(), Storage.Path() / "uploaded", Archive("S01-U07"),
                                            Archive("S01-U07/A-K71"), Archive("S01-U07/A-K72")}));
  EXPECT_EQ(Log->Texts().size(), 2u);
}

// A picture replaced while its bill waits in a batch gets no row from that batch (it
// would describe content that is gone) and stays for the next pass, which records what
// is there now; the rest of its bill is filed.
TEST_P(FilingTest, PictureReplacedWhileItsBillWaitsInABatchStaysForTheNextPass) {
  Put("S01-U07/A-K91/43466.1.jpg", "stays as it was");
  const fs::path replaced = Put("S01-U07/A-K91/43466.2.jpg", "first version");
  {
    TFilingBatch batch(Storage.Text(), {});
    batch.Add(Bill("S01-U07/A-K91"));
    WriteFile(Storage.Path() / "replacement", "second version");
    fs::rename(Storage.Path() / "replacement", replaced);
  }
  EXPECT_EQ(Log->Texts(), std::vector<std::string>{"处理单子成功:" + Wire("S01-U07/A-K91")});
  EXPECT_EQ(ReadFile(replaced), "second version");
  ASSERT_EQ(Catalogue->Rows().size(), 1u);
  EXPECT_EQ(Catalogue->Rows()[0].F_FullName, "43466.1.jpg");

  File("S01-U07/A-K91");
  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].F_FullName, "43466.2.jpg");
  EXPECT_EQ(rows[1].F_Hash, Hash("second version"));
  EXPECT_EQ(ReadFile(Archive("S01-U07/A-K91/43466.2.jpg")), "second version");
}

// Bills started on one pool: each picture gets its own digest whoever hashes it (a pool
// thread or the caller, who takes what no thread has reached), a bill given up before
// its turn holds nothing back, and a pool without threads leaves the hashing to the caller.
TEST(MaintenanceDigests, BillsSharingAPoolGetTheirOwnDigests) {
  TTempDir dir;
  const auto picture = [&](int bill, int index) {
    return dir.Path() / ("B" + std::to_string(bill)) / ("4346" + std::to_string(index) + ".jpg");
  };
  for (int bill = 0; bill < 6; ++bill) {
    for (int index = 0; index < 5; ++index) {
      WriteFile(picture(bill, index), std::string(1000 * (index + 1), static_cast<char>('a' + bill)));
    }
  }
  for (const std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(threads);
    TDigestPool pool(threads);
    std::vector<std::unique_ptr<TBillDigests>> bills;
    for (int bill = 0; bill < 6; ++bill) {
      bills.push_back(
          std::make_unique<TBillDigests>(Utf8FromPath(picture(bill, 0).parent_path()), std::int64_t{1} << 30, &pool));
      ASSERT_EQ(bills.back()->Pictures().size(), 5u);
    }
    bills[2].reset();
    for (int bill = 5; bill >= 0; --bill) {
      if (!bills[bill]) continue;
      for (int index = 0; index < 5; ++index) {
        const fs::path file = picture(bill, index);
        EXPECT_EQ(bills[bill]->Digest(Utf8FromPath(file)).Hash, FileSha1(file).Hash) << file;
      }
    }
  }
}

// The fence: a node whose session PostgreSQL has ended (its link went quiet; here the
// session is terminated) has lost the bill's lock, and another node takes the bill. The
// first one stops the bill the moment it cannot prove the lock: no row, no move, and the
// loss reported once and counted. Before, it filed on through pooled connections and the
// bill got rows from two nodes, with no word of the loss.
TEST_P(FilingTest, ABillWhoseLockIsLostIsStoppedAndTheLossReported) {
  if (GetParam() == TBackend::Sqlite) GTEST_SKIP() << "SQLite keeps no locks";
  for (const char* name : {"43466.5.jpg", "43466.6.jpg", "43466.7.jpg"}) Put(std::string("S01-U07/A-K5/") + name, name);
  const std::int64_t lostBefore = CatalogueLocksLost();
  TBillClaim claim;
  claim.Lock = std::make_unique<TCatalogueLock>("bill:S01-U07\\A-K5");
  ASSERT_TRUE(claim.Lock->Held());
  // Only this database's: other tests run beside this one on the same server.
  const std::string advisory =
      "from pg_locks where locktype = 'advisory' and database = (select oid from pg_database where datname = "
      "current_database())";
  Catalogue->Execute("select pg_terminate_backend(pid) " + advisory);
  for (int i = 0; i < 200 && !Catalogue->Query("select pid " + advisory).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TCatalogueLock otherNode("bill:S01-U07\\A-K5");
  ASSERT_TRUE(otherNode.Held());
  {
    TFilingBatch batch(Storage.Text(), {});
    batch.Add(Bill("S01-U07/A-K5"), nullptr, std::move(claim));
  }
  EXPECT_TRUE(Catalogue->Rows().empty());
  EXPECT_TRUE(fs::exists(Storage.Path() / "S01-U07" / "A-K5" / "43466.5.jpg"));
  EXPECT_FALSE(fs::exists(Archive("S01-U07/A-K5")));
  const auto texts = Log->Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Error: 数据库锁已丢失:bill:S01-U07\\A-K5"), 1)
      << ::testing::PrintToString(texts);
  EXPECT_EQ(CatalogueLocksLost(), lostBefore + 1);
}

// One content sent to two bills filed by two nodes at the same time: the filings of the
// digest go one after the other, so the later one re-points the earlier one's row instead
// of adding a second. Both are held at the start by a third holder of the digest's lock,
// so that they surely meet.
TEST_P(FilingTest, OneContentFiledByTwoNodesAtOnceKeepsOneRow) {
  if (GetParam() == TBackend::Sqlite) GTEST_SKIP() << "SQLite keeps no locks";
  Put("S01-U07/A-K6/43466.5.jpg", "the same picture");
  Put("S01-U08/A-K7/43466.5.jpg", "the same picture");
  auto gate = std::make_unique<TCatalogueLock>("gate");
  ASSERT_TRUE(gate->LockDigests({Hash("the same picture")}));
  std::vector<std::thread> nodes;
  for (const char* bill : {"S01-U07/A-K6", "S01-U08/A-K7"}) {
    nodes.emplace_back([this, bill] {
      TBillClaim claim;
      claim.Lock = std::make_unique<TCatalogueLock>("bill:" + std::string(bill));
      TFilingBatch batch(Storage.Text(), {});
      batch.Add(Bill(bill), nullptr, std::move(claim));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Catalogue->Rows().empty()) << "a filing went on without the content's lock";
  gate.reset();
  for (auto& node : nodes) node.join();
  const auto rows = Catalogue->Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].F_Hash, Hash("the same picture"));
  EXPECT_TRUE(fs::exists(Archive("S01-U07/A-K6/43466.5.jpg")));
  EXPECT_TRUE(fs::exists(Archive("S01-U08/A-K7/43466.5.jpg")));
}

// Runs every FilingTest case once per backend. The generator's text becomes part of the test name,
// so it must be unique for each backend and made of characters that GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Maintenance, FilingTest, ::testing::Values(TBackend::Sqlite, TBackend::PostgreSql),
                         [](const auto& info) { return fixtures::BackendName(info.param); });

}  // namespace
}  // namespace picserver
