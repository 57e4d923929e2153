#include "shell/server_config.h"

#include "common/ini_file.h"

namespace picserver {

TServerConfigLoad LoadServerConfig(const std::filesystem::path& file) {
  TServerConfigLoad load;
  const TIniFile ini(file);
  [[maybe_unused]] const std::string_view section = kServerConfigSection;
  [[maybe_unused]] TServerConfig& c = load.Config;
  // One line per key: c.Field = ini.ReadInteger(section, "Key", c.Field);
  return load;
}

}  // namespace picserver
