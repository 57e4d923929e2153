#include "catalogue/catalogue.h"

namespace picserver {
bool TQueryHelp::DeleteByHash(const std::string&) { throw TCatalogueError("not yet"); }
std::optional<TDataPacket> TQueryHelp::GetByHash(const std::string&) { return std::nullopt; }
int TQueryHelp::GetCountByHash(const std::string&) { return -1; }
void TQueryHelp::Save(const TDelta&, int& oErrorCount, std::string& oMessage) { oErrorCount = -1; oMessage = "not yet"; }
bool TQueryHelp::GetValueByHash(const std::string&, std::string&, std::string&) { throw TCatalogueError("not yet"); }
bool TQueryHelp::GetValueByFullName(const std::string&, std::string&) { throw TCatalogueError("not yet"); }
std::optional<TDataPacket> TQueryHelp::GetData(const TSqlStatement&) { return std::nullopt; }
int TQueryHelp::GetDataByExpireDays(int, std::optional<TDataPacket>& oData) { oData.reset(); return 0; }
}  // namespace picserver
