#include "platform/dir_move.h"

#include <vector>

namespace picserver {

namespace fs = std::filesystem;

namespace {

// One entry to a place where nothing of another kind stands; a file already there is
// replaced. Falls back to copy and remove between file systems.
bool MoveEntry(const fs::path& from, const fs::path& to, std::error_code& oError) {
  fs::rename(from, to, oError);
  if (oError != std::errc::cross_device_link) return !oError;
  oError.clear();
  fs::copy(from, to,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks,
           oError);
  if (oError) return false;
  fs::remove_all(from, oError);
  return !oError;
}

bool IsRealDirectory(fs::file_status status) { return status.type() == fs::file_type::directory; }

bool MergeInto(const fs::path& from, const fs::path& to, std::error_code& oError);

// from is a real directory or any other entry; to may or may not exist.
bool MoveOrMerge(const fs::path& from, fs::file_status fromStatus, const fs::path& to, std::error_code& oError,
                 bool retried = false) {
  const fs::file_status toStatus = fs::symlink_status(to, oError);
  if (oError && oError != std::errc::no_such_file_or_directory) return false;
  oError.clear();
  if (!fs::exists(toStatus)) {
    if (MoveEntry(from, to, oError)) return true;
    // Someone made the place meanwhile: merge into it as below.
    if (retried || (oError != std::errc::directory_not_empty && oError != std::errc::file_exists)) return false;
    oError.clear();
    return MoveOrMerge(from, fromStatus, to, oError, true);
  }
  if (IsRealDirectory(fromStatus)) {
    if (!IsRealDirectory(toStatus)) {
      oError = std::make_error_code(std::errc::not_a_directory);
      return false;
    }
    return MergeInto(from, to, oError);
  }
  if (IsRealDirectory(toStatus)) {
    oError = std::make_error_code(std::errc::is_a_directory);
    return false;
  }
  return MoveEntry(from, to, oError);
}

bool MergeInto(const fs::path& from, const fs::path& to, std::error_code& oError) {
  // Listed first: the walk must not change the directory it is reading.
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(from, oError), end; !oError && it != end; it.increment(oError)) {
    entries.push_back(*it);
  }
  if (oError) return false;
  for (const auto& entry : entries) {
    const fs::file_status status = entry.symlink_status(oError);
    if (oError) return false;
    if (!MoveOrMerge(entry.path(), status, to / entry.path().filename(), oError)) return false;
  }
  fs::remove(from, oError);
  return !oError;
}

}  // namespace

bool MoveDirInto(const fs::path& source, const fs::path& target, std::error_code& oError) {
  oError.clear();
  fs::path from = source.lexically_normal();
  if (!from.has_filename()) from = from.parent_path();
  const fs::file_status status = fs::symlink_status(from, oError);
  if (oError) return false;
  if (!IsRealDirectory(status)) {
    oError = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  fs::create_directories(target, oError);
  if (oError) return false;
  const fs::path to = target / from.filename();
  if (fs::equivalent(from, to, oError)) {
    oError = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  oError.clear();
  return MoveOrMerge(from, status, to, oError);
}

bool MoveDirInto(const fs::path& source, const fs::path& target) {
  std::error_code ignored;
  return MoveDirInto(source, target, ignored);
}

}  // namespace picserver
