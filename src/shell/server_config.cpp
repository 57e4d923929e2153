#include "shell/server_config.h"

#include "browse/ops_routes.h"
#include "common/ini_file.h"

namespace picserver {

TServerConfigLoad LoadServerConfig(const std::filesystem::path& file) {
  TServerConfigLoad load;
  const TIniFile ini(file);
  [[maybe_unused]] const std::string_view section = kServerConfigSection;
  [[maybe_unused]] TServerConfig& c = load.Config;
  // One line per key: c.Field = ini.ReadInteger(section, "Key", c.Field);
  c.Metrics = ini.ReadBool(section, "Metrics", c.Metrics);
  c.MetricsAllow = ini.ReadString(section, "MetricsAllow", c.MetricsAllow);
  if (auto error = CheckAddressList(c.MetricsAllow)) {
    load.Warnings.push_back("MetricsAllow: " + *error);
    c.MetricsAllow = TServerConfig{}.MetricsAllow;
  }
  return load;
}

}  // namespace picserver
