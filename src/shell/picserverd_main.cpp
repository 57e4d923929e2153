// picserverd: the headless server. Runs both services, the scanner and the optional
// start-up clean-up over one host until SIGTERM or SIGINT, and restarts itself daily
// when the saved settings ask for it.
#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/db_pool.h"
#include "common/logger.h"
#include "common/paths.h"
#include "platform/process.h"
#include "shell/host.h"
#include "shell/startup.h"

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
};

constexpr auto kRestartCheckInterval = std::chrono::milliseconds(10'000);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that only the main thread receives the stop signals.
  TStopSignals signals;

  std::error_code ec;
  const fs::path startDirectory = fs::current_path(ec);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const bool skipCheck = SkipsInstanceCheck(arguments);
  std::vector<std::string> options(arguments.begin() + (skipCheck ? 1 : 0), arguments.end());

  const fs::path executable = OwnExecutablePath();
  if (!skipCheck && FindRunningCopy(executable)) {
    std::cout << kOtherInstanceQuestion << std::endl;
    return 1;
  }

  TDaemonOptions daemon;
  CLI::App app{"picserverd: the picture server", "picserverd"};
  app.add_option("--home", daemon.Home, "directory of System.ini, Server.ini, log/ and the catalogue file");
  app.add_option("--storage", daemon.Storage, "storage directory (default: HOME/ServerPhoto/)");
  app.add_option("--upload-port", daemon.UploadPort, "upload service port")->check(CLI::Range(0, 65535));
  app.add_option("--browse-port", daemon.BrowsePort, "browsing service port")->check(CLI::Range(0, 65535));
  app.add_option("--scan-interval-ms", daemon.ScanIntervalMs, "interval of the scanner's passes")
      ->check(CLI::Range(1, 86'400'000));
  app.add_option("--expire-days", daemon.ExpireDays, "expiry of pictures in days")->check(CLI::Range(0, 180));
  app.add_flag("--clean-at-start", daemon.CleanAtStart, "run the expired-file cleaner once at start");
  app.add_option("--db", daemon.Database, "database address server:database for System.ini");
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
  auto& logger = TSafeLogger::Instance();
  logger.SetConsoleOutput(true);
  try {
    fs::create_directories(home);
    logger.SetFileOutput(home / "log");
    for (const auto& name : ProvisionHome(programDir, home)) logMessage("复制文件到主目录:" + name);
    fs::current_path(home);

    const std::string address = daemon.Database.value_or("");
    const bool firstRun = RunFirstRunStep(home, [&](const std::string& current) {
      return daemon.Database ? address : current;
    });
    if (!firstRun && daemon.Database && !WriteDatabaseAddress(home, address))
      logMessage("写入失败:" + Utf8FromPath(home / "System.ini"));

    THostOptions hostOptions;
    auto config = LoadServerConfig(home / kServerConfigFile);
    for (const auto& warning : config.Warnings) logMessage(std::string(kServerConfigFile) + ": " + warning);
    hostOptions.Config = std::move(config.Config);
    hostOptions.Home = home;
    hostOptions.Executable = executable;
    hostOptions.RestartArguments = options;
    hostOptions.RestartDirectory = startDirectory;
    hostOptions.SavesSettings = false;
    hostOptions.ScanInterval = std::chrono::milliseconds(daemon.ScanIntervalMs);
    auto notifier = std::make_shared<THeadlessNotifier>();
    hostOptions.Notifier = notifier;
    TServerHost host(std::move(hostOptions));
    if (notifier->EndRequested()) {
      logger.Flush();
      return 1;
    }

    if (!daemon.Storage.empty()) host.SetStorageDirText(WithTrailingSeparator(Utf8FromPath(storage)));
    if (daemon.ExpireDays) host.SetExpireDays(*daemon.ExpireDays);
    if (daemon.CleanAtStart) host.SetCleanAtStart(true);

    host.StartBrowseService(std::to_string(daemon.BrowsePort));
    logMessage("图片浏览服务已启动,端口:" + std::to_string(host.BrowsePort()));
    host.StartUploadService(std::to_string(daemon.UploadPort));
    logMessage("图片上传服务已启动,端口:" + std::to_string(host.UploadPort()));
    host.WindowShown();
    host.StartBackgroundTasks();

    while (!signals.Wait(kRestartCheckInterval)) {
      if (host.RestartCheck()) {
        host.Restart();
        // Only a failed exec comes back here.
        logger.Flush();
        return 1;
      }
    }
    logMessage("收到停止请求,正在关闭服务");
    host.Shutdown();
    logMessage("服务已停止");
    logger.Flush();
    return notifier->EndRequested() ? 1 : 0;
  } catch (const std::exception& e) {
    // The host's destructor has already destroyed the pool and closed what was open.
    logMessage(std::string("启动失败:") + e.what());
    logger.Flush();
    return 1;
  }
}
