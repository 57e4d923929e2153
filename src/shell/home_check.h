#pragma once
// picserverd --check: reads a home and says, one line per finding, whether a server
// started on it would work, without creating or changing anything in it (no catalogue
// file, no tables, no settings file, no storage directory, no lock).

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace picserver {

struct THomeCheckOptions {
  std::filesystem::path Home;
  std::filesystem::path Storage;  // empty: as Server.ini gives it
  // The account that will run the service; empty: the caller's, or for root the
  // "picserver" account when it exists, else the home's owner.
  std::string Account;
};

// Prints the lines to out; true when every finding is good.
bool RunHomeCheck(const THomeCheckOptions& options, std::ostream& out);

}  // namespace picserver
