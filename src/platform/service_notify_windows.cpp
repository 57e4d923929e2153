#include "platform/service_notify.h"

#include "platform/windows_service.h"

namespace picserver {

// The Service Control Manager hears the states; outside a service nothing happens.
void NotifyServiceReady() { ReportServiceState(TServiceState::Running); }

void NotifyServiceStopping() { ReportServiceState(TServiceState::Stopping); }

void NotifyServiceReloading() { ReportServiceState(TServiceState::Starting); }

// The manager keeps no status text.
void NotifyServiceStatus(std::string_view) {}

}  // namespace picserver
