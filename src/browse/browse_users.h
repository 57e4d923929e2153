#pragma once
// The users of the browsing service's login: HOME/browse-users.ini, one section
// "[user NAME]" per user with "Hash=" the password's Argon2id string as libsodium's
// crypto_pwhash_str makes it. No password is kept in any other form. The file is taken
// only when no one but its owner may read or write it, as the catalogue's password file.
// Names: letters, digits, ".", "-", "_" and "@", 1 to 64 of them, letter case ignored.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace picserver {

inline constexpr const char* kBrowseUsersFile = "browse-users.ini";
inline constexpr std::size_t kMostUserNameBytes = 64;
// Shorter passwords are refused when a user is added; longer ones are refused at any
// time, so that a request cannot ask for a hash of megabytes.
inline constexpr std::size_t kLeastPasswordBytes = 8;
inline constexpr std::size_t kMostPasswordBytes = 1024;

bool IsUserName(std::string_view name);

// The Argon2id string of password at libsodium's interactive limits (64 MiB, 2 passes),
// with a salt of its own. Takes a tenth of a second or so. Raises std::runtime_error when
// libsodium cannot run or the memory cannot be had.
std::string HashPassword(std::string_view password);
// Whether password is the one hash was made of; false for a hash that is not one.
// As slow as HashPassword, and as slow for a wrong password as for the right one.
bool VerifyPassword(const std::string& hash, std::string_view password);

// libsodium made ready; raises std::runtime_error when it cannot be. Any thread, any
// number of times.
void EnsureSodium();

class TBrowseUsers {
 public:
  TBrowseUsers() = default;
  // Reads file. A missing file holds no user. Raises std::runtime_error naming the file
  // (and the section) and why when it is open to others, cannot be read, or holds
  // anything but [user NAME] sections with one Argon2id Hash each.
  static std::shared_ptr<const TBrowseUsers> Load(const std::filesystem::path& file);

  // The stored hash of the user, letter case ignored; nullptr when there is none.
  const std::string* HashOf(std::string_view name) const;
  // The name as the file writes it; empty when there is no such user.
  std::string NameOf(std::string_view name) const;
  std::vector<std::string> Names() const;
  bool Empty() const { return FUsers.empty(); }

 private:
  struct TUser {
    std::string Name;
    std::string Hash;
  };
  std::map<std::string, TUser> FUsers;  // by lower-case name
};

// The operator's edits of the file, each written whole through a temporary that only its
// owner may read, then renamed over the file. Raise std::runtime_error with the reason
// (a bad name, a file that cannot be read or written).
// Adds the user, or gives an existing one the new hash; true when the user was new.
bool SetUserHash(const std::filesystem::path& file, const std::string& name, const std::string& hash);
// false when there was no such user.
bool RemoveUser(const std::filesystem::path& file, const std::string& name);

}  // namespace picserver
