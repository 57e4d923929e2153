#pragma once
// picserverd --add-user NAME, --remove-user NAME, --list-users: the operator's edits of
// the browsing login's users file, HOME/browse-users.ini (browse/browse_users.h). A
// password is read from the terminal without echo, twice, or as the first line of
// standard input when that is no terminal; it never comes from the command line.

#include <filesystem>
#include <istream>
#include <ostream>
#include <string>

namespace picserver {

struct TUserCommand {
  enum class TKind { Add, Remove, List };
  TKind Kind = TKind::List;
  std::string Name;  // Add and Remove
};

// Runs the command on the home's users file: 0 when done, 1 when refused, with the
// reason on err. in is read only when it is not a terminal.
int RunUserCommand(const std::filesystem::path& home, const TUserCommand& command, std::istream& in, std::ostream& out,
                   std::ostream& err);

}  // namespace picserver
