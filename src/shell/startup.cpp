/*
 * Prepares a home directory before a server runs in it, and reads or edits the connection settings
 * in its System.ini. The functions share no state in memory; what one leaves for the next lies on
 * disk, as files in the home. File system queries take an error code, so a failed query counts as
 * "not there" and the code goes on.
 */
#include "shell/startup.h"

#include <fstream>

#include "common/ini_file.h"
#include "common/logger.h"
#include "common/paths.h"
#include "platform/process.h"
#include "platform/working_set.h"

namespace picserver {
namespace fs = std::filesystem;

bool SkipsInstanceCheck(const std::vector<std::string>& arguments) {
  return !arguments.empty() && arguments.front() == "-d";
}

std::optional<std::uint32_t> FindRunningCopy(const fs::path& executable) {
  std::uint32_t pid = CurrentProcessId();
  // pid goes in as this process's own id; on a match the value returned is what the call left in
  // it.
  if (FindOtherInstance(executable.string(), pid)) return pid;
  return std::nullopt;
}

std::vector<std::string> ProvisionHome(const fs::path& programDir, const fs::path& home) {
  std::vector<std::string> copied;
  std::error_code ec;
  fs::create_directories(home, ec);
  // This compares the directories themselves, not their spelling, so a home reached through a link
  // or ".." is still recognised as the program directory.
  if (fs::equivalent(programDir, home, ec)) return copied;
  std::vector<fs::path> wanted{programDir / "System.ini", programDir / "unDataBase.Connection"};
  for (const auto& entry : fs::directory_iterator(programDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("picsql") && name.ends_with(".txt")) wanted.push_back(entry.path());
  }
  for (const auto& source : wanted) {
    const fs::path target = home / source.filename();
    // An existing target is left as it is, which keeps an operator's edited System.ini. A missing
    // source is passed over without a log line.
    if (!fs::is_regular_file(source, ec) || fs::exists(target, ec)) continue;
    fs::copy_file(source, target, fs::copy_options::skip_existing, ec);
    if (ec)
      logMessage("复制文件失败:" + Utf8FromPath(target) + " " + ec.message());
    else
      copied.push_back(source.filename().string());
  }
  return copied;
}

fs::path ResourceDirectory(const fs::path& programDir) {
  std::error_code ec;
  if (fs::exists(programDir / "unDataBase.Connection", ec)) return programDir;
  // With the program in /opt/pic/bin this gives /opt/pic/share/picserver.
  const fs::path installed = programDir.parent_path() / "share" / "picserver";
  if (fs::exists(installed / "unDataBase.Connection", ec)) return installed;
  return programDir;
}

bool WriteDatabaseAddress(const fs::path& home, std::string_view address) {
  // Loading the file before changing one key keeps its other keys through the save.
  TIniFile ini(home / "System.ini");
  ini.WriteString("DataBase", "File", address);
  return ini.Save();
}

bool WriteDatabaseDriver(const fs::path& home, std::string_view driver) {
  TIniFile ini(home / "System.ini");
  ini.WriteString("DataBase", "Driver", driver);
  return ini.Save();
}

bool RunFirstRunStep(const fs::path& home, const TDatabasePrompt& prompt) {
  const fs::path marker = home / "firstrun";
  std::error_code ec;
  if (fs::exists(marker, ec)) return false;
  TIniFile ini(home / "System.ini");
  // A file that is already there may be the Windows program's, which means SQL Server
  // without saying so: only a new one is given the driver of a new home.
  const bool made = !fs::exists(ini.FileName(), ec);
  const std::string current = ini.ReadString("DataBase", "File", kDefaultDatabaseAddress);
  // Without a prompt the address read, or the default, is written back, so the key is then
  // explicit in the file.
  const std::string address = prompt ? prompt(current) : current;
  ini.WriteString("DataBase", "File", address);
  if (made) ini.WriteString("DataBase", "Driver", "sqlite");
  if (!ini.Save()) logMessage("写入失败:" + Utf8FromPath(ini.FileName()));
  // The marker comes after the prompt: if that throws, no marker exists and the step runs again at
  // the next start.
  std::ofstream(marker, std::ios::binary);
  return true;
}

}  // namespace picserver
