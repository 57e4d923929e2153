// The keys each settings file of a home may hold, with each value's rule. A new setting
// is one line here, one row in docs/configuration.md, and a read through TSettingsFile
// where its subsystem's options are filled.
#include <array>

#include "common/address_list.h"
#include "common/settings_file.h"

namespace picserver {

namespace {

using K = TSettingKind;

std::optional<std::string> AddressListRule(std::string_view value) {
  if (auto error = TAddressList::Check(value)) return *error;
  return std::nullopt;
}

std::optional<std::string> ListenRule(std::string_view value) {
  if (value.empty() || IsIpAddress(value)) return std::nullopt;
  return std::string("an IP address of this machine, or empty for every address");
}

std::optional<std::string> NodeNameRule(std::string_view value) {
  if (IsNodeName(value)) return std::nullopt;
  return std::string("only letters, digits, \".\", \"-\" and \"_\", 1 to 64 of them");
}

std::optional<std::string> ClockTimeRule(std::string_view value) {
  int hour = 0, minute = 0, second = 0;
  // Empty is the desktop's "never set", which counts as 00:00.
  if (value.empty() || ParseClockTime(value, hour, minute, second)) return std::nullopt;
  return std::string("a time of day HH:MM or HH:MM:SS, 00:00:00 to 23:59:59");
}

constexpr std::array<std::string_view, 5> kDrivers{"", "sqlite", "postgresql", "postgresql-odbc", "mssql"};
constexpr std::array<std::string_view, 2> kPictureTypes{"document", "content"};
constexpr std::array<std::string_view, 4> kLanguages{"", "auto", "zh", "en"};
// The desktop's check box states, and 1 / 0 as a person writes them.
constexpr std::array<std::string_view, 5> kCheckBoxStates{"cbsChecked", "cbsUnchecked", "cbsGrayed", "1", "0"};

const TSettingKey kSystemIniKeys[] = {
    {"DataBase", "File"},
    // Another backend's default catalogue is not the one meant.
    {"DataBase", "Driver", K::Choice, 0, 0, kDrivers, nullptr, "the catalogue is not opened"},
    {"DataBase", "User"},
    {"DataBase", "Port", K::Integer, 1, 65535},
    {"DataBase", "OdbcDriver"},
    {"DataBase", "PasswordFile"},
    {"Table", "PhotoListTableName"},
    {"Table", "PhotoUserTableName"},
};

const TSettingKey kServerIniKeys[] = {
    {"BasePathEdit", "Text"},
    {"cbAutoClean", "State", K::Choice, 0, 0, kCheckBoxStates},
    {"cbAutoRestart", "Checked", K::Bool},
    {"seExpireDays", "Value", K::Integer, 0, 180},
    {"teAutoRestart", "EditValue", K::Custom, 0, 0, {}, ClockTimeRule},
};

const TSettingKey kPicserverdIniKeys[] = {
    {"Server", "Metrics", K::Bool},
    {"Server", "MetricsAllow", K::Custom, 0, 0, {}, AddressListRule},
    {"Server", "NodeName", K::Custom, 0, 0, {}, NodeNameRule},
    {"Server", "Sync", K::Bool},
    {"Server", "MaxConnections", K::Integer, 0, 1'000'000},
    {"Server", "Listen", K::Custom, 0, 0, {}, ListenRule},
    // Fails closed: a list meant to narrow who may upload never lets everyone in.
    {"Server", "UploadAllow", K::Custom, 0, 0, {}, AddressListRule, "no client may connect to the upload port"},
    {"Server", "ProxyFrom", K::Custom, 0, 0, {}, AddressListRule, "no proxy is trusted"},
    {"Server", "ReadOnly", K::Bool},
    {"Server", "TrashDays", K::Integer, 0, 3650},
    // What the catalogue's F_Size holds.
    {"Server", "MaxFileSize", K::Integer, 1, 2'147'483'647},
    {"Server", "RowPerBill", K::Bool},
    // A queue of 0 MiB would close every connection at its first reply; a negative time
    // or one past a day is a typing error, not a wish.
    {"Server", "UploadMaxSendQueueMiB", K::Integer, 1, 4096},
    {"Server", "UploadSendTimeout", K::Integer, 0, 86'400},
    {"Server", "HttpSendTimeout", K::Integer, 1, 86'400},
    {"Server", "AllScans", K::Integer, 1, 64},
    {"Server", "UploadFrameTimeout", K::Integer, 0, 86'400},
    {"Server", "UploadIdleTimeout", K::Integer, 0, 86'400},
    {"Server", "UploadKeepAlive", K::Bool},
    {"Server", "DocumentBudgetFactor", K::Integer, 1, 1024},
    {"Server", "DocumentBudgetAllowanceKiB", K::Integer, 0, 1 << 20},
    {"Server", "PictureContentType", K::Choice, 0, 0, kPictureTypes},
    {"Server", "RequireCatalogueAtStart", K::Bool},
    // The desktop program's window language; picserverd has no window.
    {"Server", "Language", K::Choice, 0, 0, kLanguages},
    {"Server", "ThumbnailMaxPixels", K::Integer, 1000, 2'000'000'000},
    {"Server", "ThumbnailCacheMB", K::Integer, 0, 16 << 20},
    // 0: no TLS listener.
    {"Server", "UploadTlsPort", K::Integer, 0, 65535},
    {"Server", "BrowseTlsPort", K::Integer, 0, 65535},
    {"Tls", "Certificate", K::Text},
    {"Tls", "PrivateKey", K::Text},
    {"Tls", "ClientCA", K::Text},
    // The browsing service's login (browse-users.ini). Fails closed: a switch meant to
    // close routes never leaves them open for a typing error.
    {"Access", "BrowseLogin", K::Bool, 0, 0, {}, nullptr, "the login is asked for"},
    {"Access", "LegacyLogin", K::Bool, 0, 0, {}, nullptr, "the login is asked for"},
    {"Access", "LoginOverHttp", K::Bool},
    {"Access", "SessionMinutes", K::Integer, 1, 43'200},
};

const TSettingsFileSpec kSystemIni{"System.ini", kSystemIniKeys};
const TSettingsFileSpec kServerIni{"Server.ini", kServerIniKeys};
const TSettingsFileSpec kPicserverdIni{"picserverd.ini", kPicserverdIniKeys, "Server"};
const TSettingsFileSpec* const kAllFiles[] = {&kSystemIni, &kServerIni, &kPicserverdIni};

}  // namespace

const TSettingsFileSpec& SystemIniSpec() { return kSystemIni; }
const TSettingsFileSpec& ServerIniSpec() { return kServerIni; }
const TSettingsFileSpec& PicserverdIniSpec() { return kPicserverdIni; }
std::span<const TSettingsFileSpec* const> AllSettingsFiles() { return kAllFiles; }

}  // namespace picserver
