/*
 * Builds the JSON line of an audit event, stamped with the time of the call, and queues it at the
 * logger, whose worker writes the file.
 */
#include "common/audit.h"

#include <chrono>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "common/logger.h"

namespace picserver {

std::string AuditText(const TAuditEvent& event) {
  const auto now = std::chrono::system_clock::now();
  // The part within the second, from the same reading of the clock as the seconds, so the two
  // cannot disagree.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // The ordered type keeps the fields in the order they are set below; plain json would sort them
  // by name.
  nlohmann::ordered_json line;
  line["time"] = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)), ms);
  line["identity"] = event.Who.Identity;
  line["address"] = event.Who.Address;
  line["command"] = event.Command;
  line["path"] = event.Path;
  if (!event.Target.empty()) line["target"] = event.Target;
  line["digest"] = event.Digest;
  line["result"] = event.Result;
  if (!event.Reason.empty()) line["reason"] = event.Reason;
  if (!event.Trash.empty()) line["trash"] = event.Trash;
  // Names from outside may hold bytes that are not UTF-8: replaced, never a throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Audit(const TAuditEvent& event) { TSafeLogger::Instance().AuditLine(AuditText(event)); }

}  // namespace picserver
