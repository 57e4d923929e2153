#pragma once
// The host's side of /healthz and /metrics: the health checks and the collector that
// reads the upload statistics block, the maintenance totals and the catalogue pool
// when /metrics is asked. Private to shell/.

#include <functional>
#include <memory>

#include "shell/server_config.h"

namespace picserver {

class TBrowseLogin;
class TCoderTcpServer;
class TOpsRoutes;
struct THttpServerCounters;

// The routes for the browsing server, or none when the config switches metrics off.
// upload must outlive the routes; browse, when given, reads the browsing server's limit
// counters at each scrape (the server is made after its routes); login, when given, adds
// the login's counters. Raises THostError for a MetricsAllow that is not a list of
// addresses.
std::shared_ptr<TOpsRoutes> MakeOpsRoutes(const TServerConfig& config, const TCoderTcpServer& upload,
                                          std::function<THttpServerCounters()> browse = {},
                                          std::shared_ptr<const TBrowseLogin> login = {});

}  // namespace picserver
