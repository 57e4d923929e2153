#pragma once
// For tests: the audit file of a directory, read back line by line as the logger's
// worker wrote it.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logger.h"

namespace picserver {

// Directs the audit channel to dir while it lives.
class TAuditFileReader {
 public:
  explicit TAuditFileReader(std::filesystem::path dir) : FFile(dir / "audit.log") {
    TSafeLogger::Instance().SetAuditOutput(dir);
  }
  ~TAuditFileReader() { TSafeLogger::Instance().SetAuditOutput({}); }
  // The lines written since the last call, parsed (a line that is no JSON throws).
  std::vector<nlohmann::json> Next() {
    TSafeLogger::Instance().Flush();
    std::ifstream in(FFile);
    std::vector<nlohmann::json> lines;
    std::string line;
    for (std::size_t n = 0; std::getline(in, line); ++n)
      if (n >= FSeen) lines.push_back(nlohmann::json::parse(line));
    FSeen += lines.size();
    return lines;
  }

  TAuditFileReader(const TAuditFileReader&) = delete;
  TAuditFileReader& operator=(const TAuditFileReader&) = delete;

 private:
  std::filesystem::path FFile;
  std::size_t FSeen = 0;
};

}  // namespace picserver
