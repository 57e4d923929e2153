/*
 * Builds the server's settings in one pass: the file is parsed and checked against its spec, its
 * warnings are copied out, and then the keys are read into a fresh TServerConfig. Except for
 * NodeName and PictureContentType, the fallback given for a key is the field's current value, so a
 * default is written once, as the struct's initialiser. Values that cannot be read do not stop the
 * load; two login switches turn on in that case, where the other fields fall back.
 */
#include "shell/server_config.h"

#include <optional>
#include <string>

#include "common/settings_file.h"
#include "common/text.h"
#include "platform/process.h"

namespace picserver {

namespace {

// Fits the host name to the rule for NodeName, since this fallback does not come from the file.
// The length is cut to 64 bytes first, then a byte that would not pass as a name by itself becomes
// "-": "pic server" gives "pic-server".
std::string DefaultNodeName() {
  std::string name = LocalHostName();
  if (name.size() > 64) name.resize(64);
  for (char& ch : name) {
    if (!IsNodeName(std::string_view(&ch, 1))) ch = '-';
  }
  return name;
}

}  // namespace

TServerConfigLoad LoadServerConfig(const std::filesystem::path& file) {
  TServerConfigLoad load;
  const TSettingsFile ini(PicserverdIniSpec(), file);
  load.Warnings = ini.Warnings();
  const std::string_view section = kServerConfigSection;
  TServerConfig& c = load.Config;
  // Passing field as its own fallback leaves the initialiser's value in place when the key is
  // absent.
  auto whole = [&](const char* key, int& field) { field = static_cast<int>(ini.Integer(section, key, field)); };
  c.Metrics = ini.Bool(section, "Metrics", c.Metrics);
  c.MetricsAllow = ini.String(section, "MetricsAllow", c.MetricsAllow);
  c.NodeName = ini.String(section, "NodeName", DefaultNodeName());
  c.Sync = ini.Bool(section, "Sync", c.Sync);
  whole("MaxConnections", c.MaxConnections);
  c.Listen = ini.String(section, "Listen", c.Listen);
  // As written, good or not: a list that cannot be read lets no one in rather than everyone.
  c.UploadAllow = ini.Raw(section, "UploadAllow").value_or(c.UploadAllow);
  // One that cannot be read trusts no one: the proxy's clients are refused, not believed.
  c.ProxyFrom = ini.String(section, "ProxyFrom", c.ProxyFrom);
  c.ReadOnly = ini.Bool(section, "ReadOnly", c.ReadOnly);
  whole("TrashDays", c.TrashDays);
  c.MaxFileSize = ini.Integer(section, "MaxFileSize", c.MaxFileSize);
  c.RowPerBill = ini.Bool(section, "RowPerBill", c.RowPerBill);
  whole("UploadMaxSendQueueMiB", c.UploadMaxSendQueueMiB);
  whole("UploadSendTimeout", c.UploadSendTimeout);
  whole("HttpSendTimeout", c.HttpSendTimeout);
  whole("AllScans", c.AllScans);
  whole("UploadFrameTimeout", c.UploadFrameTimeout);
  whole("UploadIdleTimeout", c.UploadIdleTimeout);
  c.UploadKeepAlive = ini.Bool(section, "UploadKeepAlive", c.UploadKeepAlive);
  whole("DocumentBudgetFactor", c.DocumentBudgetFactor);
  whole("DocumentBudgetAllowanceKiB", c.DocumentBudgetAllowanceKiB);
  // Case does not matter, so "CONTENT" selects the type by content too; another value, or no key,
  // gives false.
  c.PictureTypeByContent = SameTextAscii(ini.String(section, "PictureContentType", "document"), "content");
  c.RequireCatalogueAtStart = ini.Bool(section, "RequireCatalogueAtStart", c.RequireCatalogueAtStart);
  whole("ThumbnailMaxPixels", c.ThumbnailMaxPixels);
  whole("ThumbnailCacheMB", c.ThumbnailCacheMB);
  whole("UploadTlsPort", c.UploadTlsPort);
  whole("BrowseTlsPort", c.BrowseTlsPort);
  c.TlsCertificate = ini.String("Tls", "Certificate", c.TlsCertificate);
  c.TlsPrivateKey = ini.String("Tls", "PrivateKey", c.TlsPrivateKey);
  c.TlsClientCA = ini.String("Tls", "ClientCA", c.TlsClientCA);
  // A switch that cannot be read closes its routes (its warning says so).
  auto closing = [&](const char* key, bool& field) {
    // Raw finding text that Find does not return means the key is there but unreadable, and the
    // switch becomes true. With "BrowseLogin=yes" the login is asked for; with no such key, Raw is
    // empty and Bool gives the default.
    field = ini.Raw("Access", key) && !ini.Find("Access", key) ? true : ini.Bool("Access", key, field);
  };
  closing("BrowseLogin", c.BrowseLogin);
  closing("LegacyLogin", c.LegacyLogin);
  c.LoginOverHttp = ini.Bool("Access", "LoginOverHttp", c.LoginOverHttp);
  c.SessionMinutes = static_cast<int>(ini.Integer("Access", "SessionMinutes", c.SessionMinutes));
  return load;
}

}  // namespace picserver
