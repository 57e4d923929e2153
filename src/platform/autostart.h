#pragma once
// Start-at-logon for the current user. On Linux an XDG autostart entry
// "<name>.desktop" in $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) whose Exec
// is the program's absolute path, without arguments.

#include <filesystem>
#include <string>
#include <string_view>

namespace picserver {

// The directory that holds the entries; empty when neither XDG_CONFIG_HOME nor HOME is set.
std::filesystem::path AutostartDirectory();

// Writes (or rewrites) the entry; raises std::runtime_error naming the file on failure.
void WriteAutostartEntry(std::string_view name, const std::filesystem::path& program);
// Removes the entry; a missing entry is no error. Raises std::runtime_error on failure.
void RemoveAutostartEntry(std::string_view name);
// Whether the entry exists; false on any error.
bool AutostartEntryExists(std::string_view name) noexcept;

}  // namespace picserver
