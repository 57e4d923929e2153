#pragma once
// The audit log: one JSON line for every change of the store and every refusal, written
// through the logger's audit channel (TSafeLogger::SetAuditOutput). Any thread may call.

#include <string>
#include <utility>

namespace picserver {

// Who asked. Identity is what rights are granted to: the client's address on the plain
// upload port, "scanner" or "cleaner" for the background tasks; a certificate's subject
// once the TLS ports carry one. Address is the real client address (empty for a task).
struct TAuditWho {
  std::string Identity;
  std::string Address;

  static TAuditWho Client(std::string address) { return {address, address}; }
  static TAuditWho Task(std::string name) { return {std::move(name), {}}; }
};

// One line. Path and Target are storage-relative in the wire form (S01-U07\A-K1\1.jpg);
// empty fields stay out of the line.
struct TAuditEvent {
  TAuditEvent(TAuditWho who, std::string command, std::string path, std::string digest = {}, std::string result = "ok",
              std::string reason = {})
      : Who(std::move(who)),
        Command(std::move(command)),
        Path(std::move(path)),
        Digest(std::move(digest)),
        Result(std::move(result)),
        Reason(std::move(reason)) {}

  TAuditWho Who;
  std::string Command;  // "upload", "replace", "copy", "delete", "file", "expire", "purge", "restore", "connect"
  std::string Path;
  std::string Digest;
  std::string Result;  // "ok"; "refused" or "failed" with Reason
  std::string Reason;
  std::string Target;  // a copy's target
  std::string Trash;   // where the old file went, below the storage directory's trash/
};

// The event's line: {"time": UTC to the millisecond, "identity", "address", "command",
// "path", "digest", "result", ...}; strings escaped by nlohmann-json.
std::string AuditText(const TAuditEvent& event);
void Audit(const TAuditEvent& event);

}  // namespace picserver
