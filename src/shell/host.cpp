#include "shell/host.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "browse/browse_login.h"
#include "browse/browse_users.h"
#include "browse/http_server.h"
#include "catalogue/db_pool.h"
#include "common/access_rights.h"
#include "common/ini_file.h"
#include "common/ole_date.h"
#include "common/paths.h"
#include "common/settings_file.h"
#include "common/storage_dir.h"
#include "common/text.h"
#include "maintenance/maintenance.h"
#include "platform/autostart.h"
#include "platform/descriptor_limit.h"
#include "platform/process.h"
#include "platform/working_set.h"
#include "shell/service_metrics.h"
#include "upload/upload_server.h"

namespace picserver {
namespace fs = std::filesystem;

namespace {

// The upload server's limits from the [Server] settings; values below 0 count as 0 (off),
// a queue bound of 0 or less keeps the default.
TUploadServerOptions UploadOptions(const TServerConfig& aConfig) {
  using std::chrono::seconds;
  TUploadServerOptions options;
  options.MaxConnections = std::max(aConfig.MaxConnections, 0);
  if (aConfig.UploadMaxSendQueueMiB > 0)
    options.MaxSendQueueBytes = static_cast<std::size_t>(aConfig.UploadMaxSendQueueMiB) << 20;
  options.SendTimeout = seconds(std::max(aConfig.UploadSendTimeout, 0));
  options.FrameTimeout = seconds(std::max(aConfig.UploadFrameTimeout, 0));
  options.IdleTimeout = seconds(std::max(aConfig.UploadIdleTimeout, 0));
  options.KeepAlive = aConfig.UploadKeepAlive;
  // The allowance is given in KiB and shifted into bytes: 64 becomes 65,536.
  options.DocumentBudget = {static_cast<std::size_t>(aConfig.DocumentBudgetFactor),
                            static_cast<std::size_t>(aConfig.DocumentBudgetAllowanceKiB) << 10};
  return options;
}

constexpr std::string_view kSettingsFile = "Server.ini";
constexpr std::string_view kStartupName = "图片服务器";
constexpr int kMaxExpireDays = 180;

// Server.ini keeps each setting under its control name and property name, as the
// desktop program's properties store did.
constexpr std::string_view kStorageSection = "BasePathEdit", kStorageKey = "Text";
constexpr std::string_view kCleanSection = "cbAutoClean", kCleanKey = "State";
constexpr std::string_view kRestartSection = "cbAutoRestart", kRestartKey = "Checked";
constexpr std::string_view kExpireSection = "seExpireDays", kExpireKey = "Value";
constexpr std::string_view kTimeSection = "teAutoRestart", kTimeKey = "EditValue";

// The [Tls] files, relative names below the home.
TTlsFiles TlsFiles(const TServerConfig& aConfig, const fs::path& aHome) {
  auto file = [&](const std::string& name) {
    if (name.empty()) return fs::path();
    const fs::path path = PathFromUtf8(name);
    return path.is_relative() ? aHome / path : path;
  };
  return {file(aConfig.TlsCertificate), file(aConfig.TlsPrivateKey), file(aConfig.TlsClientCA)};
}

TUploadTlsOptions UploadTls(const TServerConfig& aConfig, const fs::path& aHome) {
  TUploadTlsOptions tls;
  if (aConfig.UploadTlsPort > 0) tls.Port = aConfig.UploadTlsPort;
  tls.Files = TlsFiles(aConfig, aHome);
  return tls;
}

// The login that [Access] asks for, or none. A users file that cannot be used stops the
// start: the routes meant to be closed are not opened instead.
std::shared_ptr<TBrowseLogin> MakeBrowseLogin(const TServerConfig& aConfig, const fs::path& aHome) {
  if (!aConfig.BrowseLogin && !aConfig.LegacyLogin) return nullptr;
  TBrowseLoginOptions options{.PageLogin = aConfig.BrowseLogin,
                              .LegacyLogin = aConfig.LegacyLogin,
                              .PlainHttpLogin = aConfig.LoginOverHttp,
                              .UsersFile = aHome / kBrowseUsersFile,
                              .SessionLifetime = std::chrono::minutes(std::clamp(aConfig.SessionMinutes, 1, 43'200))};
  std::shared_ptr<TBrowseLogin> login;
  try {
    login = std::make_shared<TBrowseLogin>(std::move(options));
  } catch (const std::runtime_error& e) {
    throw THostError(std::string("browse login: ") + e.what());
  }
  const std::string closed = aConfig.BrowseLogin && aConfig.LegacyLogin ? "the page, /api/ and /GetImage/"
                             : aConfig.BrowseLogin                      ? "the page and /api/ (/GetImage/ stays open)"
                                                                        : "/GetImage/ (the page stays open)";
  logMessage("browse login: " + closed + " ask for a login; " + std::to_string(login->UserCount()) + " users in " +
             kBrowseUsersFile);
  if (login->UserCount() == 0)
    logMessage(std::string("browse login: ") + kBrowseUsersFile +
                   " holds no user, so no one can log in: add one with picserverd --add-user NAME",
               {}, TLogLevel::Warning);
  if (aConfig.LoginOverHttp)
    logMessage("browse login: LoginOverHttp=1: passwords are taken over plain HTTP too, in the clear", {},
               TLogLevel::Warning);
  else if (aConfig.BrowseTlsPort > 0)
    logMessage("browse login: passwords are taken over HTTPS only, on port " + std::to_string(aConfig.BrowseTlsPort));
  else
    logMessage(
        "browse login: passwords are taken over HTTPS only, and [Server] BrowseTlsPort is not set: no one can "
        "log in until it is (or LoginOverHttp=1 behind a proxy that speaks HTTPS)",
        {}, TLogLevel::Warning);
  return login;
}

// Surrounding blanks are allowed, anything else beside the digits is not: "80x" stops early and is
// refused. Parsing into an int lets 70000 be read as a number first and then be refused as a port,
// with its own message.
std::uint16_t ParsePort(std::string_view text) {
  std::string_view t = TrimView(text);
  int value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size())
    throw THostError("'" + std::string(text) + "' is not a valid integer value");
  if (value < 0 || value > 65535) throw THostError("'" + std::string(text) + "' is not a valid port");
  return static_cast<std::uint16_t>(value);
}

std::optional<TTimeOfDay> ParseTimeOfDay(std::string_view text) {
  TTimeOfDay t;
  if (!ParseClockTime(text, t.Hour, t.Minute, t.Second)) return std::nullopt;
  return t;
}

std::string FormatTimeOfDay(TTimeOfDay t) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", t.Hour, t.Minute, t.Second);
  return buffer;
}

int ClampExpireDays(long long days) { return static_cast<int>(std::clamp<long long>(days, 0, kMaxExpireDays)); }

THostCatalogueStatus ToHostStatus(const TCatalogueStatus& s) {
  return THostCatalogueStatus{s.Ready, s.Backend, s.Server, s.Database, s.Error};
}

}  // namespace

std::string StorageWriteError(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return ec ? ec.message() : std::string("not a directory");
  // Permission bits do not tell: root ignores them, a read-only mount does not show.
  const fs::path trial =
      dir / (".picserverd-write-check-" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  std::FILE* file = OpenCFile(trial, "wb");
  if (!file) return std::error_code(errno, std::generic_category()).message();
  const bool written = std::fputs("ok", file) >= 0;
  const int closeResult = std::fclose(file);
  const int error = errno;
  fs::remove(trial, ec);
  if (!written || closeResult != 0) return std::error_code(error, std::generic_category()).message();
  return {};
}

std::string DescribeCatalogue(const THostCatalogueStatus& status) {
  // Unread settings name no backend: the defaults' sqlite file is not the catalogue meant.
  if (status.Backend.empty()) return "settings not read";
  return "backend " + status.Backend + ", server " + status.Server + ", database " + status.Database;
}

// The next moment at which the clock shows time, today or tomorrow. An OLE date counts days, with
// the time of day as the fraction: at 45000.75 (18:00) a restart time of 03:00 first gives
// 45000.125, which has passed, so the result is 45001.125.
double ComputeNextRestartTime(double now, TTimeOfDay time) {
  TDateTimeParts parts = DecodeOleDate(now);
  parts.Hour = time.Hour;
  parts.Minute = time.Minute;
  parts.Second = time.Second;
  parts.Millisecond = 0;
  double next = EncodeOleDate(parts);
  // A time exactly equal to now is kept for today; RestartCheck fires once the clock is past it.
  if (now > next) next += 1.0;
  return next;
}

std::string FormatRestartTimeLine(double nextRestart) {
  const TDateTimeParts p = DecodeOleDate(nextRestart);
  char buffer[48];
  if (p.Hour == 0 && p.Minute == 0 && p.Second == 0 && p.Millisecond == 0)
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", p.Year, p.Month, p.Day);
  else
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                  p.Second);
  return std::string("下次重启时间为:") + buffer;
}

struct TServerHost::Impl {
  THostOptions Options;
  THostEvents Events;
  fs::path Home;
  fs::path Executable;
  THostClock Clock;

  std::shared_ptr<TDBPool> Pool;
  std::unique_ptr<THttpServer> Browse;
  std::unique_ptr<TCoderTcpServer> Upload;
  // access.ini's rights, shared with the upload port's commands.
  std::shared_ptr<TAccessHolder> Access = std::make_shared<TAccessHolder>();
  // The browsing service's login; none when no route asks for one.
  std::shared_ptr<TBrowseLogin> Login;
  std::unique_ptr<TMaintenanceTasks> Tasks;

  THostSettings Settings;
  double NextRestartTime = 0;

  fs::path SettingsPath() const { return Home / PathFromUtf8(kSettingsFile); }

  void ComputeRestartTime() {
    // With the option off the old value stays, possibly 0, so whatever switches it on has to call
    // this again.
    if (!Settings.AutoRestart) return;
    NextRestartTime = ComputeNextRestartTime(Clock(), Settings.RestartTime);
    logMessage(FormatRestartTimeLine(NextRestartTime));
  }

  void ApplyDefaultStorageDir() {
    // A directory of blanks alone counts as not set.
    if (Trim(Settings.StorageDir).empty()) Settings.StorageDir = DefaultStorageDir();
  }

  // Also runs when the constructor raises after the pool was installed. Tasks first:
  // they borrow from the pool, and the services read what the tasks file.
  ~Impl() {
    Tasks.reset();
    // The browsing service's metrics read the upload server, and Browse itself: stopped
    // first, no scrape is left running while the pointer is cleared.
    if (Browse) Browse->Stop();
    Browse.reset();
    Upload.reset();
    // Pool is filled only after InstallDBPool, so a constructor that raised earlier has nothing to
    // uninstall here.
    if (Pool) {
      InstallDBPool(nullptr);
      Pool.reset();
    }
    SetOperatorNotifier(nullptr);
  }

  std::string DefaultStorageDir() const { return WithTrailingSeparator(Utf8FromPath(Home / "ServerPhoto")); }
};

TServerHost::TServerHost(THostOptions options, THostEvents events) : FImpl(std::make_unique<Impl>()) {
  Impl& d = *FImpl;
  d.Options = std::move(options);
  d.Events = std::move(events);
  d.Executable = d.Options.Executable.empty() ? OwnExecutablePath() : fs::absolute(d.Options.Executable);
  d.Home = d.Options.Home.empty() ? d.Executable.parent_path() : fs::absolute(d.Options.Home);
  d.Clock = d.Options.Clock ? d.Options.Clock : THostClock(NowOleDate);
  fs::current_path(d.Home);
  LimitRetainedMemory();
  // Every connection and file is a descriptor: the soft limit (1024 on most systems) is
  // raised to the hard one.
  const auto descriptors = RaiseDescriptorLimit();
  logMessage("open-descriptor limit: " + std::to_string(descriptors));

  SetOperatorNotifier(d.Options.Notifier);
  // An old System.ini without Driver never opens a new, empty catalogue: either the home
  // tells which one it means, or neither program starts.
  try {
    if (const std::string note = CatalogueBackendNote(d.Home); !note.empty()) logMessage(note);
  } catch (const std::exception& e) {
    throw THostError(e.what());
  }
  auto pool = std::make_shared<TDBPool>(d.Home, TDBPoolConfig{5, 0, 30});
  // A pool whose Init raised is destroyed here and never installed.
  pool->Init();
  if (d.Options.RequireCatalogue) {
    THostCatalogueStatus status = ToHostStatus(pool->Probe());
    if (!status.Ready)
      throw THostError("cannot use the catalogue (" + DescribeCatalogue(status) + "): " + status.Error);
  }
  InstallDBPool(pool);
  d.Pool = std::move(pool);
  const TServerConfig& config = d.Options.Config;
  const fs::path thumbnailDir = d.Home / "thumbnails";
  // Content that leaves the store takes its thumbnails and known place with it. A plain
  // function of the directory, not of the server, as the tasks and the upload port may
  // tell it while the browsing service is being stopped.
  const TContentGone contentGone = [thumbnailDir](const std::string& digest) {
    ForgetStoredContent(digest, thumbnailDir);
  };
  // The loader has emptied a list it could not read.
  const TAddressList proxyFrom = TAddressList::Parse(config.ProxyFrom);
  {
    TUploadAccessOptions access;
    access.ListenAddress = config.Listen;
    // A list that cannot be read lets no one in (its warning says why): falling back to
    // everyone would open the port that the operator meant to narrow.
    if (!config.UploadAllow.empty())
      access.Allow = TAddressList::Check(config.UploadAllow) ? TAddressList() : TAddressList::Parse(config.UploadAllow);
    access.ProxyFrom = proxyFrom;
    // A rights file that cannot be used stops the start: falling back to everyone
    // would open what the operator meant to close.
    try {
      d.Access->Set(TAccessRights::Load(d.Home / kAccessFile));
    } catch (const std::runtime_error& e) {
      throw THostError(std::string("access rights: ") + e.what());
    }
    d.Upload = std::make_unique<TCoderTcpServer>(TUploadServerConfig{.Limits = UploadOptions(config),
                                                                     .Access = std::move(access),
                                                                     .Tls = UploadTls(config, d.Home),
                                                                     .FileCommands = {.Sync = config.Sync,
                                                                                      .MaxFileSize = config.MaxFileSize,
                                                                                      .ReadOnly = config.ReadOnly,
                                                                                      .ContentGone = contentGone,
                                                                                      .TrashDays = config.TrashDays,
                                                                                      .Access = d.Access},
                                                                     .InternalLogDirectory = d.Home / "log"});
  }
  d.Login = MakeBrowseLogin(config, d.Home);
  THttpServerOptions browseOptions;
  browseOptions.ListenAddress = config.Listen;
  // Read at each scrape; Browse is null while it is being made or destroyed.
  browseOptions.Ops = MakeOpsRoutes(
      config, *d.Upload, [&d] { return d.Browse ? d.Browse->Counters() : THttpServerCounters{}; }, d.Login);
  browseOptions.Login = d.Login;
  browseOptions.MaxConnections = static_cast<std::size_t>(std::max(0, config.MaxConnections));
  browseOptions.ThumbnailDir = thumbnailDir;
  browseOptions.PictureTypeByContent = config.PictureTypeByContent;
  browseOptions.Thumbnails = {.MaxPixels = static_cast<std::uint64_t>(config.ThumbnailMaxPixels),
                              .CacheBytes = static_cast<std::uint64_t>(config.ThumbnailCacheMB) << 20};
  browseOptions.WriteTimeout = std::chrono::seconds(config.HttpSendTimeout);
  browseOptions.AllScans = config.AllScans;
  browseOptions.ProxyFrom = proxyFrom;
  if (config.BrowseTlsPort > 0) browseOptions.TlsPort = config.BrowseTlsPort;
  browseOptions.TlsFiles = TlsFiles(config, d.Home);
  d.Browse = std::make_unique<THttpServer>(browseOptions);
  d.Tasks = std::make_unique<TMaintenanceTasks>(
      [this](std::uint16_t number, const std::string& text) { TaskMessage(number, text); },
      TMaintenanceOptions{.Sync = d.Options.Config.Sync,
                          .MaxFileSize = d.Options.Config.MaxFileSize,
                          .RowPerBill = d.Options.Config.RowPerBill,
                          .ContentGone = contentGone,
                          .TrashDays = d.Options.Config.TrashDays});

  RestoreSettings();
  d.ApplyDefaultStorageDir();

  // The marker always names the default directory, whatever the setting holds; the
  // directory itself is made so that a fresh home can take uploads at once.
  std::error_code ec;
  const fs::path defaultDir = d.Home / "ServerPhoto";
  fs::create_directories(defaultDir, ec);
  const fs::path marker = defaultDir / "server_photo";
  if (!fs::exists(marker, ec)) std::ofstream(marker, std::ios::binary);
}

// The cleaner's messages come back through this host, so its run must end while the
// host is still whole.
TServerHost::~TServerHost() { FImpl->Tasks.reset(); }

const fs::path& TServerHost::Home() const { return FImpl->Home; }
const fs::path& TServerHost::Executable() const { return FImpl->Executable; }
const TServerConfig& TServerHost::Config() const { return FImpl->Options.Config; }
std::string TServerHost::DefaultStorageDir() const { return FImpl->DefaultStorageDir(); }

void TServerHost::StartUploadService(std::string_view portText) {
  const std::uint16_t port = ParsePort(portText);
  if (FImpl->Upload->Active()) throw THostError("图片上传服务已在运行");
  try {
    FImpl->Upload->Start(port);
  } catch (const std::system_error& e) {
    throw THostError("图片上传服务无法监听端口 " + std::to_string(port) + ": " + e.what());
  } catch (const std::runtime_error& e) {
    throw THostError(std::string("图片上传服务无法启动 TLS: ") + e.what());
  }
  if (FImpl->Upload->TlsPort() != 0)
    logMessage("upload service over TLS: port " + std::to_string(FImpl->Upload->TlsPort()));
}

void TServerHost::Reload() {
  try {
    FImpl->Access->Set(TAccessRights::Load(FImpl->Home / kAccessFile));
    logMessage("access rights: " + std::string(kAccessFile) + " read again");
  } catch (const std::runtime_error& e) {
    logMessage(std::string("access rights: ") + e.what() + "; the rights in force stay", {}, TLogLevel::Error);
  }
  if (FImpl->Login) {
    try {
      FImpl->Login->Reload();
      logMessage("browse login: " + std::string(kBrowseUsersFile) + " read again, " +
                 std::to_string(FImpl->Login->UserCount()) + " users");
    } catch (const std::runtime_error& e) {
      logMessage(std::string("browse login: ") + e.what() + "; the users in force stay", {}, TLogLevel::Error);
    }
  }
  ReloadTls();
}

void TServerHost::ReloadTls() {
  const TServerConfigLoad load = LoadServerConfig(FImpl->Home / kServerConfigFile);
  try {
    FImpl->Upload->ReloadTls(TlsFiles(load.Config, FImpl->Home));
    FImpl->Browse->ReloadTls(TlsFiles(load.Config, FImpl->Home));
    if (FImpl->Upload->TlsPort() != 0 || FImpl->Browse->TlsPort() != 0)
      logMessage("TLS: certificate and key read again; new connections use them");
  } catch (const std::runtime_error& e) {
    logMessage(std::string(e.what()) + "; the files in force stay", {}, TLogLevel::Error);
  }
}

void TServerHost::StopUploadService() { FImpl->Upload->SafeStop(); }
bool TServerHost::UploadActive() const { return FImpl->Upload->Active(); }
std::uint16_t TServerHost::UploadPort() const { return static_cast<std::uint16_t>(FImpl->Upload->Port()); }
TCoderTcpServer& TServerHost::UploadServer() { return *FImpl->Upload; }

void TServerHost::StartBrowseService(std::string_view portText) {
  const std::uint16_t port = ParsePort(portText);
  if (FImpl->Browse->Active()) throw THostError("图片浏览服务已在运行");
  try {
    FImpl->Browse->Start(port);
  } catch (const THttpServerError& e) {
    throw THostError(e.what());
  }
  if (FImpl->Browse->TlsPort() != 0)
    logMessage("browsing service over HTTPS: port " + std::to_string(FImpl->Browse->TlsPort()));
}

void TServerHost::StopBrowseService() { FImpl->Browse->Stop(); }
bool TServerHost::BrowseActive() const { return FImpl->Browse->Active(); }
std::uint16_t TServerHost::BrowsePort() const { return FImpl->Browse->Port(); }

// Probes the pool at each call and keeps no earlier result.
THostCatalogueStatus TServerHost::CheckCatalogue() { return ToHostStatus(FImpl->Pool->Probe()); }

const THostSettings& TServerHost::Settings() const { return FImpl->Settings; }

void TServerHost::SetSettings(const THostSettings& settings) {
  Impl& d = *FImpl;
  const bool recompute =
      settings.RestartTime != d.Settings.RestartTime || (settings.AutoRestart && !d.Settings.AutoRestart);
  d.Settings = settings;
  d.Settings.ExpireDays = ClampExpireDays(settings.ExpireDays);
  if (recompute) d.ComputeRestartTime();
}

void TServerHost::SetStorageDirText(std::string text) { FImpl->Settings.StorageDir = std::move(text); }
void TServerHost::SetCleanAtStart(bool on) { FImpl->Settings.CleanAtStart = on; }
void TServerHost::SetExpireDays(int days) { FImpl->Settings.ExpireDays = ClampExpireDays(days); }

void TServerHost::SetAutoRestart(bool on) {
  Impl& d = *FImpl;
  const bool switchedOn = on && !d.Settings.AutoRestart;
  d.Settings.AutoRestart = on;
  // Without this the planned time could still be zero (never computed) and the next
  // check would restart the server moments after the operator ticked the option.
  if (switchedOn) d.ComputeRestartTime();
}

void TServerHost::SetRestartTime(TTimeOfDay time) {
  FImpl->Settings.RestartTime = time;
  // With automatic restart off this plans nothing; the new time is used when SetAutoRestart
  // switches it on.
  FImpl->ComputeRestartTime();
}

bool TServerHost::SaveSettings() {
  Impl& d = *FImpl;
  // A host that does not save settings reports success, so callers need no special case.
  if (!d.Options.SavesSettings) return true;
  TIniFile file(d.SettingsPath());
  file.Parse("");
  file.WriteString(kStorageSection, kStorageKey, d.Settings.StorageDir);
  // Written as the word that RestoreSettings looks for; on reading, letter case does not matter
  // and "1" is accepted too.
  file.WriteString(kCleanSection, kCleanKey, d.Settings.CleanAtStart ? "cbsChecked" : "cbsUnchecked");
  file.WriteBool(kRestartSection, kRestartKey, d.Settings.AutoRestart);
  file.WriteInteger(kExpireSection, kExpireKey, d.Settings.ExpireDays);
  file.WriteString(kTimeSection, kTimeKey, FormatTimeOfDay(d.Settings.RestartTime));
  return file.Save();
}

void TServerHost::RestoreSettings() {
  Impl& d = *FImpl;
  // Unknown names and unreadable values were logged at start (CheckHomeSettings); such a
  // value reads as missing here and the control keeps its initial value.
  const TSettingsFile file(ServerIniSpec(), d.SettingsPath());
  THostSettings s;
  s.StorageDir = file.String(kStorageSection, kStorageKey, s.StorageDir);
  if (auto state = file.Find(kCleanSection, kCleanKey))
    s.CleanAtStart = SameTextAscii(Trim(*state), "cbsChecked") || Trim(*state) == "1";
  s.AutoRestart = file.Bool(kRestartSection, kRestartKey, s.AutoRestart);
  s.ExpireDays = ClampExpireDays(file.Integer(kExpireSection, kExpireKey, s.ExpireDays));
  if (auto text = file.Find(kTimeSection, kTimeKey))
    if (auto time = ParseTimeOfDay(*text)) s.RestartTime = *time;
  d.Settings = s;
  // Runs once after every restore, whether or not the time changed.
  d.ComputeRestartTime();
}

// Without a choice the directory stays as it was, but the settings are still saved and the
// directory is published again.
std::string TServerHost::PickStorageDir(const std::optional<std::string>& chosen) {
  Impl& d = *FImpl;
  if (chosen) d.Settings.StorageDir = WithTrailingSeparator(*chosen);
  SaveSettings();
  WindowShown();
  return d.Settings.StorageDir;
}

void TServerHost::WindowShown() {
  // Published first, so that the log line below shows the directory now in effect.
  PublishStorageDir();
  logMessage("存储目录:" + StorageDirSnapshot());
}

// The qualified name reaches the namespace's function; a bare call would find this member and
// recurse.
void TServerHost::PublishStorageDir() { picserver::PublishStorageDir(FImpl->Settings.StorageDir); }

// Publishes the directory in any case, but scans only if the home holds an entry named firstrun.
// An error while looking counts as absent. The order matters, because StartScanner works on the
// published directory.
bool TServerHost::HideAndStartScanner() {
  PublishStorageDir();
  std::error_code ec;
  if (!fs::exists(FImpl->Home / "firstrun", ec)) return false;
  return StartScanner();
}

void TServerHost::StartBackgroundTasks() {
  // The result is not needed: the cleaner depends only on its own setting, whether or not a scan
  // began.
  HideAndStartScanner();
  if (FImpl->Settings.CleanAtStart) StartCleaner();
}

bool TServerHost::StartScanner() {
  return FImpl->Tasks->StartScanner(StorageDirSnapshot(), FImpl->Options.ScanInterval);
}

void TServerHost::StopScanner() { FImpl->Tasks->StopScanner(); }
bool TServerHost::ScannerRunning() const { return FImpl->Tasks->ScannerRunning(); }

// Takes the directory from the settings, whereas StartScanner takes the published one; the two can
// differ between SetStorageDirText and the next PublishStorageDir.
bool TServerHost::StartCleaner() {
  return FImpl->Tasks->StartCleaner(FImpl->Settings.StorageDir, FImpl->Settings.ExpireDays);
}

bool TServerHost::CleanerRunning() const { return FImpl->Tasks->CleanerRunning(); }

// Number 0 goes to the log as well as to the event; other numbers reach only the event handler, if
// there is one.
void TServerHost::TaskMessage(int number, const std::string& text) {
  if (number == 0) logMessage(text);
  if (FImpl->Events.TaskMessage) FImpl->Events.TaskMessage(number, text);
}

double TServerHost::NextRestartTime() const { return FImpl->NextRestartTime; }

// Reports that the restart is due and leaves the restart itself to the handler or caller. The
// planned time is not moved on here, so later calls report it again until it is recomputed.
bool TServerHost::RestartCheck() {
  Impl& d = *FImpl;
  if (!d.Settings.AutoRestart || !(d.Clock() > d.NextRestartTime)) return false;
  if (d.Events.RestartDue) d.Events.RestartDue();
  return true;
}

// Saves the settings before stopping anything. The services are stopped but not destroyed; that is
// left to ~Impl.
void TServerHost::Shutdown() {
  Impl& d = *FImpl;
  fs::current_path(d.Home);
  SaveSettings();
  StopScanner();
  d.Upload->SafeStop();
  d.Browse->Stop();
}

void TServerHost::Restart() {
  Impl& d = *FImpl;
  // Stops the services first, so their ports are free for the new image.
  Shutdown();
  std::vector<std::string> arguments{"-d"};
  arguments.insert(arguments.end(), d.Options.RestartArguments.begin(), d.Options.RestartArguments.end());
  logMessage("重启程序:" + Utf8FromPath(d.Executable));
  // An exec discards the process's memory, so log lines still waiting there would be lost.
  TSafeLogger::Instance().Flush();
  if (!d.Options.RestartDirectory.empty()) {
    std::error_code ec;
    // If this fails, the working directory stays the home that Shutdown set.
    fs::current_path(d.Options.RestartDirectory, ec);
  }
  // A supplied ReExecute takes the place of the real exec and gets the same program and arguments,
  // starting with "-d".
  if (d.Options.ReExecute) {
    d.Options.ReExecute(d.Executable, arguments);
    return;
  }
  std::string error;
  ReExecuteProgram(d.Executable, arguments, error);
  // Reached only when the exec failed. Shutdown has already stopped both services at this point.
  logMessage("重启失败:" + error);
}

void TServerHost::RunOnStartup(bool on) {
  if (on) {
    try {
      WriteAutostartEntry(kStartupName, FImpl->Executable);
    } catch (...) {
      // Switching on fails silently; the next start shows the entry's real state.
    }
    return;
  }
  try {
    RemoveAutostartEntry(kStartupName);
  } catch (const std::exception& e) {
    // Unlike switching on, a failed removal is reported, since the program would otherwise still
    // start by itself.
    throw THostError(e.what());
  }
}

bool TServerHost::IsRunOnStartup() const { return AutostartEntryExists(kStartupName); }

void TServerHost::AddLogAppender(std::shared_ptr<TLogAppender> appender) {
  TSafeLogger::Instance().AddAppender(std::move(appender));
}

void TServerHost::RemoveLogAppender(const std::shared_ptr<TLogAppender>& appender) {
  TSafeLogger::Instance().RemoveAppender(appender);
}

}  // namespace picserver
