#pragma once
// Tells the service manager how the server is doing (systemd's sd_notify): ready once
// it serves, stopping when it shuts down. Without a service manager (no NOTIFY_SOCKET)
// every call does nothing.

#include <string_view>

namespace picserver {

// Both services listen.
void NotifyServiceReady();
// Shutting down.
void NotifyServiceStopping();
// Re-executing itself for the daily restart: the same process, ready again soon.
void NotifyServiceReloading();
// A line for "systemctl status".
void NotifyServiceStatus(std::string_view text);

}  // namespace picserver
