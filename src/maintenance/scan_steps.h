#pragma once
// The scanner's steps, private to maintenance/: the storage layout walk, the file-name
// rule and the recording and filing of one bill. Paths are native, in UTF-8.
//
// Layout below the storage directory: ShopID-UserID/Action-KeyID/<stamp>.jpg; filed
// bills under uploaded/ShopID-UserID/Action-KeyID/. Names beginning with "tmp-" are
// never walked; "uploaded" is not a shop-user directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "maintenance/maintenance.h"
#include "platform/file_identity.h"

namespace picserver {

// The native separator as a character.
inline constexpr char kNativeSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

// The text without one trailing separator, if it ends with one. A lone separator (the
// root) is kept.
std::string TrimTrailingBackslash(std::string_view dir);

// dir + separator + name for every subdirectory of dir that is not "uploaded" and does
// not begin with "tmp-" (both case-sensitive), in the order the file system gives. An
// unreadable dir gives what was read, possibly nothing.
std::vector<std::string> ListSubDirs(const std::string& dir);

// Appends the full path of every file below dir whose path ends in ext (without regard
// to ASCII case; ".*" takes every file), breadth-first: dir's own files first, then
// level by level. "tmp-" directories and links to directories are not entered.
void CollectFiles(const std::string& dir, std::string_view ext, std::vector<std::string>& list);

struct TParsedName {
  std::string ShopID;
  std::string UserID;
  std::string Action;
  std::string KeyID;
  double Stamp = 0;  // OLE date
};

// Raised for a picture name that the layout cannot take (a stamp that is not a number
// or not a date).
class TLayoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits baseDir/ShopID-UserID/Action-KeyID/<stamp>.<ext> at the first "-" of each
// directory; the stamp is read as a decimal number with "." whatever the locale.
// baseDir ends in a separator. Raises TLayoutError.
TParsedName ParseFileName(std::string_view baseDir, std::string_view fullPath);

// A new random GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
std::string NewGuidText();

struct TFileDigest {
  std::string Hash;  // SHA-1, 40 upper-case hex digits
  std::uint64_t Size = 0;
  // The file that was hashed, the same before and after hashing; nothing when the name
  // changed hands or the file was written meanwhile (the digest then describes no one
  // version of it).
  std::optional<TFileIdentity> Identity;
};

// Digest of the whole file, read in 64 KiB pieces. Raises std::runtime_error when the
// file cannot be opened or read.
// A file larger than maxSize raises without being read: hashing it would hold the pass
// for as long as reading gigabytes takes (a sparse file costs nothing to make), and its
// size would not fit the catalogue's F_Size.
TFileDigest FileSha1(const std::filesystem::path& file,
                     std::int64_t maxSize = std::numeric_limits<std::int32_t>::max());

// Failures that a scan pass reports once while they last, not on every pass: what a
// scanner remembers between passes. One thread at a time.
class TReportedOnce {
 public:
  // Logs text unless it was logged for key in this pass or the previous one.
  void Report(const std::string& key, const std::string& text);
  // Report's decision without the logging: true when text is due, which counts it as
  // logged (the caller logs it).
  bool Due(const std::string& key, const std::string& text);
  // Ends a pass: what was not reported again in it is forgotten, so that it is logged
  // anew should it come back.
  void EndPass();

 private:
  struct TEntry {
    std::string Text;
    bool Seen = false;
  };
  std::map<std::string, TEntry> FEntries;
};

// How a pass files its bills.
struct TFilingOptions {
  // The archive's directories are flushed after a bill's renames, before the bill is
  // reported filed.
  bool Sync = true;
  // Pictures larger than this are not hashed nor filed (see FileSha1).
  std::int64_t MaxFileSize = std::int64_t{1} << 30;
  // Content already catalogued in another bill gets a row of its own in this one, rather
  // than that bill's row moving here ("[Server] RowPerBill").
  bool RowPerBill = false;
  // Where failures that last go; nullptr: logged every time.
  TReportedOnce* Reports = nullptr;
  // Told the digest of the content of an archived file that a filed picture replaced
  // (see TMaintenanceOptions::ContentGone).
  TContentGone ContentGone = nullptr;
  // An archived picture that a filing replaces is kept in the trash (catalogue/trash.h)
  // this many days; 0: overwritten.
  int TrashDays = 0;
};

class TBillDigests;

// How many bills a batch gathers before it saves their rows and files them.
struct TBatchLimits {
  std::size_t Bills = 64;
  std::size_t Rows = 2000;
  // From the first bill recorded: large pictures take long to hash, and a bill should
  // not wait for many others to be filed.
  std::chrono::milliseconds Age{1000};
};

// What a bill keeps while it waits in a batch: its lock in the catalogue, released once
// the bill is filed or left, and the lines that open and close its part of the log.
struct TBillClaim {
  std::unique_ptr<TCatalogueLock> Lock;
  std::string Opening;
  std::string Closing;
};

// Files bills as FileBatch does, several at a time: each bill added is recorded at once
// (its digests looked up, rows of content already catalogued updated there and then);
// the new rows of the gathered bills are saved in one transaction, then each bill's
// files move, then the archive directories are flushed once (with Sync), then each
// bill's log lines are written in the order of the bills, each bill's in the order
// FileBatch writes them. No file moves before its row is committed. A bill whose rows
// the batch's transaction cannot take is saved alone, so that it does not cost the
// others theirs. A bill held under the lock of a shared catalogue is filed at once, as
// every lock holds a connection of its own. One thread; never throws.
class TFilingBatch {
 public:
  TFilingBatch(std::string baseDir, TFilingOptions options, TBatchLimits limits = {});
  // Files what is gathered.
  ~TFilingBatch();

  // Records the bill (below baseDir) and gathers it; files the batch once a limit is
  // reached, or before the bill when it holds content another gathered bill gives a row.
  // ahead as for FileBatch.
  void Add(const std::string& billDir, TBillDigests* ahead = nullptr, TBillClaim claim = {});
  // A log line that belongs after the bills gathered so far.
  void Log(const std::string& text);
  // Saves and files what is gathered.
  void Flush();

  TFilingBatch(const TFilingBatch&) = delete;
  TFilingBatch& operator=(const TFilingBatch&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

// Records the pictures of one bill directory (below baseDir, which ends in a
// separator) in the catalogue and then files them into baseDir/uploaded/, one rename
// per file into the archive's bill directory (merging into it, replacing files of the
// same name). Only the pictures it recorded move with their rows saved; ".temp" parts,
// pictures that came or changed after they were hashed, and pictures that cannot be
// filed stay for a later pass; the bill's other files move. The incoming bill directory
// goes once empty. ahead, when it was started for this bill, supplies digests computed
// ahead. Reports through the log; never throws. A batch of one bill.
void FileBatch(const std::string& baseDir, const std::string& billDir, TBillDigests* ahead = nullptr,
               const TFilingOptions& options = {});

}  // namespace picserver
