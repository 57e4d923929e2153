#pragma once
// Private to the platform layer's Windows files: the state the service reports to the
// Service Control Manager while RunAsService runs (service_control_windows.cpp); outside
// a service every call does nothing.

#include <cstdint>

namespace picserver {

enum class TServiceState { Starting, Running, Stopping };

void ReportServiceState(TServiceState state);
// Ends the process as the daily restart of a service: the manager is told the service
// failed with kDailyRestartExitCode and starts it again (the failure actions that
// InstallService sets). Returns only outside a service.
void EndServiceForRestart();
inline constexpr std::uint32_t kDailyRestartExitCode = 3;

}  // namespace picserver
