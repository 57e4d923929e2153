/*
 * On Linux, installing and removing refuse with an exception whose text names the systemctl
 * command, and RunAsService gives an empty result without calling the body, so the caller goes on
 * as a console program.
 */
#include "platform/service_control.h"

#include <stdexcept>

namespace picserver {

void InstallService(const std::filesystem::path&, const std::vector<std::string>&) {
  throw std::runtime_error(
      "on Linux the service is systemd's unit picserverd.service (installed by the Debian package): "
      "systemctl enable --now picserverd");
}

void UninstallService() {
  throw std::runtime_error("on Linux the service is systemd's unit picserverd.service: systemctl disable picserverd");
}

std::optional<int> RunAsService(const std::function<int()>&) { return std::nullopt; }

bool RunningAsService() { return false; }

void ReportStartFailure(std::string_view) {}

}  // namespace picserver
