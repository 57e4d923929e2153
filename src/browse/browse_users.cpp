/*
 * Reads, checks and rewrites the ini file of login users, and hashes and verifies their passwords
 * with libsodium. ReadUsersFile looks at who may reach the file before it reads it, and
 * TBrowseUsers::Load turns the sections into a map keyed by lower-case name, throwing at the first
 * thing it does not accept. SetUserHash and RemoveUser run Load first, then edit a second reading
 * of the document and pass it to Write. The hash functions touch no file: the caller carries the
 * string from HashPassword to SetUserHash.
 */
#include "browse/browse_users.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/ini_file.h"
#include "common/paths.h"
#include "common/text.h"
#include "platform/private_file.h"

namespace picserver {

namespace {

constexpr std::string_view kUserSection = "user ";
constexpr std::string_view kHashKey = "Hash";
// What crypto_pwhash_str makes in libsodium 1.0.15 and later; a weaker algorithm's
// string in the file is refused rather than taken.
constexpr std::string_view kArgon2idPrefix = "$argon2id$";

[[noreturn]] void Refuse(const std::filesystem::path& file, const std::string& why) {
  throw std::runtime_error(Utf8FromPath(file) + ": " + why);
}

// The file as it stands: refused when others may reach it, empty when missing.
TIniFile ReadUsersFile(const std::filesystem::path& file) {
  std::error_code ec;
  // An error from exists() is not taken for a missing file; it falls through to the access check,
  // where ec decides again.
  if (!std::filesystem::exists(file, ec) && !ec) return TIniFile();
  const bool foreign = OpenToOthers(file, ec);
  if (ec) Refuse(file, "cannot be examined (" + ec.message() + ")");
  if (foreign) Refuse(file, "must not be open to others (chmod 600)");
  TIniFile ini(file);
  if (!ini.Load()) Refuse(file, "cannot be read");
  return ini;
}

std::string SectionOf(const std::string& name) { return std::string(kUserSection) + name; }

void CheckName(const std::string& name) {
  if (!IsUserName(name))
    throw std::runtime_error("\"" + name +
                             "\" is not a user name: letters, digits, \".\", \"-\", \"_\" and \"@\", 1 to " +
                             std::to_string(kMostUserNameBytes) + " of them");
}

// The edited document, written whole; the sections of other users keep their order.
void Write(const std::filesystem::path& file, const TIniFile& edited) {
  // The edited document may have no path, as the one RemoveUser builds has none, so its text goes
  // into a document bound to file.
  TIniFile out(file);
  out.Parse(edited.Text());
  if (!out.Save(true)) Refuse(file, "cannot be written");
}

}  // namespace

void EnsureSodium() {
  static std::once_flag once;
  static bool ready = false;
  // sodium_init gives 0 the first time and 1 when the library was ready already, so only a
  // negative result is a failure. call_once does not run again after one: later calls throw
  // without another try.
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  if (!ready) throw std::runtime_error("libsodium cannot be initialised");
}

// Only ASCII passes, compared by range so that the locale has no say. Without "]", ";" and line
// breaks, a name cannot end or split the section header that SectionOf puts it in.
bool IsUserName(std::string_view name) {
  if (name.empty() || name.size() > kMostUserNameBytes) return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && c != '.' && c != '-' && c != '_' && c != '@') return false;
  }
  return true;
}

std::string HashPassword(std::string_view password) {
  EnsureSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("the password cannot be hashed (out of memory)");
  return out;
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  EnsureSodium();
  if (hash.size() >= crypto_pwhash_STRBYTES || !hash.starts_with(kArgon2idPrefix)) return false;
  if (password.size() > kMostPasswordBytes) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::shared_ptr<const TBrowseUsers> TBrowseUsers::Load(const std::filesystem::path& file) {
  auto users = std::make_shared<TBrowseUsers>();
  const TIniFile ini = ReadUsersFile(file);
  for (const std::string& section : ini.Sections()) {
    const auto refuse = [&](const std::string& why) { Refuse(file, "[" + section + "]: " + why); };
    // "user alice" has 10 characters, the first 5 match the prefix in either letter case, and the
    // rest gives "alice". "user" has only 4 and leaves the name empty, which is refused next.
    const std::string name = section.size() > kUserSection.size() && SameTextAscii(section.substr(0, 5), kUserSection)
                                 ? Trim(section.substr(kUserSection.size()))
                                 : std::string();
    if (name.empty()) refuse("a section is [user NAME]");
    if (!IsUserName(name)) refuse("\"" + name + "\" is not a user name");
    for (const std::string& key : ini.Keys(section))
      if (!SameTextAscii(key, kHashKey)) refuse("unknown key \"" + key + "\" (only Hash=)");
    const std::string hash = ini.ReadString(section, kHashKey, "");
    // A hash string is ASCII and shorter than libsodium's buffer for one.
    if (!hash.starts_with(kArgon2idPrefix) || hash.size() >= crypto_pwhash_STRBYTES)
      refuse("Hash= must be an Argon2id string (picserverd --add-user makes one)");
    users->FUsers[LowerAscii(name)] = {name, hash};
  }
  return users;
}

// The pointer leads into FUsers, so it lasts only as long as this object; a caller holds on to the
// shared_ptr from Load while using it.
const std::string* TBrowseUsers::HashOf(std::string_view name) const {
  auto it = FUsers.find(LowerAscii(std::string(name)));
  return it == FUsers.end() ? nullptr : &it->second.Hash;
}

std::string TBrowseUsers::NameOf(std::string_view name) const {
  auto it = FUsers.find(LowerAscii(std::string(name)));
  return it == FUsers.end() ? std::string() : it->second.Name;
}

// In the order of the lower-case keys: "alice" comes before "Bob", though "B" sorts before "a" in
// ASCII.
std::vector<std::string> TBrowseUsers::Names() const {
  std::vector<std::string> names;
  for (const auto& [key, user] : FUsers) names.push_back(user.Name);
  return names;
}

bool SetUserHash(const std::filesystem::path& file, const std::string& name, const std::string& hash) {
  CheckName(name);
  // Checked whole first, so that an edit never writes back a file that would be refused.
  const auto current = TBrowseUsers::Load(file);
  TIniFile ini = ReadUsersFile(file);
  const std::string existing = current->NameOf(name);
  const bool added = existing.empty();
  // An existing user keeps the spelling in the file: setting "CAROL" where the file has "carol"
  // writes to [user carol].
  ini.WriteString(SectionOf(added ? name : existing), kHashKey, hash);
  Write(file, ini);
  return added;
}

bool RemoveUser(const std::filesystem::path& file, const std::string& name) {
  CheckName(name);
  const auto current = TBrowseUsers::Load(file);
  const std::string existing = current->NameOf(name);
  if (existing.empty()) return false;
  const TIniFile ini = ReadUsersFile(file);
  TIniFile kept;
  for (const std::string& section : ini.Sections()) {
    if (SameTextAscii(section, SectionOf(existing))) continue;
    // The other sections are copied key by key into an empty document. None is lost for want of
    // keys, as Load refuses a section without a Hash.
    for (const std::string& key : ini.Keys(section)) kept.WriteString(section, key, ini.ReadString(section, key, ""));
  }
  Write(file, kept);
  return true;
}

}  // namespace picserver
