/*
 * Answers the health and metrics requests and keeps the request counts that the metrics report.
 * The constructor checks the allowed networks, then registers the metric families and makes a
 * latency histogram and a byte counter for each route label. Observe turns a target into an index
 * of that label table and updates the metrics found there, while Answer decides from the peer, the
 * path and the method which reply to build. Both work on the one Impl, whose registry owns the
 * metrics that the raw pointers in its arrays refer to.
 */
#include "browse/ops_routes.h"

#include "common/address_list.h"
#include "common/audit.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <nlohmann/json.hpp>

namespace picserver {

namespace {

// Route labels stay a short fixed list, so that no request can add a time series.
constexpr std::array<std::string_view, 9> kRouteLabels{"hash",  "fullname", "key",     "keyid", "all",
                                                       "index", "healthz",  "metrics", "other"};
// Relies on "other" staying the last label; with nine labels this is 8.
constexpr std::size_t kOtherRoute = kRouteLabels.size() - 1;
// Statuses 100 to 599 have a slot each, so 404 is kept at 304.
constexpr int kLowestStatus = 100, kStatusCount = 500;

// "/GetImage/hash/AB?x" loses its query, then its prefix, and the segment "hash" gives 0. Whatever
// matches no label falls to kOtherRoute.
std::size_t RouteIndex(std::string_view target) {
  const std::string_view path = PathOf(target);
  auto index = [](std::string_view label) {
    for (std::size_t i = 0; i < kRouteLabels.size(); ++i)
      if (kRouteLabels[i] == label) return i;
    return kOtherRoute;
  };
  if (path == "/") return index("index");
  if (path == "/healthz") return index("healthz");
  if (path == "/metrics") return index("metrics");
  constexpr std::string_view kPrefix = "/GetImage/";
  if (!path.starts_with(kPrefix)) return kOtherRoute;
  std::string_view rest = path.substr(kPrefix.size());
  // Without a further slash find gives npos, and substr then takes the whole rest: "/GetImage/all"
  // yields "all".
  const std::size_t i = index(rest.substr(0, rest.find('/')));
  // The /GetImage/ names must stand before "index" in kRouteLabels. "/GetImage/healthz" finds 6,
  // which is not below 5, and so counts as other instead of as a health check.
  return i < index("index") ? i : kOtherRoute;
}

TWebResponse Plain(int status, std::string body, const char* type = "text/plain; charset=utf-8") {
  TWebResponse response;
  response.Status = status;
  response.ContentType = type;
  response.Body = std::move(body);
  response.Headers.emplace_back("Cache-Control", "no-store");
  return response;
}

}  // namespace

std::optional<std::string> CheckAddressList(std::string_view text) { return TAddressList::Check(text); }

struct TOpsRoutes::Impl {
  TOpsRouteOptions Options;
  TAddressList Allowed;
  std::shared_ptr<prometheus::Registry> Registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>* Requests = nullptr;
  std::array<prometheus::Histogram*, kRouteLabels.size()> Latency{};
  std::array<prometheus::Counter*, kRouteLabels.size()> Bytes{};
  // Looked up once per route and status; Family::Add locks and hashes the labels.
  std::array<std::array<std::atomic<prometheus::Counter*>, kStatusCount>, kRouteLabels.size()> Counted{};

  // The registry's metrics get their node label here, when they are made, so Options must be set
  // before the first call.
  prometheus::Labels Labels(prometheus::Labels labels) const {
    if (!Options.NodeName.empty()) labels.emplace("node", Options.NodeName);
    return labels;
  }

  prometheus::Counter& RequestCounter(std::size_t route, int status) {
    // Also keeps the slot index inside the array: 999 becomes 500, slot 400.
    if (status < kLowestStatus || status >= kLowestStatus + kStatusCount) status = 500;
    auto& slot = Counted[route][static_cast<std::size_t>(status - kLowestStatus)];
    // Two threads may both find the slot empty. Add returns the existing counter for labels it
    // already has, so both store the same pointer; acquire and release make the finished counter
    // visible to a thread that reads it from the slot.
    prometheus::Counter* counter = slot.load(std::memory_order_acquire);
    if (!counter) {
      counter =
          &Requests->Add(Labels({{"route", std::string(kRouteLabels[route])}, {"status", std::to_string(status)}}));
      slot.store(counter, std::memory_order_release);
    }
    return *counter;
  }

  bool Allows(std::string_view peer) const { return Allowed.Contains(peer); }

  // An outsider (a client outside Allow) learns only whether the node is fine: the
  // checks' details name the home, the catalogue and the storage path.
  TWebResponse Health(std::string_view target, bool aInsider) const {
    THealthFor purpose = THealthFor::Everything;
    // An absent "for" means the whole check, while an empty one is present and gets the 400.
    if (const auto wanted = QueryValue(target, "for")) {
      if (*wanted != "upload") return Plain(400, "unknown for: the one known value is upload\n");
      purpose = THealthFor::Upload;
    }
    // With no Health function there are no checks, and the node reports ok.
    std::vector<THealthCheck> checks = Options.Health ? Options.Health(purpose) : std::vector<THealthCheck>{};
    nlohmann::ordered_json body;
    bool ok = true;
    // Made an object at once, so that no checks give {} and not null.
    nlohmann::ordered_json list = nlohmann::ordered_json::object();
    for (const auto& check : checks) {
      ok = ok && check.Ok;
      list[check.Name] = {{"ok", check.Ok}, {"detail", check.Detail}};
    }
    body["status"] = ok ? "ok" : "failing";
    if (aInsider) {
      if (!Options.NodeName.empty()) body["node"] = Options.NodeName;
      body["checks"] = std::move(list);
    }
    // Detail may hold bytes that are not UTF-8; replace substitutes them, where the default
    // handler would throw and lose the reply.
    return Plain(ok ? 200 : 503, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n",
                 "application/json");
  }

  TWebResponse Metrics() const {
    std::vector<prometheus::MetricFamily> families = Registry->Collect();
    for (const auto& collector : Options.Collectors) {
      auto more = collector->Collect();
      for (auto& family : more) {
        // Families from the registry already carry node through Labels; those of the collectors
        // get it here.
        if (!Options.NodeName.empty())
          for (auto& metric : family.metric) metric.label.push_back({"node", Options.NodeName});
        families.push_back(std::move(family));
      }
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return Plain(200, out.str(), "text/plain; version=0.0.4; charset=utf-8");
  }
};

TOpsRoutes::TOpsRoutes(TOpsRouteOptions options) : FImpl(std::make_unique<Impl>()) {
  Impl& d = *FImpl;
  d.Options = std::move(options);
  // Checked before Parse, so a bad list stops construction with the reason in the message.
  if (auto error = TAddressList::Check(d.Options.Allow)) throw std::invalid_argument("MetricsAllow: " + *error);
  d.Allowed = TAddressList::Parse(d.Options.Allow);
  d.Requests = &prometheus::BuildCounter()
                    .Name("picserver_http_requests_total")
                    .Help("HTTP requests answered on the browsing port, by route and status")
                    .Register(*d.Registry);
  auto& latency = prometheus::BuildHistogram()
                      .Name("picserver_http_request_duration_seconds")
                      .Help("Time from a request's arrival to its reply, by route")
                      .Register(*d.Registry);
  auto& bytes = prometheus::BuildCounter()
                    .Name("picserver_http_response_bytes_total")
                    .Help("Body bytes sent on the browsing port, by route")
                    .Register(*d.Registry);
  // Upper bounds in seconds: a request of 3 ms first fits the 0.005 bucket, and one over 10 s
  // falls in the implicit last one.
  const prometheus::Histogram::BucketBoundaries buckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                        0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  // Filling both arrays for all labels lets Observe use the pointers without a null check.
  for (std::size_t i = 0; i < kRouteLabels.size(); ++i) {
    d.Latency[i] = &latency.Add(d.Labels({{"route", std::string(kRouteLabels[i])}}), buckets);
    d.Bytes[i] = &bytes.Add(d.Labels({{"route", std::string(kRouteLabels[i])}}));
  }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
TOpsRoutes::~TOpsRoutes() = default;

bool TOpsRoutes::Claims(std::string_view target) {
  const std::string_view path = PathOf(target);
  return path == "/healthz" || path == "/metrics";
}

// Any path but /healthz is taken for /metrics, so the caller must ask Claims first. The peer is
// judged before the method: an outsider's POST to /metrics gets 403, not 405.
TWebResponse TOpsRoutes::Answer(const TWebRequest& request, std::string_view peer) {
  const bool insider = FImpl->Allows(peer);
  const bool health = PathOf(request.Target) == "/healthz";
  if (!insider && !health) {
    const std::string address(peer);
    // Names the client by its certificate when it has one, otherwise by its address.
    Audit({{request.CertName.empty() ? address : request.CertName, address},
           "metrics",
           {},
           {},
           "refused",
           "MetricsAllow"});
    return Plain(403, "forbidden\n");
  }
  if (request.Method != "GET" && request.Method != "HEAD") return MethodNotAllowedReply("GET, HEAD");
  return health ? FImpl->Health(request.Target, insider) : FImpl->Metrics();
}

void TOpsRoutes::Observe(std::string_view target, int status, std::chrono::steady_clock::duration latency,
                         std::size_t bodyBytes) {
  const std::size_t route = RouteIndex(target);
  FImpl->RequestCounter(route, status).Increment();
  // The histogram counts in seconds, so 3 ms is observed as 0.003.
  FImpl->Latency[route]->Observe(std::chrono::duration<double>(latency).count());
  if (bodyBytes) FImpl->Bytes[route]->Increment(static_cast<double>(bodyBytes));
}

}  // namespace picserver
