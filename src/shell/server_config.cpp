#include "shell/server_config.h"

#include <optional>
#include <string>

#include "browse/ops_routes.h"
#include "common/address_list.h"
#include "common/ini_file.h"
#include "platform/process.h"

namespace picserver {

namespace {

// A node name goes into a file name and into metric labels: no separators, no quotes.
bool IsNodeName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char ch : name) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '.' || ch == '-' || ch == '_';
    if (!plain) return false;
  }
  return true;
}

std::string DefaultNodeName() {
  std::string name = LocalHostName();
  if (name.size() > 64) name.resize(64);
  for (char& ch : name) {
    if (!IsNodeName(std::string_view(&ch, 1))) ch = '-';
  }
  return name;
}

// A whole number from lo to hi; anything else keeps field as it was and adds a warning.
void ReadBounded(const TIniFile& ini, std::string_view section, const char* key, int& field, long long lo, long long hi,
                 std::vector<std::string>& warnings) {
  const std::optional<std::string> text = ini.Find(section, key);
  if (!text) return;
  const long long missing = lo - 1;
  const long long value = ini.ReadInteger(section, key, missing);
  if (value < lo || value > hi) {
    warnings.push_back(std::string(key) + ": a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                       " ('" + *text + "')");
    return;
  }
  field = static_cast<int>(value);
}

}  // namespace

TServerConfigLoad LoadServerConfig(const std::filesystem::path& file) {
  TServerConfigLoad load;
  const TIniFile ini(file);
  const std::string_view section = kServerConfigSection;
  TServerConfig& c = load.Config;
  c.Metrics = ini.ReadBool(section, "Metrics", c.Metrics);
  c.MetricsAllow = ini.ReadString(section, "MetricsAllow", c.MetricsAllow);
  if (auto error = CheckAddressList(c.MetricsAllow)) {
    load.Warnings.push_back("MetricsAllow: " + *error);
    c.MetricsAllow = TServerConfig{}.MetricsAllow;
  }
  c.NodeName = DefaultNodeName();
  if (const std::string node = ini.ReadString(section, "NodeName", c.NodeName); IsNodeName(node)) {
    c.NodeName = node;
  } else {
    load.Warnings.push_back("NodeName: only letters, digits, \".\", \"-\" and \"_\", at most 64 (" + node + ")");
  }
  c.Sync = ini.ReadBool(section, "Sync", c.Sync);
  ReadBounded(ini, section, "MaxConnections", c.MaxConnections, 0, 1'000'000, load.Warnings);
  c.Listen = ini.ReadString(section, "Listen", c.Listen);
  if (!c.Listen.empty() && !IsIpAddress(c.Listen)) {
    load.Warnings.push_back("Listen: '" + c.Listen + "' is not an IP address");
    c.Listen.clear();
  }
  c.UploadAllow = ini.ReadString(section, "UploadAllow", c.UploadAllow);
  // Kept as written: a list that cannot be read lets no one in rather than everyone.
  if (auto error = TAddressList::Check(c.UploadAllow))
    load.Warnings.push_back("UploadAllow: " + *error + "; no client may connect to the upload port");
  c.ReadOnly = ini.ReadBool(section, "ReadOnly", c.ReadOnly);
  c.MaxFileSize = ini.ReadInteger(section, "MaxFileSize", c.MaxFileSize);
  if (c.MaxFileSize < 1 || c.MaxFileSize > 2147483647LL) {
    load.Warnings.push_back("MaxFileSize: from 1 to 2147483647 (" + std::to_string(c.MaxFileSize) + ")");
    c.MaxFileSize = TServerConfig{}.MaxFileSize;
  }
  // A queue of 0 MiB would close every connection at its first reply; a negative time or
  // one past a day is a typing error, not a wish.
  ReadBounded(ini, section, "UploadMaxSendQueueMiB", c.UploadMaxSendQueueMiB, 1, 4096, load.Warnings);
  ReadBounded(ini, section, "UploadSendTimeout", c.UploadSendTimeout, 0, 86'400, load.Warnings);
  ReadBounded(ini, section, "HttpSendTimeout", c.HttpSendTimeout, 1, 86'400, load.Warnings);
  ReadBounded(ini, section, "UploadFrameTimeout", c.UploadFrameTimeout, 0, 86'400, load.Warnings);
  ReadBounded(ini, section, "UploadIdleTimeout", c.UploadIdleTimeout, 0, 86'400, load.Warnings);
  c.UploadKeepAlive = ini.ReadBool(section, "UploadKeepAlive", c.UploadKeepAlive);
  ReadBounded(ini, section, "DocumentBudgetFactor", c.DocumentBudgetFactor, 1, 1024, load.Warnings);
  ReadBounded(ini, section, "DocumentBudgetAllowanceKiB", c.DocumentBudgetAllowanceKiB, 0, 1 << 20, load.Warnings);
  return load;
}

}  // namespace picserver
