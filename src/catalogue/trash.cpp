/*
 * Keeps deleted and replaced files below the trash root and pairs them with catalogue entries
 * through TTrashRows. An entry's id is the kept file's path below that root, so file and entry
 * find each other by name, and the time in both decides when they expire. For a replacement the
 * caller runs KeepReplaced before the new file takes the name, then passes the returned entry to
 * TakeReplacedRows or KeepReplacedRows. File and catalogue cannot change in one transaction, so
 * the steps are ordered to leave a spare file in the trash on failure, which Empty later sweeps
 * up.
 */
#include "catalogue/trash.h"

#include <atomic>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/audit.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/text.h"

namespace picserver {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

std::int64_t EpochMs(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// "20270102T091403517Z": a trash name's suffix; fixed width, so that names compare as
// their times do.
std::string NameStamp(std::int64_t ms) {
  // The division splits off whole seconds and the remainder gives the last three digits:
  // 1798881243517 becomes second 1798881243 and "517", thus "20270102T091403517Z".
  return fmt::format("{:%Y%m%dT%H%M%S}{:03}Z", fmt::gmtime(static_cast<std::time_t>(ms / 1000)), ms % 1000);
}

// "2027-01-02T09:14:03.517Z": an entry's time in LC_TRASH.
std::string IsoStamp(std::int64_t ms) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(static_cast<std::time_t>(ms / 1000)), ms % 1000);
}

// The time of a new entry: never the same twice in this process, so that two deletes of
// one name within a millisecond make two entries.
std::int64_t UniqueNowMs() {
  static std::atomic<std::int64_t> last{0};
  std::int64_t now = EpochMs(system_clock::now());
  std::int64_t seen = last.load();
  for (;;) {
    // With last at 1000 and the clock also at 1000, the result is 1001; a clock set back still
    // yields rising values. A failed exchange reloads seen with the other thread's value, so the
    // next round computes from that.
    const std::int64_t next = std::max(now, seen + 1);
    if (last.compare_exchange_weak(seen, next)) return next;
  }
}

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a file is not a regular file here. A
  // missing path or a failed query gives false too.
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// The stamp of a trash name ("" when it carries none).
std::string StampOf(const std::string& name) {
  const auto pos = name.rfind('~');
  // 19 is the length of a NameStamp: 8 digits of date, "T", 9 of time, "Z". Searching from the end
  // lets the original name contain "~" itself, as in "a~b.jpg~20270102T091403517Z".
  if (pos == std::string::npos || name.size() - pos - 1 != 19) return {};
  return name.substr(pos + 1);
}

}  // namespace

// FRoot is built from FStorage, not from the moved-from argument, and relies on FStorage being
// declared first. Negative days count as 0.
TTrash::TTrash(fs::path aStorage, int aDays)
    : FStorage(std::move(aStorage)), FRoot(FStorage / kDirectory), FDays(std::max(0, aDays)) {}

bool TTrash::Holds(const fs::path& aPath) const {
  // Works on the path text without touching the disk. The whole first component is compared, so
  // "trash2/a.jpg" is not in the trash.
  const fs::path relative = aPath.lexically_relative(FStorage);
  return !relative.empty() && *relative.begin() == kDirectory;
}

bool TTrash::HoldsOutsideName(std::string_view aName) { return FirstOutsidePart(aName) == kDirectory; }

TTrashEntry TTrash::NewEntry(const fs::path& aFile, const char* pvReason) const {
  // One time feeds both the id and Time, so Empty judges an entry and its file's name by the same
  // moment. HasFile is left for the caller to set once the file is really kept.
  const std::int64_t ms = UniqueNowMs();
  TTrashEntry entry;
  fs::path kept = FRoot / aFile.lexically_relative(FStorage);
  kept += "~" + NameStamp(ms);
  entry.Id = RelativeWireName(FRoot, kept);
  entry.OriginalFile = RelativeWireName(FStorage, aFile);
  entry.Reason = pvReason;
  entry.Time = IsoStamp(ms);
  return entry;
}

fs::path TTrash::FileOf(const std::string& aId) const {
  // A malformed id, or one leading out of the trash root, gets the same text as an unknown entry.
  if (IsUnsafeOutsideName(aId)) throw std::runtime_error(fmt::format("({})回收站中没有此项!", PrintableName(aId)));
  const auto file = ConfinedJoin(FRoot, aId);
  if (!file) throw std::runtime_error(fmt::format("({})回收站中没有此项!", PrintableName(aId)));
  return *file;
}

TTrash::TTaken TTrash::Delete(const fs::path& aFile, const std::string& aHash) {
  std::error_code ec;
  if (!Enabled()) {
    if (IsRegularFile(aFile)) fs::remove(aFile, ec);
    return {{}, TQueryHelp::DeleteByHash(aHash)};
  }
  TTrashEntry entry = NewEntry(aFile, "delete");
  if (IsRegularFile(aFile)) {
    const fs::path kept = FRoot / PathFromUtf8(ReplaceAll(entry.Id, "\\", "/"));
    fs::create_directories(kept.parent_path(), ec);
    // An error from create_directories needs no check of its own: without the parent directory
    // this rename fails and the file is removed instead.
    fs::rename(aFile, kept, ec);
    if (ec) {
      logMessage(fmt::format("无法移入回收站,直接删除:{}({})", Utf8FromPath(aFile), ec.message()));
      fs::remove(aFile, ec);
    } else {
      entry.HasFile = true;
    }
  }
  // HasFile must be settled by now, since the entry is handed over here. A digest can still have
  // rows when the file was missing, and then the entry stands for rows alone.
  const bool rows = !TTrashRows::TakeByHash(entry, aHash).empty();
  if (!entry.HasFile && !rows) return {};
  return {entry.Id, rows};
}

std::optional<TTrashEntry> TTrash::KeepReplaced(const fs::path& aFile) {
  const fs::path relative = aFile.lexically_relative(FStorage);
  // The empty test must precede the look at the first component, which an empty path does not
  // have.
  if (!Enabled() || relative.empty() || *relative.begin() != "uploaded" || !IsRegularFile(aFile)) return std::nullopt;
  TTrashEntry entry = NewEntry(aFile, "replace");
  const fs::path kept = FRoot / PathFromUtf8(ReplaceAll(entry.Id, "\\", "/"));
  std::error_code ec;
  fs::create_directories(kept.parent_path(), ec);
  // A second name on the old bytes: the replacement's rename stays one atomic step, so a
  // reader never finds the name missing.
  fs::create_hard_link(aFile, kept, ec);
  // Where the file system refuses a hard link, a copy serves as well, as long as the new file has
  // not yet taken the name.
  if (ec) {
    ec.clear();
    fs::copy_file(aFile, kept, ec);
  }
  if (ec) {
    logMessage(fmt::format("无法移入回收站:{}({})", Utf8FromPath(aFile), ec.message()));
    return std::nullopt;
  }
  entry.HasFile = true;
  return entry;
}

std::vector<PictureRecord> TTrash::TakeReplacedRows(const TTrashEntry& aEntry, const fs::path& aFile,
                                                    const std::string& aNewHash) {
  // For "uploaded/S01-U07/a.jpg" the parts are just "S01-U07" and the file name is "a.jpg". A file
  // directly in "uploaded" has no parts and is looked up with an empty directory.
  const fs::path relative = aFile.lexically_relative(FStorage / "uploaded");
  std::vector<std::string> parts;
  for (const fs::path& part : relative.parent_path()) parts.push_back(Utf8FromPath(part));
  try {
    return TTrashRows::TakeByPlace(aEntry, parts.empty() ? std::string() : WireDirFromParts(parts),
                                   Utf8FromPath(relative.filename()), aNewHash);
  } catch (const std::exception& e) {
    // The file stays in the trash without an entry; Empty removes it in time.
    logMessage(std::string("Error: ") + e.what());
    return {};
  }
}

void TTrash::KeepReplacedRows(const TTrashEntry& aEntry, const std::vector<PictureRecord>& aRows) {
  try {
    TTrashRows::Keep(aEntry, aRows);
  } catch (const std::exception& e) {
    logMessage(std::string("Error: ") + e.what());
  }
}

TTrashEntry TTrash::Restore(const std::string& aId) {
  const fs::path kept = FileOf(aId);
  std::optional<TTrashEntry> entry = TTrashRows::Find(aId);
  if (!entry) throw std::runtime_error(fmt::format("({})回收站中没有此项!", PrintableName(aId)));
  // The recorded place is checked like a name from outside, and may not lie in the trash itself.
  const auto original =
      IsUnsafeOutsideName(entry->OriginalFile) ? std::nullopt : ConfinedJoin(FStorage, entry->OriginalFile);
  if (!original || Holds(*original))
    throw std::runtime_error(fmt::format("({})文件路径不合法!", PrintableName(entry->OriginalFile)));
  std::error_code ec;
  if (entry->HasFile) {
    if (!IsRegularFile(kept)) throw std::runtime_error(fmt::format("({})回收站中的文件不存在!", PrintableName(aId)));
    fs::create_directories(original->parent_path(), ec);
    // A link never replaces: a file that is at the place now is kept, and the restore refused.
    fs::create_hard_link(kept, *original, ec);
    if (ec == std::errc::file_exists)
      throw std::runtime_error(fmt::format("({})文件已存在,不能恢复!", PrintableName(entry->OriginalFile)));
    if (ec) throw std::runtime_error(fmt::format("({})恢复失败:{}", PrintableName(entry->OriginalFile), ec.message()));
  }
  try {
    // False means that the entry is no longer there, although Find saw it a moment ago.
    if (!TTrashRows::Restore(aId)) throw std::runtime_error(fmt::format("({})回收站中没有此项!", PrintableName(aId)));
  } catch (...) {
    // Removing the original is right here because the link above was made by this call; a file
    // already at the place has thrown earlier. The kept file is untouched, so the restore can be
    // tried again.
    if (entry->HasFile) fs::remove(*original, ec);
    throw;
  }
  // The trash name goes last, once the rows are back. If this removal fails, the file remains
  // without an entry until Empty finds it old enough.
  if (entry->HasFile) fs::remove(kept, ec);
  return *entry;
}

int TTrash::Empty(system_clock::time_point aNow) {
  // The multiplication is done in 64 bits because 25 days, 2,160,000,000 ms, already exceed a
  // 32-bit int. With 0 days the cutoff is aNow itself.
  const std::int64_t cutoff = EpochMs(aNow) - std::int64_t{FDays} * 86'400'000;
  const std::string cutoffIso = IsoStamp(cutoff);
  int removed = 0;
  std::set<std::string> known;
  for (const TTrashEntry& entry : TTrashRows::List()) {
    // The stamps have fixed width, so comparing text compares times. Ids in known protect their
    // files from the second pass below.
    if (entry.Time >= cutoffIso) {
      known.insert(entry.Id);
      continue;
    }
    std::error_code ec;
    if (entry.HasFile) {
      const fs::path kept = FileOf(entry.Id);
      fs::remove(kept, ec);
      // Removing a file that is already gone is no error, so its entry is still forgotten. After a
      // real failure the entry stays and the next run tries again.
      if (ec) {
        logMessage(fmt::format("回收站文件删除失败:{}({})", Utf8FromPath(kept), ec.message()));
        known.insert(entry.Id);
        continue;
      }
    }
    TTrashRows::Forget(entry.Id);
    Audit({TAuditWho::Task("cleaner"), "purge", entry.OriginalFile,
           entry.Rows.empty() ? std::string() : entry.Rows.front().F_Hash});
    ++removed;
  }
  // Files whose entry was never written (the catalogue failed during their delete).
  const std::string cutoffName = NameStamp(cutoff);
  std::vector<fs::path> directories;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(FRoot, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code statusError;
    const fs::file_status status = it->symlink_status(statusError);
    if (fs::is_directory(status)) {
      // The walk meets a directory before its contents, so reading this list backwards gives
      // children before parents.
      directories.push_back(it->path());
      continue;
    }
    const std::string id = RelativeWireName(FRoot, it->path());
    const std::string stamp = StampOf(id);
    // Files without a stamp are left alone. With days to keep, a delete in progress is spared as
    // well: its file may have no entry yet, but its stamp is newer than the cutoff.
    if (stamp.empty() || stamp >= cutoffName || known.contains(id)) continue;
    if (fs::remove(it->path(), statusError)) {
      Audit({TAuditWho::Task("cleaner"), "purge", id});
      ++removed;
    }
  }
  // Emptied directories go too, deepest first; one that still holds something stays.
  for (auto dir = directories.rbegin(); dir != directories.rend(); ++dir) fs::remove(*dir, ec);
  return removed;
}

}  // namespace picserver
