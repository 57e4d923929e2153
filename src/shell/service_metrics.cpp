/*
 * Supplies what the health and metrics routes report. MakeOpsRoutes ties the parts together: it
 * hands the routes a callback that runs the health checks and a collector that turns the server's
 * counters into Prometheus families. Both read live state when they are called and keep no results
 * between calls. They hold the upload server by reference, so it must outlive the routes. Sources
 * that may be absent, such as the browsing counters, the login or the catalogue pool, are tested
 * at each call: their metrics are then left out, while the catalogue's health check fails.
 */
#include "shell/service_metrics.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string_view>

#include <fmt/chrono.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "browse/browse_login.h"
#include "browse/http_server.h"
#include "browse/ops_routes.h"
#include "catalogue/catalogue.h"
#include "catalogue/db_pool.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_dir.h"
#include "maintenance/maintenance.h"
#include "shell/host.h"
#include "upload/upload_server.h"

#ifndef PICSERVER_VERSION
// Used when the build defines no version, so that the version label of picserver_build_info still
// has a value.
#define PICSERVER_VERSION "0"
#endif

namespace picserver {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Returns a family without samples. The type has to be set here, before AddValue is called,
// because AddValue chooses where to store the number by it.
MetricFamily Family(const char* name, const char* help, MetricType type) {
  MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  return family;
}

// Appends one sample; calling it again on the same family with other labels gives several series
// under one name.
void AddValue(MetricFamily& family, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  // A sample has separate slots for counters and gauges, and the family's type decides which one
  // is exported. A value put in the other slot would be published as 0. Types other than Counter
  // go to the gauge slot.
  if (family.type == MetricType::Counter)
    metric.counter.value = value;
  else
    metric.gauge.value = value;
  family.metric.push_back(std::move(metric));
}

// The statistics block as the monitor panel shows it, one metric per field.
struct TMonitorField {
  // The names and help texts are string literals, so the bare pointers in the table stay valid for
  // the life of the program.
  const char* Name;
  const char* Help;
  MetricType Type;
  // A plain function pointer is enough, as the lambdas in the table capture nothing and convert to
  // it.
  double (*Read)(const TIocpDataMonitor&);
};

// Builds one table row. The type is given as the bare word Counter or Gauge, and field is a member
// name pasted into the lambda, so a misspelt member fails to compile. The value is loaded when the
// row's Read is called, not when the table is built. The conversion to double is exact up to 2 to
// the power 53.
#define PICSERVER_FIELD(name, help, type, field)                                                   \
  TMonitorField {                                                                                  \
    name, help, MetricType::type, [](const TIocpDataMonitor& m) { return double(m.field.load()); } \
  }

// Collect walks this table, so a new counter of the upload port needs just a row here. Names must
// differ from one another and from those added in Collect, since each row becomes a family of its
// own. Counter is for values that only grow; a level or a peak is a Gauge.
const TMonitorField kMonitorFields[] = {
    PICSERVER_FIELD("picserver_upload_received_bytes_total", "Bytes received on the upload port", Counter, FRecvSize),
    PICSERVER_FIELD("picserver_upload_sent_bytes_total", "Bytes sent on the upload port", Counter, FSentSize),
    PICSERVER_FIELD("picserver_upload_receives_posted_total", "Receive operations posted", Counter,
                    FPostWSARecvCounter),
    PICSERVER_FIELD("picserver_upload_receives_completed_total", "Receive operations completed", Counter,
                    FResponseWSARecvCounter),
    PICSERVER_FIELD("picserver_upload_sends_posted_total", "Send operations posted", Counter, FPostWSASendCounter),
    PICSERVER_FIELD("picserver_upload_sends_completed_total", "Send operations completed", Counter,
                    FResponseWSASendCounter),
    PICSERVER_FIELD("picserver_upload_replies_queued_total", "Replies pushed onto send queues", Counter,
                    FPushSendQueueCounter),
    PICSERVER_FIELD("picserver_upload_replies_posted_total", "Replies taken off the queues and posted", Counter,
                    FPostSendObjectCounter),
    PICSERVER_FIELD("picserver_upload_replies_completed_total", "Replies completely sent", Counter,
                    FResponseSendObjectCounter),
    PICSERVER_FIELD("picserver_upload_replies_aborted_total", "Replies dropped with their connection", Counter,
                    FSendRequestAbortCounter),
    PICSERVER_FIELD("picserver_upload_send_requests_created_total", "Send-request objects created", Counter,
                    FSendRequestCreateCounter),
    PICSERVER_FIELD("picserver_upload_send_requests_lent_total", "Send-request objects handed out", Counter,
                    FSendRequestOutCounter),
    PICSERVER_FIELD("picserver_upload_send_requests_returned_total", "Send-request objects returned", Counter,
                    FSendRequestReturnCounter),
    PICSERVER_FIELD("picserver_upload_accept_objects", "Accept-request objects", Gauge, FAcceptExObjectCounter),
    PICSERVER_FIELD("picserver_upload_accepts_posted_total", "Accepts posted", Counter, FPostWSAAcceptExCounter),
    PICSERVER_FIELD("picserver_upload_accepts_completed_total", "Connections accepted", Counter,
                    FResponseWSAAcceptExCounter),
    PICSERVER_FIELD("picserver_upload_sockets_created_total", "Sockets created", Counter, FHandleCreateCounter),
    PICSERVER_FIELD("picserver_upload_sockets_destroyed_total", "Sockets destroyed", Counter, FHandleDestroyCounter),
    PICSERVER_FIELD("picserver_upload_contexts_created_total", "Connection contexts created", Counter,
                    FContextCreateCounter),
    PICSERVER_FIELD("picserver_upload_contexts_lent_total", "Connection contexts handed out", Counter,
                    FContextOutCounter),
    PICSERVER_FIELD("picserver_upload_contexts_returned_total", "Connection contexts returned", Counter,
                    FContextReturnCounter),
    PICSERVER_FIELD("picserver_upload_connections_max", "Most connections online at one time", Gauge, FMaxOnlineCount),
    PICSERVER_FIELD("picserver_upload_refused_peers_total", "Connections closed at accept: peer outside UploadAllow",
                    Counter, FRefusedPeerCounter),
    PICSERVER_FIELD("picserver_upload_too_wide_documents_total", "Requests wider than their decode budget", Counter,
                    FTooWideDocumentCounter),
    PICSERVER_FIELD("picserver_upload_too_large_files_total", "Blocks or files refused for passing MaxFileSize",
                    Counter, FTooLargeFileCounter),
    PICSERVER_FIELD("picserver_upload_no_right_total", "Commands refused for a right the client lacks (access.ini)",
                    Counter, FNoRightCounter),
    PICSERVER_FIELD("picserver_upload_accept_failures_total",
                    "Accepts that failed (out of descriptors and the like) and were retried", Counter,
                    FAcceptFailureCounter),
    PICSERVER_FIELD("picserver_upload_refused_connections_total", "Connections closed at once beyond MaxConnections",
                    Counter, FConnectionRefusedCounter),
    PICSERVER_FIELD("picserver_upload_send_queue_overflows_total",
                    "Connections closed with more than UploadMaxSendQueueMiB of replies waiting", Counter,
                    FSendQueueOverflowCounter),
    PICSERVER_FIELD("picserver_upload_send_timeouts_total",
                    "Connections closed with replies unread for UploadSendTimeout", Counter, FSendTimeoutCounter),
    PICSERVER_FIELD("picserver_upload_frame_timeouts_total",
                    "Connections closed with a frame stalled for UploadFrameTimeout", Counter, FFrameTimeoutCounter),
    PICSERVER_FIELD("picserver_upload_idle_timeouts_total", "Connections closed idle for UploadIdleTimeout", Counter,
                    FIdleTimeoutCounter),
};
#undef PICSERVER_FIELD

// Adapts the server's own counters to the Prometheus interface. The upload server is borrowed and
// must outlive this object; the login is shared. An empty browse function or a null login is
// allowed and leaves out the metrics drawn from it.
class TServiceCollector final : public prometheus::Collectable {
 public:
  TServiceCollector(const TCoderTcpServer& upload, std::function<THttpServerCounters()> browse,
                    std::shared_ptr<const TBrowseLogin> login)
      : FUpload(upload), FBrowse(std::move(browse)), FLogin(std::move(login)) {}

  // Builds the whole list anew from live values. The counters are read one after another while the
  // server works, so two related ones may differ slightly: a receive can complete between reading
  // the posted and the completed count.
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> families;
    // For families with a single unlabelled sample. The value is added through families.back(),
    // after the push, so no reference into the vector is kept across a later push that could move
    // its elements.
    auto add = [&](const char* name, const char* help, MetricType type, double value) {
      families.push_back(Family(name, help, type));
      AddValue(families.back(), value);
    };
    families.push_back(Family("picserver_build_info", "The running version", MetricType::Gauge));
    // The information is in the label; the value is a constant 1, the usual Prometheus form for
    // text such as a version.
    AddValue(families.back(), 1, {{"version", PICSERVER_VERSION}});

    add("picserver_upload_connections", "Connections online on the upload port", MetricType::Gauge,
        FUpload.ClientCount());
    const TIocpDataMonitor& monitor = FUpload.DataMonitor();
    for (const auto& field : kMonitorFields) add(field.Name, field.Help, field.Type, field.Read(monitor));

    // With no browse function these families are missing altogether, which a reader can tell from
    // a count of 0.
    if (FBrowse) {
      // Called once, so the three values below come from the same returned set.
      const THttpServerCounters http = FBrowse();
      add("picserver_http_refused_connections_total", "Connections refused beyond MaxConnections (503)",
          MetricType::Counter, double(http.RefusedConnections));
      add("picserver_http_accept_failures_total",
          "Accepts that failed (out of descriptors and the like) and were retried", MetricType::Counter,
          double(http.AcceptErrors));
      add("picserver_http_write_timeouts_total",
          "Connections closed when a reply made no progress for the write timeout", MetricType::Counter,
          double(http.WriteTimeouts));
    }

    // Without a login object there is nothing to count, and its families are left out too.
    if (FLogin) {
      const TBrowseLoginCounters login = FLogin->Counters();
      add("picserver_http_logins_total", "Browsing logins whose name and password were verified", MetricType::Counter,
          double(login.Logins));
      add("picserver_http_login_failures_total", "Browsing logins refused for a wrong name or password",
          MetricType::Counter, double(login.Failures));
      add("picserver_http_logins_throttled_total",
          "Browsing logins refused unverified: an address after failed logins, or a password over plain HTTP",
          MetricType::Counter, double(login.Throttled));
      add("picserver_http_login_sessions", "Live sessions of the browsing page", MetricType::Gauge,
          double(login.Sessions));
    }

    const TMaintenanceCounters& m = MaintenanceCounters();
    add("picserver_scanner_passes_total", "Passes of the incoming-file scanner", MetricType::Counter,
        double(m.ScanPasses.load()));
    // Kept in milliseconds but published in seconds, the Prometheus base unit. Dividing by 1000.0
    // keeps the fraction: 2500 becomes 2.5.
    add("picserver_scanner_last_pass_timestamp_seconds", "End of the scanner's last pass (0: none yet)",
        MetricType::Gauge, double(m.LastPassEndMs.load()) / 1000.0);
    add("picserver_bills_filed_total", "Bills catalogued and moved into the archive", MetricType::Counter,
        double(m.BillsFiled.load()));
    add("picserver_pictures_filed_total", "Pictures of the bills catalogued", MetricType::Counter,
        double(m.PicturesFiled.load()));
    add("picserver_filing_errors_total", "Bills left for the next pass by a failure", MetricType::Counter,
        double(m.FilingErrors.load()));
    add("picserver_cleaner_runs_total", "Runs of the expired-file cleaner", MetricType::Counter,
        double(m.CleanerRuns.load()));
    add("picserver_cleaner_files_removed_total", "Expired files the cleaner deleted", MetricType::Counter,
        double(m.FilesRemoved.load()));

    add("picserver_audit_lines_lost_total", "Audit lines the audit log could not take (a full disk)",
        MetricType::Counter, double(TSafeLogger::Instance().AuditLost()));
    add("picserver_catalogue_locks_lost_total",
        "Catalogue locks (a bill's, the cleaner's) this node found it no longer held", MetricType::Counter,
        double(CatalogueLocksLost()));

    // The pool is fetched once and held in a local, so the test and the use concern the same one.
    // With no pool the family is left out.
    if (auto pool = DBPool()) {
      const TPoolUsage usage = pool->Usage();
      // One family with two samples told apart by the state label, so the sum over state gives the
      // connections in use and free together.
      families.push_back(
          Family("picserver_catalogue_connections", "Catalogue connections of the pool, by state", MetricType::Gauge));
      AddValue(families.back(), usage.InUse, {{"state", "in_use"}});
      AddValue(families.back(), usage.Free, {{"state", "free"}});
    }
    return families;
  }

 private:
  const TCoderTcpServer& FUpload;
  std::function<THttpServerCounters()> FBrowse;
  std::shared_ptr<const TBrowseLogin> FLogin;
};

// Whole seconds in UTC: the integer division drops the milliseconds, so 1999 is shown as second 1
// after the epoch.
std::string IsoTime(std::int64_t epochMs) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(epochMs / 1000)));
}

// The catalogue's line of /healthz names no place on the server's disk: each absolute path
// in it (an SQLite file, a server's socket) is cut to its last part.
std::string WithoutDirectories(std::string_view text) {
  // The characters that may stand before a path and those that end one. The two sets differ: ":"
  // and "=" can come before a path but do not end it.
  constexpr std::string_view kBefore = " \t\r\n\"'(=:,", kAfter = " \t\r\n\"'),";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A slash starts an absolute path only at the beginning of the text or after a character of
    // kBefore. In "a/b" the slash follows a letter, so the text is copied unchanged.
    if (text[i] != '/' || (i > 0 && kBefore.find(text[i - 1]) == std::string_view::npos)) {
      out += text[i++];
      continue;
    }
    // When no ending character follows, find_first_of gives npos, and min turns that into the end
    // of the text.
    const std::size_t end = std::min(text.find_first_of(kAfter, i), text.size());
    const std::string_view path = text.substr(i, end - i);
    // The path begins with a slash, so find_last_of always finds one. "database=/srv/pic/cat.db,
    // ok" becomes "database=cat.db, ok", and a path ending in a slash leaves nothing.
    out += path.substr(path.find_last_of('/') + 1);
    // Resumes at the ending character, which the next round copies as ordinary text. The slash
    // itself is not in kAfter, so end lies past i and the loop moves on.
    i = end;
  }
  return out;
}

// A file made and removed in the storage directory.
THealthCheck StorageCheck() {
  // One copy of the setting serves both the write test and the message, so the text names the
  // directory that was tested even if the setting changes meanwhile.
  const std::string storage = StorageDirSnapshot();
  const std::string error = StorageWriteError(PathFromUtf8(storage));
  // An empty error string means the write succeeded; otherwise its text follows the directory in
  // the detail.
  return {"storage", error.empty(), storage + (error.empty() ? ": writable" : ": " + error)};
}

// Whether the upload port can take pictures: listening and not read-only, over a
// writable storage tree. The catalogue is not asked: uploads do without it (the
// scanner files what arrived once it is back), so a proxy that checks only this keeps
// the node's uploads running while the catalogue restarts.
std::vector<THealthCheck> UploadHealthChecks(const TCoderTcpServer& upload, bool readOnly) {
  std::vector<THealthCheck> checks;
  // Listening and read-only are folded into one result, and the detail tells them apart. A port
  // that is not listening is reported as such even when ReadOnly is set, since the branch below
  // tests Active first.
  THealthCheck port{"upload", upload.Active() && !readOnly, ""};
  if (!upload.Active()) {
    port.Detail = "the upload port is not listening";
  } else {
    port.Detail = "port " + std::to_string(upload.Port()) + (readOnly ? ": read-only (ReadOnly=1)" : ": listening");
  }
  checks.push_back(std::move(port));
  checks.push_back(StorageCheck());
  return checks;
}

// The checks for purposes other than Upload: catalogue, storage and scanner, in that order. The
// state of the upload port is not among them.
std::vector<THealthCheck> RunHealthChecks() {
  std::vector<THealthCheck> checks;
  // Starts as failed with its reason, so a missing pool needs no branch of its own.
  THealthCheck catalogue{"catalogue", false, "no catalogue pool"};
  if (auto pool = DBPool()) {
    const TCatalogueStatus status = pool->Probe();
    catalogue.Ok = status.Ready;
    catalogue.Detail = "backend " + status.Backend + ", server " + status.Server + ", database " + status.Database;
    // Until the catalogue answers, the reason why (it may be down since the start).
    if (!status.Ready) catalogue.Detail += ": " + status.Error;
    // Comes after the error has been appended, so that paths inside the error text are shortened
    // as well.
    catalogue.Detail = WithoutDirectories(catalogue.Detail);
  }
  checks.push_back(std::move(catalogue));

  checks.push_back(StorageCheck());

  // A pass over a large tree may take long; its age informs, it does not fail the check.
  const std::int64_t last = MaintenanceCounters().LastPassEndMs.load();
  // Zero means that no pass has ended since the counters began, and is put in words; as a time it
  // would read as the epoch.
  checks.push_back({"scanner", true, last ? "last pass ended " + IsoTime(last) : "no pass ended yet"});
  return checks;
}

}  // namespace

// Returns null when Metrics is off, so the caller must test the result before using it. browse and
// login may be empty, which leaves out their metrics. The upload server is kept by reference in
// two places, the health callback and the collector, and has to live as long as the returned
// routes.
std::shared_ptr<TOpsRoutes> MakeOpsRoutes(const TServerConfig& config, const TCoderTcpServer& upload,
                                          std::function<THttpServerCounters()> browse,
                                          std::shared_ptr<const TBrowseLogin> login) {
  if (!config.Metrics) return nullptr;
  TOpsRouteOptions options;
  options.Allow = config.MetricsAllow;
  // ReadOnly is copied into the callback, so config need not outlive this call; upload is captured
  // by reference, so that a check sees whether the port is listening at that moment.
  options.Health = [&upload, readOnly = config.ReadOnly](THealthFor purpose) {
    return purpose == THealthFor::Upload ? UploadHealthChecks(upload, readOnly) : RunHealthChecks();
  };
  options.Collectors.push_back(std::make_shared<TServiceCollector>(upload, std::move(browse), std::move(login)));
  options.NodeName = config.NodeName;
  try {
    return std::make_shared<TOpsRoutes>(std::move(options));
  } catch (const std::invalid_argument& e) {
    // An option the routes reject with invalid_argument is passed on under the host's own error
    // type with the message unchanged. Other exceptions go through as they are.
    throw THostError(e.what());
  }
}

}  // namespace picserver
