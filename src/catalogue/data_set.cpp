/*
 * Keeps catalogue rows in memory together with a log of what was changed since they were read.
 * Each entry holds the values as read beside the current ones, and its first change takes a number
 * from the shared counter FNextOrder. Delta sorts the pending entries by that number into inserts,
 * updates and deletes, while MergeChangeLog makes the current values the new starting point and
 * empties the log. Rows are addressed by position, so an index from Locate is stale once an
 * earlier row is deleted.
 */
#include <algorithm>

#include <fmt/format.h>

#include "catalogue/catalogue.h"

namespace picserver {

const std::string* PictureRecord::Text(TPictureField f) const {
  using enum TPictureField;
  switch (f) {
    case F_AUTOID:
      return &this->F_AUTOID;
    case F_FullName:
      return &this->F_FullName;
    case F_Hash:
      return &this->F_Hash;
    case F_Name:
      return &this->F_Name;
    case F_Action:
      return &this->F_Action;
    case F_BaseDir:
      return &this->F_BaseDir;
    case F_KeyID:
      return &this->F_KeyID;
    case F_UserID:
      return &this->F_UserID;
    case F_ShopID:
      return &this->F_ShopID;
    case F_Size:
    case F_Datetime:
      break;
  }
  // Null marks the two fields that are not stored as text; FieldText formats those itself.
  return nullptr;
}

namespace {

std::string FieldText(const PictureRecord& r, TPictureField field) {
  if (const std::string* text = r.Text(field)) return *text;
  return field == TPictureField::F_Size ? std::to_string(r.F_Size) : fmt::format("{}", r.F_Datetime);
}

}  // namespace

TPictureDataSet::TPictureDataSet(TDataPacket packet) {
  for (auto& row : packet.Rows) {
    Entry entry;
    // The copy must come before the move on the next line, which empties row.
    entry.Read = row;
    entry.Current = std::move(row);
    FRows.push_back(std::move(entry));
  }
}

std::optional<std::size_t> TPictureDataSet::Locate(TPictureField field, std::string_view value) const {
  for (std::size_t i = 0; i < FRows.size(); ++i)
    if (FieldText(FRows[i].Current, field) == value) return i;
  return std::nullopt;
}

void TPictureDataSet::Append(PictureRecord row) {
  Entry entry;
  entry.Current = std::move(row);
  entry.Appended = true;
  entry.Order = FNextOrder++;
  FRows.push_back(std::move(entry));
}

void TPictureDataSet::Edit(std::size_t index, PictureRecord values) {
  Entry& entry = FRows.at(index);
  entry.Current = std::move(values);
  // Only the first edit of a read row takes a number. An appended row stays an insert, carrying
  // its latest values.
  if (!entry.Appended && !entry.Edited) {
    entry.Edited = true;
    entry.Order = FNextOrder++;
  }
}

void TPictureDataSet::Delete(std::size_t index) {
  Entry& entry = FRows.at(index);
  // An appended row that is deleted leaves no trace, since its insert was never reported.
  if (!entry.Appended) {
    // An edited row keeps its place in the log: it is deleted as it was read.
    if (!entry.Edited) entry.Order = FNextOrder++;
    FDeleted.push_back(std::move(entry));
  }
  FRows.erase(FRows.begin() + static_cast<std::ptrdiff_t>(index));
}

TDelta TPictureDataSet::Delta() const {
  std::vector<std::pair<const Entry*, bool>> pending;  // entry, deleted
  for (const Entry& e : FRows)
    if (e.Appended || e.Edited) pending.emplace_back(&e, false);
  for (const Entry& e : FDeleted) pending.emplace_back(&e, true);
  // Numbers are unique among pending entries, so an unstable sort still gives one fixed order.
  std::sort(pending.begin(), pending.end(),
            [](const auto& a, const auto& b) { return a.first->Order < b.first->Order; });
  TDelta delta;
  delta.reserve(pending.size());
  for (const auto& [e, deleted] : pending) {
    TChange change;
    if (deleted) {
      change.Kind = TChange::TKind::Delete;
      change.Old = *e->Read;
    } else if (e->Appended) {
      change.Kind = TChange::TKind::Insert;
      change.New = e->Current;
    } else {
      change.Kind = TChange::TKind::Update;
      change.Old = *e->Read;
      change.New = e->Current;
    }
    delta.push_back(std::move(change));
  }
  return delta;
}

std::size_t TPictureDataSet::ChangeCount() const {
  std::size_t count = FDeleted.size();
  for (const Entry& e : FRows)
    if (e.Appended || e.Edited) ++count;
  return count;
}

void TPictureDataSet::MergeChangeLog() {
  FDeleted.clear();
  for (Entry& e : FRows) {
    // Appended rows gain read values here, so a later edit or delete of them is logged like that
    // of any read row.
    e.Read = e.Current;
    e.Appended = false;
    e.Edited = false;
  }
}

}  // namespace picserver
