#pragma once
// picserverd as a service of the system's service manager. On Linux that is systemd,
// which starts the program as it is (packaging/picserverd.service) and hears from it
// through service_notify.h; on Windows it is the Service Control Manager, with which the
// program registers itself and which it must answer while it runs.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace picserver {

// The service's name in the service manager.
inline constexpr const char* kServiceName = "picserverd";
// The argument the service manager starts the program with, so that only a program
// started by it registers with it.
inline constexpr const char* kServiceArgument = "--service";

// Registers program (an absolute path) with arguments as a service started at boot,
// restarted by the manager when it ends with a failure (the daily restart among them).
// Raises std::runtime_error with the system's reason; on Linux always, naming the unit.
void InstallService(const std::filesystem::path& program, const std::vector<std::string>& arguments);
// Removes the service; one that is not registered is no error. Raises std::runtime_error.
void UninstallService();

// Runs body as the service's work, answering the manager meanwhile, and gives body's
// result; the manager's stop request reaches body as a stop request of TStopSignals
// (process.h). Returns nothing when the manager did not start this process; the caller
// runs as a console program then.
std::optional<int> RunAsService(const std::function<int()>& body);

// Whether the process runs under the service manager through RunAsService.
bool RunningAsService();

// A failure at start, also for the system's own log (the Windows event log) where the
// log directory may not exist yet; on Linux standard error is the journal already.
void ReportStartFailure(std::string_view text);

}  // namespace picserver
