#pragma once
// Who may do what on the upload port: HOME/access.ini. Sections "[addr RANGE]" (address
// ranges as TAddressList reads them) and "[cert NAME]" (a client certificate's common
// name, on the TLS port with a client CA) each grant "Rights=" a comma-separated list of
// read, upload, replace, copy, delete. A client has the rights of every section that
// names it. Without the file every client has every right.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/address_list.h"

namespace picserver {

inline constexpr const char* kAccessFile = "access.ini";

enum class TRight : std::uint8_t { Read = 1, Upload = 2, Replace = 4, Copy = 8, Delete = 16 };
// As written in the file and in refusals: "read", "upload", ...
std::string_view RightName(TRight right);

class TAccessRights {
 public:
  // Every right to every client: no rights file.
  TAccessRights() = default;
  // Reads file: a missing file gives every right to every client. Throws
  // std::runtime_error naming the section and why when the file cannot be used.
  static std::shared_ptr<const TAccessRights> Load(const std::filesystem::path& file);

  // certName: the client certificate's common name, or empty; address: the client's.
  bool Allows(TRight right, std::string_view certName, std::string_view address) const;
  bool Everyone() const { return FEveryone; }

 private:
  struct TRule {
    bool Cert = false;
    std::string Name;    // Cert
    TAddressList Range;  // otherwise
    std::uint8_t Rights = 0;
  };
  bool FEveryone = true;
  std::vector<TRule> FRules;
};

// The rights in force, replaced whole on a reload; any thread.
class TAccessHolder {
 public:
  TAccessHolder() : FRights(std::make_shared<const TAccessRights>()) {}
  std::shared_ptr<const TAccessRights> Get() const { return FRights.load(); }
  void Set(std::shared_ptr<const TAccessRights> rights) { FRights.store(std::move(rights)); }

 private:
  std::atomic<std::shared_ptr<const TAccessRights>> FRights;
};

}  // namespace picserver
