/*
 * Carries out one edit or listing of the users file and turns every outcome into an exit code and
 * a message. Checks run from cheap to costly: the home, the name, the file's owner, the file's
 * content, and last the password, so nobody types one for a command that would be refused anyway.
 * The file is changed after all of them have passed.
 */
#include "shell/user_command.h"

#include <optional>
#include <stdexcept>
#include <system_error>

#include "browse/browse_users.h"
#include "common/paths.h"
#include "platform/account_access.h"
#include "platform/terminal.h"

namespace picserver {

namespace fs = std::filesystem;

namespace {

// The password to set, or nothing with the reason on err.
std::optional<std::string> ReadPassword(const std::string& name, std::istream& in, std::ostream& err) {
  std::string password;
  if (StandardInputIsTerminal()) {
    auto first = ReadHiddenLine("Password for " + name + ": ");
    // A failed first read skips the second prompt, and both cases end in the same message below.
    auto again = first ? ReadHiddenLine("Again: ") : std::nullopt;
    if (!first || !again) {
      err << "picserverd: no password read" << std::endl;
      return std::nullopt;
    }
    if (*first != *again) {
      err << "picserverd: the two passwords differ; nothing changed" << std::endl;
      return std::nullopt;
    }
    password = std::move(*first);
  } else {
    // A last line without a newline still counts as read. An empty line passes here too and is
    // left to the length check.
    if (!std::getline(in, password) && password.empty()) {
      err << "picserverd: no password on standard input (one line)" << std::endl;
      return std::nullopt;
    }
    // Input with Windows line ends leaves "secret\r" after getline; the "\r" would otherwise
    // become part of the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  // The limits count bytes, not characters: a letter that takes two bytes in UTF-8 counts twice.
  // This check covers both ways of input.
  if (password.size() < kLeastPasswordBytes || password.size() > kMostPasswordBytes) {
    err << "picserverd: a password has " << kLeastPasswordBytes << " to " << kMostPasswordBytes
        << " bytes; nothing changed" << std::endl;
    return std::nullopt;
  }
  return password;
}

// Why the caller must not write the file: a file it made would be its own, with a mode
// that lets no other account read it, so the service could not.
std::string OwnerMismatch(const fs::path& home, const fs::path& file) {
  const TAccount caller = CurrentAccount();
  std::error_code ec;
  // Before the first user is added there is no file, so the home's owner stands in for the account
  // that will need to read it.
  const fs::path owned = fs::exists(file, ec) ? file : home;
  const auto owner = OwnerOf(owned);
  if (!owner) return "cannot read the owner of " + Utf8FromPath(owned);
  // An empty text means the caller may go on. The ids must be equal, so root is refused as well
  // when another account owns the file.
  if (owner->Uid == caller.Uid) return {};
  return Utf8FromPath(owned) + " belongs to " + owner->Name + ": run this as " + owner->Name + " (runuser -u " +
         owner->Name + " -- picserverd --home " + Utf8FromPath(home) + " ...), so that the server can read the file";
}

}  // namespace

int RunUserCommand(const fs::path& home, const TUserCommand& command, std::istream& in, std::ostream& out,
                   std::ostream& err) {
  const fs::path file = home / kBrowseUsersFile;
  try {
    std::error_code ec;
    if (!fs::is_directory(home, ec)) {
      err << "picserverd: the home " << Utf8FromPath(home) << " is not a directory" << std::endl;
      return 1;
    }
    // Listing writes nothing, so it comes before the owner check and works for another account
    // that can read the file.
    if (command.Kind == TUserCommand::TKind::List) {
      for (const std::string& name : TBrowseUsers::Load(file)->Names()) out << name << "\n";
      out.flush();
      return 0;
    }
    if (!IsUserName(command.Name)) {
      err << "picserverd: \"" << command.Name << "\" is not a user name: letters, digits, \".\", \"-\", \"_\" and "
          << "\"@\", 1 to " << kMostUserNameBytes << " of them" << std::endl;
      return 1;
    }
    if (const std::string mismatch = OwnerMismatch(home, file); !mismatch.empty()) {
      err << "picserverd: " << mismatch << std::endl;
      return 1;
    }
    // The file is checked before a password is asked for.
    const std::string existing = TBrowseUsers::Load(file)->NameOf(command.Name);
    std::string said;
    if (command.Kind == TUserCommand::TKind::Remove) {
      // False means the name was not in the file, which is reported as a refusal and not as
      // success.
      if (!RemoveUser(file, command.Name)) {
        err << "picserverd: " << Utf8FromPath(file) << " has no user " << command.Name << std::endl;
        return 1;
      }
      said = "removed the user " + command.Name;
    } else {
      const auto password = ReadPassword(command.Name, in, err);
      if (!password) return 1;
      // True means the name was new. Otherwise the message uses the name looked up before the
      // edit, as the file holds it.
      said = SetUserHash(file, command.Name, HashPassword(*password)) ? "added the user " + command.Name
                                                                      : "changed the password of " + existing;
    }
    out << said << " in " << Utf8FromPath(file) << "; a running server reads it on SIGHUP (systemctl reload picserverd)"
        << std::endl;
    return 0;
  } catch (const std::exception& e) {
    // Errors thrown while loading, hashing or saving end here, so the caller gets exit code 1
    // instead of an exception.
    err << "picserverd: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace picserver
