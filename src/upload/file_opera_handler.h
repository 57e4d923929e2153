#pragma once
// The upload service's commands on a request document, in place. Class operations
// only; callable from any thread, one document per call. Every failure is raised as an
// exception whose what() is the text of the error reply; nothing here writes the
// reply envelope.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/audit.h"
#include "upload/upload_server.h"

namespace picserver {

class TSimpleMsgPack;

// A block or a stored file past MaxFileSize; what() is the reply's text.
class EFileTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TFileOperaHandler {
 public:
  TFileOperaHandler() = delete;

  static constexpr std::int64_t kDownloadBlockSize = 1048576;

  // Runs the command named by "cmd.index" (created when missing); other values do
  // nothing. With ReadOnly, upload, delete and copy are refused before anything is
  // touched. Every change of the store (a completed upload, a copy, a delete) and every
  // refusal is written to the audit log as aWho's.
  static void Execute(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions = {},
                      const TAuditWho& aWho = {});

  // The native path of the document's field (normally "fileName") beneath "catalog"
  // beneath a snapshot of StorageDir. Raises "(NAME)文件路径不合法!" for a name or
  // catalog that is absolute, carries a drive or share prefix, climbs out with "..",
  // or names no file, and for a result outside the storage directory.
  static std::filesystem::path ResolveFileName(const TSimpleMsgPack& pvDataObject,
                                               std::string_view pvField = "fileName");
  // Removes trailing '/' and '\'.
  static void TrimPathDelims(std::string& pvPath);
  // Creates the missing directories of the file path's directory part; raises
  // std::filesystem::filesystem_error.
  static void ForceFileDir(const std::filesystem::path& pvFileName);

  static void DoDownloadBlock(TSimpleMsgPack& pvDataObject);
  // A block whose start plus length passes MaxFileSize is refused with
  // "(NAME)起始位置不合法!". With Sync, the last block is acknowledged only once its
  // data, its final name and any directory made for it are on disk.
  static void DoUploadBlock(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions = {},
                            const TAuditWho& aWho = {});
  // Checksums are computed only for files within MaxFileSize.
  static void DoFileInfo(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions = {});
  static void FillFileInfo(TSimpleMsgPack& pvDataObject, const std::filesystem::path& pvFileName,
                           const TFileCommandOptions& aOptions = {});
  static void DoDeleteFile(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions = {},
                           const TAuditWho& aWho = {});
  // A source past MaxFileSize is not copied.
  static void DoCopyFile(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions = {},
                         const TAuditWho& aWho = {});
};

// Upper-case hexadecimal SHA-1 of the stream from its position to its end, read in
// 64 KiB pieces.
class TStream;
std::string Sha1HexUpper(TStream& pvStream);

}  // namespace picserver
