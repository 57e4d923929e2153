#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace picserver {

// The socket stays named in the environment: the daily restart's new image is the same
// process and must be able to report ready again.
void NotifyServiceReady() { sd_notify(0, "READY=1\nSTATUS=serving"); }

void NotifyServiceStopping() { sd_notify(0, "STOPPING=1"); }

void NotifyServiceReloading() { sd_notify(0, "RELOADING=1\nSTATUS=daily restart"); }

void NotifyServiceStatus(std::string_view text) { sd_notify(0, ("STATUS=" + std::string(text)).c_str()); }

}  // namespace picserver
