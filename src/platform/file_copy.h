#pragma once
// Copying a stored file over another name, replacing what is there.

#include <filesystem>
#include <system_error>

namespace picserver {

// Copies the content of from to to, replacing a file at to. Returns the system's error,
// none on success. (libstdc++'s copy_file on Windows takes every two files for one, as
// its stat has no file index, and refuses every replacement with "File exists".)
std::error_code CopyFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace picserver
