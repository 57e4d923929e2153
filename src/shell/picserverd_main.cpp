// Placeholder entry until the host lands: loads its home, logs a start line and waits
// for SIGTERM or SIGINT.
#include <csignal>
#include <filesystem>
#include <string>

#include "common/logger.h"
#include "common/paths.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path home = fs::canonical("/proc/self/exe").parent_path();
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--home") home = argv[i + 1];
  fs::create_directories(home);
  fs::current_path(home);
  auto& log = picserver::TSafeLogger::Instance();
  log.SetConsoleOutput(true);
  log.SetFileOutput(home / "log");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  picserver::logMessage("picserverd started in " + picserver::Utf8FromPath(home));
  int sig = 0;
  sigwait(&set, &sig);
  picserver::logMessage("picserverd stopped");
  log.Flush();
  return 0;
}
