#pragma once
// Moving a directory into another one, merging where the target already holds a
// directory of the same name. Stands in for the desktop shell's directory move.

#include <filesystem>
#include <system_error>

namespace picserver {

// Moves source (a directory) into target, so that it ends up as target/<name of
// source>. target and its parents are created when missing. Where target/<name>
// already exists as a directory, the contents are merged into it recursively, files of
// the same name being replaced. Works across file systems (copy, then remove).
// Returns true on success. On failure oError says why; what was moved stays moved and
// the rest stays in source, so a later call can finish the job. Never throws.
bool MoveDirInto(const std::filesystem::path& source, const std::filesystem::path& target, std::error_code& oError);
bool MoveDirInto(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace picserver
