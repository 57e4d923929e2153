// picserverd: the headless server. Runs both services, the scanner and the optional
// start-up clean-up over one host until SIGTERM or SIGINT, and restarts itself daily
// when the saved settings ask for it.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/db_pool.h"
#include "common/address_list.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/settings_file.h"
#include "platform/account_access.h"
#include "platform/home_lock.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/service_notify.h"
#include "shell/home_check.h"
#include "shell/host.h"
#include "shell/startup.h"
#include "shell/user_command.h"

namespace {

using namespace picserver;
namespace fs = std::filesystem;

// Operator messages have no box here: they go to the log, and a request to end the
// program is a stop request like SIGTERM.
class THeadlessNotifier : public TOperatorNotifier {
 public:
  void Notify(const std::string& text) override { logMessage(text); }
  void RequestEnd() override {
    FEndRequested = true;
    TStopSignals::Raise();
  }
  // The catalogue asked to end (a missing schema script): a failure, not a stop.
  bool EndRequested() const { return FEndRequested; }

 private:
  std::atomic<bool> FEndRequested{false};
};

struct TDaemonOptions {
  std::string Home;
  std::string Storage;
  int UploadPort = 9983;
  int BrowsePort = 12138;
  int ScanIntervalMs = 10'000;
  std::optional<int> ExpireDays;
  bool CleanAtStart = false;
  std::optional<std::string> Database;
  std::optional<std::string> DatabaseDriver;
  bool Check = false;
  std::string CheckAccount;
  std::optional<std::string> Listen;
  std::optional<std::string> AddUser;
  std::optional<std::string> RemoveUser;
  bool ListUsers = false;
};

constexpr auto kRestartCheckInterval = std::chrono::milliseconds(10'000);

#ifndef PICSERVER_VERSION
#define PICSERVER_VERSION "0"
#endif

// The service's command line: the options given with --install-service, without it and
// with the home made absolute (the manager starts the service in the system directory).
std::vector<std::string> ServiceArguments(const std::vector<std::string>& options, const fs::path& home) {
  std::vector<std::string> out{kServiceArgument};
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& o = options[i];
    if (o == "--install-service") continue;
    if (o == "--home") {
      ++i;
      continue;
    }
    if (o.rfind("--home=", 0) == 0) continue;
    out.push_back(o);
  }
  out.push_back("--home");
  out.push_back(Utf8FromPath(home));
  return out;
}

int RunServer(TStopSignals& signals, const std::vector<std::string>& arguments);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that only the main thread receives the stop signals.
  TStopSignals signals(true);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto service = std::find(arguments.begin(), arguments.end(), std::string(kServiceArgument));
  if (service == arguments.end()) return RunServer(signals, arguments);
  arguments.erase(service);
  if (auto result = RunAsService([&] { return RunServer(signals, arguments); })) return *result;
  std::cerr << "picserverd: " << kServiceArgument << " is for the service manager, which did not start this process"
            << std::endl;
  return 2;
}

namespace {

int RunServer(TStopSignals& signals, const std::vector<std::string>& arguments) {
  std::error_code ec;
  const fs::path startDirectory = fs::current_path(ec);
  // "-d" once skipped the machine-wide instance check; the home lock needs no way
  // around it, so it is accepted anywhere and dropped (the restart adds its own).
  std::vector<std::string> options;
  for (const auto& a : arguments)
    if (a != "-d") options.push_back(a);

  const fs::path executable = OwnExecutablePath();

  TDaemonOptions daemon;
  CLI::App app{"picserverd: the picture server", "picserverd"};
  app.set_version_flag("--version", std::string("picserverd ") + PICSERVER_VERSION);
  bool restarted = false;
  app.add_flag("-d", restarted, "accepted for compatibility (the daily restart passes it); changes nothing");
  app.add_option("--home", daemon.Home,
                 "directory of System.ini, Server.ini, picserverd.ini, log/ and the catalogue file");
  app.footer("Settings, files and environment: docs/configuration.md (installed: /usr/share/doc/picserver/).");
  app.add_option("--storage", daemon.Storage, "storage directory (default: HOME/ServerPhoto/)");
  app.add_option("--upload-port", daemon.UploadPort, "upload service port")->check(CLI::Range(0, 65535));
  app.add_option("--browse-port", daemon.BrowsePort, "browsing service port")->check(CLI::Range(0, 65535));
  app.add_option("--scan-interval-ms", daemon.ScanIntervalMs, "interval of the scanner's passes")
      ->check(CLI::Range(1, 86'400'000));
  app.add_option("--expire-days", daemon.ExpireDays, "expiry of pictures in days")->check(CLI::Range(0, 180));
  app.add_option("--listen", daemon.Listen, "local address both services listen on (default: every address)")
      ->check(
          [](const std::string& text) { return IsIpAddress(text) ? std::string() : text + " is not an IP address"; });
  app.add_flag("--clean-at-start", daemon.CleanAtStart, "run the expired-file cleaner once at start");
  app.add_option("--db", daemon.Database, "catalogue address server:database, saved in System.ini [DataBase] File");
  app.add_option("--db-driver", daemon.DatabaseDriver, "catalogue backend, saved in System.ini [DataBase] Driver")
      ->check(CLI::IsMember({"sqlite", "postgresql", "postgresql-odbc", "mssql"}));
  app.add_flag("--check", daemon.Check,
               "check the home, the settings, the catalogue, the storage directory and the service account's "
               "rights, print one line each, exit 0 or 1; creates and changes nothing");
  bool installService = false, uninstallService = false;
  app.add_flag("--install-service", installService,
               "register picserverd with these options (and --home) as a Windows service started at boot, then exit");
  app.add_flag("--uninstall-service", uninstallService, "stop and remove the Windows service, then exit");
  app.add_option("--service-account", daemon.CheckAccount,
                 "with --check: the account that will run the server (default: the caller; for root, picserver)");
  auto* addUser = app.add_option("--add-user", daemon.AddUser,
                                 "add a user of the browsing login, or give one a new password, read from the "
                                 "terminal (or one line of standard input); then exit");
  auto* removeUser =
      app.add_option("--remove-user", daemon.RemoveUser, "remove a user of the browsing login; then exit");
  auto* listUsers = app.add_flag("--list-users", daemon.ListUsers, "list the users of the browsing login; then exit");
  addUser->excludes(removeUser)->excludes(listUsers);
  removeUser->excludes(listUsers);
  std::vector<const char*> cliArguments{"picserverd"};
  for (const auto& o : options) cliArguments.push_back(o.c_str());
  try {
    app.parse(static_cast<int>(cliArguments.size()), cliArguments.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  const fs::path programDir = executable.parent_path();
  // Relative names mean the directory the program was started in, not its home.
  const fs::path home = daemon.Home.empty() ? programDir : fs::absolute(PathFromUtf8(daemon.Home));
  const fs::path storage = daemon.Storage.empty() ? fs::path() : fs::absolute(PathFromUtf8(daemon.Storage));
  if (installService || uninstallService) {
    try {
      if (uninstallService) {
        UninstallService();
        std::cout << "picserverd: the service " << kServiceName << " is removed" << std::endl;
      } else {
        InstallService(executable, ServiceArguments(options, home));
        std::cout << "picserverd: the service " << kServiceName << " is installed, home " << Utf8FromPath(home)
                  << "; start it with: sc start " << kServiceName << std::endl;
      }
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "picserverd: " << e.what() << std::endl;
      return 1;
    }
  }
  if (daemon.AddUser || daemon.RemoveUser || daemon.ListUsers) {
    // The file is edited in place for a server that may be running: no lock, no log.
    TUserCommand command;
    if (daemon.AddUser) command = {TUserCommand::TKind::Add, *daemon.AddUser};
    if (daemon.RemoveUser) command = {TUserCommand::TKind::Remove, *daemon.RemoveUser};
    TSafeLogger::Instance().SetConsoleOutput(false);
    return RunUserCommand(home, command, std::cin, std::cout, std::cerr);
  }
  if (daemon.Check) {
    // A check that wrote would hide what it checks: a home made by root, say, which the
    // service account then cannot write.
    if (daemon.Database || daemon.DatabaseDriver) {
      std::cerr << "picserverd: --check changes nothing, so it takes neither --db nor --db-driver; write them in "
                   "System.ini [DataBase] (docs/configuration.md)"
                << std::endl;
      return 2;
    }
    TSafeLogger::Instance().SetConsoleOutput(false);
    try {
      return RunHomeCheck({home, storage, daemon.CheckAccount}, std::cout) ? 0 : 1;
    } catch (const std::exception& e) {
      std::cout << "check: FAILED (" << e.what() << ")" << std::endl;
      return 1;
    }
  }
  std::error_code homeError;
  fs::create_directories(home, homeError);
  if (homeError) {
    std::cerr << "picserverd: cannot create the home " << Utf8FromPath(home) << ": " << homeError.message()
              << std::endl;
    return 1;
  }
  // Two servers conflict only on one home; --check only reads, so it may run beside one.
  std::optional<THomeLock> homeLock;
  try {
    homeLock = THomeLock::Acquire(home);
  } catch (const std::exception& e) {
    std::cerr << "picserverd: " << e.what() << std::endl;
    return 1;
  }
  if (!homeLock) {
    auto holder = THomeLock::HolderPid(home);
    std::cerr << "picserverd: the home " << Utf8FromPath(home) << " is in use by process "
              << (holder ? std::to_string(*holder) : std::string("(unknown)")) << " (lock file "
              << Utf8FromPath(home / THomeLock::kFileName) << ")" << std::endl;
    return 1;
  }

  auto& logger = TSafeLogger::Instance();
  logger.SetConsoleOutput(true);
  try {
    // The node's name is in the log file's name, so the settings come first.
    auto config = LoadServerConfig(home / kServerConfigFile);
    logger.SetFileOutput(home / "log", config.Config.NodeName);
    logger.SetAuditOutput(home / "log");
    for (const auto& name : ProvisionHome(ResourceDirectory(programDir), home)) logMessage("复制文件到主目录:" + name);
    fs::current_path(home);

    const std::string address = daemon.Database.value_or("");
    const bool firstRun =
        RunFirstRunStep(home, [&](const std::string& current) { return daemon.Database ? address : current; });
    if (!firstRun && daemon.Database && !WriteDatabaseAddress(home, address))
      logMessage("写入失败:" + Utf8FromPath(home / "System.ini"));
    if (daemon.DatabaseDriver && !WriteDatabaseDriver(home, *daemon.DatabaseDriver))
      logMessage("写入失败:" + Utf8FromPath(home / "System.ini"));

    THostOptions hostOptions;
    const THomeSettings settings = CheckHomeSettings(home);
    for (const auto& warning : settings.Warnings) logMessage(warning);
    if (daemon.Listen) config.Config.Listen = *daemon.Listen;
    hostOptions.Config = std::move(config.Config);
    hostOptions.Home = home;
    hostOptions.Executable = executable;
    hostOptions.RestartArguments = options;
    hostOptions.RestartDirectory = startDirectory;
    hostOptions.SavesSettings = false;
    hostOptions.ScanInterval = std::chrono::milliseconds(daemon.ScanIntervalMs);
    auto notifier = std::make_shared<THeadlessNotifier>();
    hostOptions.Notifier = notifier;
    // After a power cut the database server may come up later than this one: uploads need
    // only the disk, and the pool connects once the catalogue answers.
    hostOptions.RequireCatalogue = hostOptions.Config.RequireCatalogueAtStart;
    hostOptions.ReExecute = [&homeLock](const fs::path& program, const std::vector<std::string>& arguments) {
      // The new image adopts the lock, so no other server can take the home meanwhile.
      const int keep = homeLock->PrepareReExecute();
      std::string error;
      ReExecuteProgram(program, arguments, error, keep);
      homeLock->UndoReExecute();
      logMessage("重启失败:" + error);
    };
    TServerHost host(std::move(hostOptions));
    if (notifier->EndRequested()) {
      logger.Flush();
      return 1;
    }

    if (!daemon.Storage.empty()) host.SetStorageDirText(WithTrailingSeparator(Utf8FromPath(storage)));
    // Refused here, once, with the reason, rather than upload by upload.
    {
      const fs::path storageDir = PathFromUtf8(host.Settings().StorageDir);
      std::error_code made;
      fs::create_directories(storageDir, made);
      if (const std::string error = StorageWriteError(storageDir); !error.empty())
        throw std::runtime_error("the storage directory " + host.Settings().StorageDir + " is not writable by " +
                                 CurrentAccount().Name + ": " + error);
    }
    // Which catalogue this is, so that an address given without its driver is not
    // silently taken for another backend's.
    const THostCatalogueStatus catalogue = host.CheckCatalogue();
    if (catalogue.Ready)
      logMessage("catalogue: " + DescribeCatalogue(catalogue));
    else
      logMessage("catalogue: " + DescribeCatalogue(catalogue) + ": cannot be used now (" + catalogue.Error +
                 "); the services start anyway: uploads wait in the storage directory and are filed once the "
                 "catalogue answers (/healthz says 503 until then)");
    if (daemon.ExpireDays) host.SetExpireDays(*daemon.ExpireDays);
    if (daemon.CleanAtStart) host.SetCleanAtStart(true);

    // A client may connect the moment a port listens: the storage directory must already
    // be known then, or its first upload is refused as if none were set.
    host.PublishStorageDir();
    host.StartBrowseService(std::to_string(daemon.BrowsePort));
    logMessage("图片浏览服务已启动,端口:" + std::to_string(host.BrowsePort()));
    host.StartUploadService(std::to_string(daemon.UploadPort));
    logMessage("图片上传服务已启动,端口:" + std::to_string(host.UploadPort()));
    host.WindowShown();
    host.StartBackgroundTasks();
    NotifyServiceReady();

    while (!signals.Wait(kRestartCheckInterval)) {
      if (signals.TakeReload()) host.Reload();
      if (host.RestartCheck()) {
        NotifyServiceReloading();
        host.Restart();
        // Only a failed exec comes back here.
        logger.Flush();
        return 1;
      }
    }
    logMessage("收到停止请求,正在关闭服务");
    NotifyServiceStopping();
    host.Shutdown();
    logMessage("服务已停止");
    logger.Flush();
    return notifier->EndRequested() ? 1 : 0;
  } catch (const std::exception& e) {
    // The host's destructor has already destroyed the pool and closed what was open.
    logMessage(std::string("启动失败:") + e.what());
    ReportStartFailure(std::string("启动失败:") + e.what());
    logger.Flush();
    return 1;
  }
}

}  // namespace
