#pragma once
// The operator's routes of the browsing port, /healthz and /metrics, and the request
// counts behind the HTTP metrics. /metrics answers only clients inside the allowed
// networks (403 to others, each refusal a line of the audit log), and /healthz tells
// others only "ok" or "failing": the details name the catalogue and the storage path,
// the metrics how busy the server is. The rest of the process reaches the metrics
// through collectors added to the registry; nothing here knows the upload service or
// the tasks.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browse/web_module.h"

namespace prometheus {
class Collectable;
}

namespace picserver {

// One check of /healthz.
struct THealthCheck {
  std::string Name;  // "catalogue", "storage", "scanner"
  bool Ok = true;
  std::string Detail;  // what was found, or why it failed
};

// What /healthz is asked about: the whole server, or only what one port needs
// ("/healthz?for=upload": uploads need the storage tree, not the catalogue).
enum class THealthFor { Everything, Upload };

struct TOpsRouteOptions {
  // Addresses and networks allowed to ask ("127.0.0.1", "::1", "10.0.0.0/8"; see
  // ParseAddressList). Empty: nobody.
  std::string Allow = "127.0.0.1, ::1";
  // Runs the health checks on a worker thread; may block on the catalogue (never for
  // THealthFor::Upload, which must answer while the catalogue is down).
  std::function<std::vector<THealthCheck>(THealthFor)> Health;
  // Added to every metric as the label node, and to /healthz, when not empty.
  std::string NodeName;
  // Metrics that other parts of the process gather when /metrics is asked.
  std::vector<std::shared_ptr<prometheus::Collectable>> Collectors;
};

// Why text is not a list of addresses and networks (IPv4 or IPv6, optionally with a
// prefix length, separated by commas or spaces); nothing when it is.
std::optional<std::string> CheckAddressList(std::string_view text);

class TOpsRoutes {
 public:
  // Raises std::invalid_argument when Allow is not a list of addresses.
  explicit TOpsRoutes(TOpsRouteOptions options);
  ~TOpsRoutes();

  // Whether target's path is one of the two routes.
  static bool Claims(std::string_view target);
  // The reply to a request Claims took; peer is the client's address as text (behind a
  // trusted proxy, the client the proxy names). Any
  // thread; blocks while the health checks run.
  TWebResponse Answer(const TWebRequest& request, std::string_view peer);
  // Counts one answered request: its route (from target), status, time from the
  // request's arrival to its reply, and the body bytes sent. Any thread, lock-free but
  // for the latency histogram's own short lock.
  void Observe(std::string_view target, int status, std::chrono::steady_clock::duration latency, std::size_t bodyBytes);

  TOpsRoutes(const TOpsRoutes&) = delete;
  TOpsRoutes& operator=(const TOpsRoutes&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

}  // namespace picserver
