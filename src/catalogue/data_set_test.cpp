/*
 * Checks the change log and the text lookup of TPictureDataSet on sample records. The first test
 * mixes edits, appends and deletes, compares the resulting delta entry by entry, then merges and
 * changes a row again. The second covers Locate on numeric and text fields, and indexes out of
 * range.
 */
#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "catalogue/testing/test_support.h"

namespace picserver {
namespace {

using testing::SampleRecord;

TEST(PictureDataSet, ChangeLogKeepsReadValuesAndOrder) {
  TDataPacket packet{{SampleRecord(1), SampleRecord(2), SampleRecord(3)}};
  TPictureDataSet set(packet);
  EXPECT_EQ(set.RecordCount(), 3u);
  EXPECT_EQ(set.ChangeCount(), 0u);

  PictureRecord edited = set.Row(1);
  edited.F_Size = 1;
  set.Edit(1, edited);
  edited.F_Size = 2;
  set.Edit(1, edited);  // one entry, still with the values first read
  set.Append(SampleRecord(4));
  // Removes record 1, so every later row moves down by one; the rows are now 2, 3 and 4.
  set.Delete(0);
  PictureRecord appendedEdit = SampleRecord(5);
  set.Append(appendedEdit);
  appendedEdit.F_Name = "x";
  set.Edit(*set.Locate(TPictureField::F_Hash, "HASH5"), appendedEdit);  // still an insert
  set.Append(SampleRecord(6));
  set.Delete(*set.Locate(TPictureField::F_Hash, "HASH6"));  // never reaches the log

  TDelta delta = set.Delta();
  // Six records were touched or added in turn: 2 edited, 4 appended, 1 deleted, 5 appended, and 6
  // appended then dropped, which leaves four changes in that order.
  ASSERT_EQ(delta.size(), 4u);
  EXPECT_EQ(delta[0].Kind, TChange::TKind::Update);
  EXPECT_EQ(delta[0].Old, SampleRecord(2));
  EXPECT_EQ(delta[0].New.F_Size, 2);
  EXPECT_EQ(delta[1].Kind, TChange::TKind::Insert);
  EXPECT_EQ(delta[1].New, SampleRecord(4));
  EXPECT_EQ(delta[2].Kind, TChange::TKind::Delete);
  EXPECT_EQ(delta[2].Old, SampleRecord(1));
  EXPECT_EQ(delta[3].Kind, TChange::TKind::Insert);
  EXPECT_EQ(delta[3].New.F_Name, "x");
  EXPECT_EQ(set.ChangeCount(), 4u);
  // Records 2, 3, 4 and 5 remain; the untouched 3 is counted here but not in the delta.
  EXPECT_EQ(set.RecordCount(), 4u);

  set.MergeChangeLog();
  EXPECT_EQ(set.ChangeCount(), 0u);
  EXPECT_TRUE(set.Delta().empty());
  set.Delete(0);
  ASSERT_EQ(set.Delta().size(), 1u);
  EXPECT_EQ(set.Delta()[0].Old.F_Size, 2);  // the merged values are the new read values
}

TEST(PictureDataSet, LocateComparesFieldsAsText) {
  PictureRecord r = SampleRecord(7);
  r.F_Datetime = 43466.5;
  TPictureDataSet set(TDataPacket{{SampleRecord(1), r}});
  // The size is a number in the record and is matched through its decimal text.
  EXPECT_EQ(set.Locate(TPictureField::F_Size, "1007"), 1u);
  EXPECT_EQ(set.Locate(TPictureField::F_Datetime, "43466.5"), 1u);
  EXPECT_EQ(set.Locate(TPictureField::F_FullName, r.F_FullName), 1u);
  // The match is exact, so lower case does not find the upper-case hash.
  EXPECT_FALSE(set.Locate(TPictureField::F_Hash, "hash7").has_value());
  EXPECT_THROW(set.Row(5), std::out_of_range);
  EXPECT_THROW(set.Edit(5, r), std::out_of_range);
  EXPECT_THROW(set.Delete(5), std::out_of_range);
}

}  // namespace
}  // namespace picserver
