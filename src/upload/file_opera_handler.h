#pragma once
// The upload service's commands on a request document, in place. Class operations
// only; callable from any thread, one document per call. Every failure is raised as an
// exception whose what() is the text of the error reply; nothing here writes the
// reply envelope.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/audit.h"
#include "platform/part_file.h"
#include "upload/upload_server.h"

namespace picserver {

class TSimpleMsgPack;

// A block or a stored file past MaxFileSize; what() is the reply's text.
class EFileTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A command the client has no right to: "(NAME)无权执行此操作:RIGHT".
class ENoRight : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The part one connection's upload is writing, kept open under its lock between the
// upload's blocks, from its first block to its last: no other writer, on this node or on
// another one over the shared tree, can empty or write it in between. One per connection;
// a block of another part lets the held one go. Thread-safe.
class TUploadHold {
 public:
  TUploadHold() = default;
  ~TUploadHold() { Release(); }
  TUploadHold(const TUploadHold&) = delete;
  TUploadHold& operator=(const TUploadHold&) = delete;

  // Lets the part go (the connection has ended).
  void Release();
  // Lets the part go when no block has used it for aIdle; leaves it while a block runs.
  void ReleaseIfIdle(std::chrono::milliseconds aIdle);
  bool Holds() const;

 private:
  friend class TFileOperaHandler;
  void ReleaseLocked();
  mutable std::mutex FLock;
  TPartFile FPart;  // the open, locked part; guarded by FLock, as the rest
  std::filesystem::path FPath;
  std::chrono::steady_clock::time_point FUsed;

  // The names of the connection's last upload block, as it sent them and as they
  // resolved: an upload's blocks name one file, so the later ones skip the path work
  // (a third of a block's own instructions). Used only by the running request of the
  // connection, one at a time, so outside FLock.
  struct TNames {
    std::string Storage, Catalog, FileName;  // the key: empty Final when there is none
    std::filesystem::path Final, Working;    // ResolveFileName's path, and it + ".temp"
    std::string Client;                      // Final as the audit log names it
  };
  TNames FNames;
};

class TFileOperaHandler {
 public:
  TFileOperaHandler() = delete;

  static constexpr std::int64_t kDownloadBlockSize = 1048576;

  // Runs the command named by "cmd.index" (created when missing); other values do
  // nothing. With ReadOnly, upload, delete and copy are refused before anything is
  // touched, and so is a command the client has no right to (ENoRight). Every change of
  // the store (a completed upload, a copy, a delete) and every refusal is written to the
  // audit log as aWho's. pvHold: the connection's held part, for uploads; none: each
  // block opens and locks the part for itself alone.
  static void Execute(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions = {},
                      const TAuditWho& aWho = {}, TUploadHold* pvHold = nullptr);

  // The native path of the document's field (normally "fileName") beneath "catalog"
  // beneath a snapshot of StorageDir. Raises "(NAME)文件路径不合法!" for a name or
  // catalog that is absolute, carries a drive or share prefix, climbs out with "..",
  // or names no file, and for a result outside the storage directory.
  static std::filesystem::path ResolveFileName(const TSimpleMsgPack& pvDataObject,
                                               std::string_view pvField = "fileName");
  // The same for a storage directory, catalog and name as given; pvJoined gets the
  // name below the storage directory as one outside name.
  static std::filesystem::path ResolveName(std::string storage, std::string catalog, const std::string& name,
                                           std::string* pvJoined = nullptr);
  // Removes trailing '/' and '\'.
  static void TrimPathDelims(std::string& pvPath);
  // Creates the missing directories of the file path's directory part; raises
  // std::filesystem::filesystem_error.
  static void ForceFileDir(const std::filesystem::path& pvFileName);

  // Raises ENoRight, with an audit line, when the client lacks the command's right.
  static void CheckRight(const TSimpleMsgPack& pvDataObject, const TAccessRights& aRights, const TAuditWho& aWho,
                         std::int64_t aCommand);
  static void DoDownloadBlock(TSimpleMsgPack& pvDataObject);
  // A block whose start plus length passes MaxFileSize, or whose start lies past the
  // end of its part (no part at all for a start other than 0), is refused with
  // "(NAME)起始位置不合法!", so that a part never holds a gap. With Sync, the last block
  // is acknowledged only once its data, its final name and any directory made for it are
  // on disk. With pvHold, the part stays open and locked for the next block.
  static void DoUploadBlock(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions = {},
                            const TAuditWho& aWho = {}, TUploadHold* pvHold = nullptr);
  // Checksums are computed only for files within MaxFileSize.
  static void DoFileInfo(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions = {});
  static void FillFileInfo(TSimpleMsgPack& pvDataObject, const std::filesystem::path& pvFileName,
                           const TFileCommandOptions& aOptions = {});
  static void DoDeleteFile(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions = {},
                           const TAuditWho& aWho = {});
  // Trash list, "cmd.trash" "list": "trashCount", and "trash" holds one map per entry, named by its id ("original",
  // "reason", "time", "file" 1 or 0, "rows", "hash" of its first row). Raises
  // TCatalogueError.
  static void DoListTrash(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions = {});
  // Trash restore, "cmd.trash" "restore": the entry "trashId" back in its place with its rows; the
  // reply adds "original" and "rows". Refused under ReadOnly.
  static void DoRestoreTrash(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions = {},
                             const TAuditWho& aWho = {});
  // A source past MaxFileSize is not copied.
  static void DoCopyFile(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions = {},
                         const TAuditWho& aWho = {});

 private:
  static const TUploadHold::TNames& UploadNames(const TSimpleMsgPack& pvDataObject, TUploadHold* pvHold,
                                                std::optional<TUploadHold::TNames>& pvOwn);
};

// Upper-case hexadecimal SHA-1 of the stream from its position to its end, read in
// 64 KiB pieces.
class TStream;
std::string Sha1HexUpper(TStream& pvStream);

}  // namespace picserver
