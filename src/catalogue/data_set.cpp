#include "catalogue/catalogue.h"

namespace picserver {
TPictureDataSet::TPictureDataSet(TDataPacket packet) {
  for (auto& row : packet.Rows) FRows.push_back(Entry{row, row, false, false, 0});
}
std::optional<std::size_t> TPictureDataSet::Locate(TPictureField, std::string_view) const { return std::nullopt; }
void TPictureDataSet::Append(PictureRecord row) { FRows.push_back(Entry{std::move(row), std::nullopt, true, false, FNextOrder++}); }
void TPictureDataSet::Edit(std::size_t index, PictureRecord values) { FRows.at(index).Current = std::move(values); }
void TPictureDataSet::Delete(std::size_t index) { FRows.erase(FRows.begin() + static_cast<long>(index)); }
TDelta TPictureDataSet::Delta() const { return {}; }
std::size_t TPictureDataSet::ChangeCount() const { return 0; }
void TPictureDataSet::MergeChangeLog() {}
}  // namespace picserver
