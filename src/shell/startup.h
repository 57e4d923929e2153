#pragma once
// Start-up steps shared by picserverd and the desktop program, in the order they run:
// the switch test, the single-instance check, the home's files and the first-run step.
// All run on the main thread before any host exists.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace picserver {

inline constexpr std::string_view kMessageCaption = "岚澈软件提示";
// The question shown when another copy of the program runs.
inline constexpr std::string_view kOtherInstanceQuestion =
    "已存在一个运行中的 图片服务器 实例,需要重启该实例吗?\r\n\r\n是:重启  否:关闭当前";
inline constexpr std::string_view kDefaultDatabaseAddress = "127.0.0.1:RADEVEZEVOLocal";
inline constexpr std::string_view kDatabasePromptCaption = "请输入或修改数据库连接信息";
inline constexpr std::string_view kDatabasePromptLabel = "数据连接:";

// Whether the single-instance check is skipped: only an exact "-d" as the first argument.
bool SkipsInstanceCheck(const std::vector<std::string>& arguments);

// The id of another running process of executable (full path, compared without regard
// to case), or nothing. The own process is never reported.
std::optional<std::uint32_t> FindRunningCopy(const std::filesystem::path& executable);

// Where the files a new home is given lie: beside the program in a build tree, or in
// PREFIX/share/picserver when the program is installed in PREFIX/bin.
std::filesystem::path ResourceDirectory(const std::filesystem::path& programDir);

// Copies the files a home needs from the program directory when the home lacks them:
// System.ini, unDataBase.Connection and the schema scripts picsql*.txt. Creates home.
// Returns the names copied; a file that cannot be copied is logged and skipped.
std::vector<std::string> ProvisionHome(const std::filesystem::path& programDir, const std::filesystem::path& home);

// Given the address read from System.ini (or the default), returns the address to store.
using TDatabasePrompt = std::function<std::string(const std::string& current)>;

// The first-run step: when home has no "firstrun", reads [DataBase] File of System.ini
// (default kDefaultDatabaseAddress), writes back what prompt returns and creates the
// empty "firstrun" (a failure to create it is ignored). A System.ini it makes gets
// Driver=sqlite; one that was there keeps its Driver, or its lack of one. Returns whether
// the step ran.
bool RunFirstRunStep(const std::filesystem::path& home, const TDatabasePrompt& prompt);

// Writes address to [DataBase] File of home's System.ini; false when it cannot be saved.
bool WriteDatabaseAddress(const std::filesystem::path& home, std::string_view address);
// Writes driver to [DataBase] Driver of home's System.ini; false when it cannot be saved.
bool WriteDatabaseDriver(const std::filesystem::path& home, std::string_view driver);

}  // namespace picserver
