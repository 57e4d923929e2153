#pragma once
// The trash. A delete, and a replacement of an archived picture, keep the old file for
// [Server] TrashDays days below <storage>/trash/, at its own path below the storage
// directory with "~" and the time (UTC) appended, and its catalogue rows in LC_TRASH
// (TTrashRows), which the legacy routes never read. The scanner never enters trash/ and
// the upload port refuses names in it. The cleaner empties it (Empty). Any thread; every
// change is written to the audit log by the callers, the purges by Empty.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"

namespace picserver {

class TTrash {
 public:
  static constexpr const char* kDirectory = "trash";

  // aStorage: the storage directory. aDays: TrashDays; 0 keeps nothing (a delete
  // removes, a replacement overwrites, as before there was a trash).
  TTrash(std::filesystem::path aStorage, int aDays);

  bool Enabled() const { return FDays > 0; }
  // Whether a path below the storage directory lies in the trash.
  bool Holds(const std::filesystem::path& aPath) const;
  // The same for a safe outside name (IsUnsafeOutsideName false) relative to the storage
  // directory, from its text alone: each upload block asks, and needs no paths built.
  static bool HoldsOutsideName(std::string_view aName);

  struct TTaken {
    std::string Id;     // the entry made; empty when nothing was kept
    bool Rows = false;  // rows of the digest went
  };
  // A delete: the file (when it is a regular one) and the rows of the digest go into the
  // trash; without a trash the file is removed and the rows deleted. A file that cannot
  // be moved is removed, as before. Raises TCatalogueError, after which a moved file
  // stays in the trash without an entry until Empty removes it.
  TTaken Delete(const std::filesystem::path& aFile, const std::string& aHash);

  // Before an archived file is replaced: its bytes are kept in the trash under a second
  // name. Nothing for a file outside the archive, or without a trash. Failures are
  // logged, never raised: the replacement goes on.
  std::optional<TTrashEntry> KeepReplaced(const std::filesystem::path& aFile);
  // After the replacement: the rows of the file's place whose digest is not aNewHash
  // (the replaced content's) go into the trash with it; the rows moved. Logged, never
  // raised.
  std::vector<PictureRecord> TakeReplacedRows(const TTrashEntry& aEntry, const std::filesystem::path& aFile,
                                              const std::string& aNewHash);

  // The same, for rows that the caller's own save already deleted.
  void KeepReplacedRows(const TTrashEntry& aEntry, const std::vector<PictureRecord>& aRows);

  // Puts an entry back: its file at its place (refused while a file is there) and its
  // rows, as they were, into the catalogue. Raises std::runtime_error with a text for the
  // client.
  TTrashEntry Restore(const std::string& aId);

  // The cleaner's part: removes the entries (file and rows) older than TrashDays (all of
  // them without a trash), then the files in trash/ without an entry that are as old by
  // their names. Each removal is an audit line ("purge"). The number of entries and files
  // removed. Raises TCatalogueError.
  int Empty(std::chrono::system_clock::time_point aNow);

 private:
  TTrashEntry NewEntry(const std::filesystem::path& aFile, const char* pvReason) const;
  std::filesystem::path FileOf(const std::string& aId) const;

  std::filesystem::path FStorage;
  std::filesystem::path FRoot;
  int FDays;
};

}  // namespace picserver
