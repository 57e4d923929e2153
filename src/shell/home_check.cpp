/*
 * Runs a series of checks on a home and prints a line for each finding: settings, catalogue,
 * storage, account and, when a login is configured, its users. A finding that fails clears one
 * shared result and the check goes on, so a single run can show several problems. The account is
 * settled before the write checks and the users file, since both are judged by that account's
 * rights and not by the caller's.
 */
#include "shell/home_check.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "browse/browse_users.h"
#include "catalogue/db_pool.h"
#include "common/paths.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "platform/account_access.h"
#include "shell/host.h"
#include "shell/server_config.h"

namespace picserver {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServiceAccount = "picserver";

std::string Names(const std::vector<std::string>& list) {
  std::string text;
  for (const auto& name : list) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The account whose rights count: a check run as root is run for the service.
std::optional<TAccount> ServiceAccount(const THomeCheckOptions& options, std::string& oError) {
  // A name that is not found fills oError; the other ways out leave it empty, and RunHomeCheck
  // then prints a general message instead.
  if (!options.Account.empty()) {
    auto account = FindAccount(options.Account);
    if (!account) oError = "no account named " + options.Account;
    return account;
  }
  // Root's own rights would say little about the service's, as root passes ordinary permission
  // checks.
  if (!RunsAsSuperUser()) return CurrentAccount();
  if (auto account = FindAccount(kServiceAccount)) return account;
  return OwnerOf(options.Home);
}

// An explicit option wins over the settings file. There, blank text means ServerPhoto in the home,
// a relative "photos" becomes home/photos, and an absolute path is taken as it is.
fs::path StorageOf(const THomeCheckOptions& options) {
  if (!options.Storage.empty()) return options.Storage;
  const TSettingsFile server = TSettingsFile::InHome(ServerIniSpec(), options.Home);
  const std::string text = Trim(server.String("BasePathEdit", "Text", ""));
  if (text.empty()) return options.Home / "ServerPhoto";
  const fs::path path = PathFromUtf8(text);
  return path.is_relative() ? options.Home / path : path;
}

}  // namespace

// Only a missing home and an undetermined account return early, because the steps after them have
// nothing to work on.
bool RunHomeCheck(const THomeCheckOptions& options, std::ostream& out) {
  auto line = [&out](const std::string& what, bool ok, const std::string& detail) {
    out << what << ": " << (ok ? "ok" : "FAILED") << (detail.empty() ? "" : " (" + detail + ")") << std::endl;
  };
  // With an error_code, a failed file query reads as false instead of throwing and ending the
  // check.
  std::error_code ec;
  if (!fs::is_directory(options.Home, ec)) {
    line("home", false, "home does not exist: " + Utf8FromPath(options.Home));
    return false;
  }
  line("home", true, Utf8FromPath(options.Home));

  const THomeSettings settings = CheckHomeSettings(options.Home);
  // Absent settings files are no failure, since defaults stand in for them; a warning is.
  bool good = settings.Warnings.empty();
  for (const auto& warning : settings.Warnings) line("settings", false, warning);
  std::string files = settings.Present.empty() ? std::string() : "read " + Names(settings.Present);
  if (!settings.Absent.empty())
    files += (files.empty() ? "" : "; ") + std::string("not present, defaults in force: ") + Names(settings.Absent);
  line("settings", good, files);

  const TCatalogueStatus catalogue = ProbeCatalogueReadOnly(options.Home);
  good = good && catalogue.Ready;
  const THostCatalogueStatus described{catalogue.Ready, catalogue.Backend, catalogue.Server, catalogue.Database,
                                       catalogue.Error};
  line("catalogue", catalogue.Ready,
       DescribeCatalogue(described) + (catalogue.Ready ? std::string() : ": " + catalogue.Error));

  fs::path storage = StorageOf(options).lexically_normal();
  // Normalising "/data/photos/" keeps the trailing slash, which leaves no filename; the parent
  // path is then "/data/photos". A bare "/" is its own parent and stays.
  if (!storage.has_filename() && storage.has_parent_path()) storage = storage.parent_path();
  const std::string storageText = WithTrailingSeparator(Utf8FromPath(storage));
  const bool storageThere = fs::is_directory(storage, ec);
  if (!storageThere && fs::exists(storage, ec)) {
    good = false;
    line("storage", false, storageText + ": not a directory");
  }

  std::string accountError;
  const std::optional<TAccount> account = ServiceAccount(options, accountError);
  if (!account) {
    line("account", false,
         accountError.empty() ? std::string("cannot tell which account runs the service") : accountError);
    return false;
  }
  // What the server writes: the home (log/, lock, catalogue file, thumbnails) and the
  // storage; a storage that is not there yet must be creatable in its parent.
  std::vector<fs::path> written;
  // Keeps each path once, so that a path reached both through the home and through the storage is
  // not reported twice.
  auto add = [&written](const fs::path& path) {
    if (std::find(written.begin(), written.end(), path) == written.end()) written.push_back(path);
  };
  add(options.Home);
  for (const char* name : {"log", "thumbnails", "picserverd.lock", "ServerPhoto"}) add(options.Home / name);
  // SQLite in WAL mode writes two more files beside the database, with these suffixes, so write
  // access to the main file alone is not enough.
  if (catalogue.Backend == "sqlite") {
    const fs::path file = PathFromUtf8(catalogue.Server);
    for (const char* suffix : {"", "-wal", "-shm"}) add(fs::path(file.string() + suffix));
  }
  // Climbs to the nearest ancestor that exists: for /srv/a/b with only /srv present, /srv is
  // tested, as the missing directories would be made there. The comparison with the parent stops
  // the loop at the root.
  fs::path storageTarget = storage;
  while (!fs::exists(storageTarget, ec) && storageTarget.has_parent_path() &&
         storageTarget != storageTarget.parent_path())
    storageTarget = storageTarget.parent_path();
  add(storageTarget);
  if (storageThere) add(storage / "uploaded");
  const std::vector<std::string> denied = WriteAccessErrors(*account, written);
  // Skipped when the path exists but is no directory, which already has its FAILED line above.
  if (storageThere || !fs::exists(storage, ec)) {
    bool storageDenied = false;
    for (const auto& d : denied) storageDenied = storageDenied || d.starts_with(Utf8FromPath(storageTarget));
    good = good && !storageDenied;
    line("storage", !storageDenied,
         storageText + (storageThere ? "" : " (not there yet; the first start makes it)") +
             (storageDenied ? ": " + account->Name + " cannot write it" : ", writable by " + account->Name));
  }
  // The login's users: the file is read as the service will read it, and only its owner
  // may read it.
  if (const TServerConfig config = LoadServerConfig(options.Home / kServerConfigFile).Config;
      config.BrowseLogin || config.LegacyLogin) {
    const fs::path file = options.Home / kBrowseUsersFile;
    std::string detail;
    bool usable = false;
    try {
      const auto users = TBrowseUsers::Load(file);
      // No owner is looked up for a missing file, so the ownership test below applies only to one
      // that exists.
      const auto owner = fs::exists(file, ec) ? OwnerOf(file) : std::optional<TAccount>();
      if (users->Empty())
        detail = std::string(kBrowseUsersFile) + " holds no user: no one can log in (picserverd --add-user NAME)";
      else if (owner && owner->Uid != account->Uid)
        detail =
            std::string(kBrowseUsersFile) + " belongs to " + owner->Name + ", so " + account->Name + " cannot read it";
      else
        usable = true;
      if (usable) detail = std::to_string(users->Names().size()) + " users in " + kBrowseUsersFile;
    } catch (const std::runtime_error& e) {
      // A users file that cannot be loaded becomes a finding with the loader's own message, and
      // the account line is still printed.
      detail = e.what();
    }
    good = good && usable;
    line("browse login", usable, detail);
  }
  // A denied path anywhere fails the whole check, even when the storage line said ok.
  good = good && denied.empty();
  line("account", denied.empty(),
       denied.empty() ? account->Name + " may write the home and the storage"
                      : account->Name + " cannot write: " + Names(denied));
  return good;
}

}  // namespace picserver
