#include "upload/file_opera_handler.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "catalogue/catalogue.h"
#include "catalogue/trash.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/sha1.h"
#include "common/storage_dir.h"
#include "common/text.h"
#include "common/thread_annotations.h"
#include "common/tick.h"
#include "message/byte_stream.h"
#include "message/msgpack.h"
#include "message/zip_tools.h"
#include "platform/file_copy.h"
#include "platform/file_sync.h"
#include "platform/read_only_file.h"
#include "upload/logic_pool.h"

namespace picserver {

namespace fs = std::filesystem;

namespace {

// Where a downloaded block starts within its storage (see DoDownloadBlock).
constexpr std::size_t kDownloadBlockLead = 2048;

[[noreturn]] void RaiseBadPath(std::string_view pvName) {
  throw std::runtime_error(fmt::format("({})文件路径不合法!", PrintableName(pvName)));
}

[[noreturn]] void RaiseMissingFile(std::string_view pvName) {
  throw std::runtime_error(fmt::format("({})文件不存在!", PrintableName(pvName)));
}

// "start" of a block; negative offsets lie outside the protocol and touch nothing.
std::int64_t BlockStart(const TSimpleMsgPack& pvDataObject) {
  const std::int64_t start = pvDataObject.GetI("start");
  if (start < 0)
    throw std::runtime_error(fmt::format("({})起始位置不合法!", PrintableName(pvDataObject.GetS("fileName"))));
  return start;
}

// A request's name as sent, below its "catalog", for a refusal that resolves nothing.
std::string RequestName(const TSimpleMsgPack& pvDataObject, std::string_view pvField) {
  std::string catalog = pvDataObject.GetS("catalog");
  TFileOperaHandler::TrimPathDelims(catalog);
  const std::string name = pvDataObject.GetS(pvField);
  return PrintableName(catalog.empty() ? name : catalog + '\\' + name);
}

// The system's words for an error number ("No space left on device").
std::string Cause(int aError) { return std::error_code(aError != 0 ? aError : EIO, std::generic_category()).message(); }

// The text of a file error for the client, the error number in the system's words.
std::string FileErrorText(std::string_view pvWhat, const fs::path& pvPath, int aError) {
  return picserver::FileErrorText(pvWhat, pvPath, Cause(aError));
}

// A block of a file that would pass the size limit is refused as an offset outside the
// file would be, with nothing touched.
void CheckBlockEnd(const TSimpleMsgPack& pvDataObject, std::int64_t aStart, std::size_t aLength,
                   const TFileCommandOptions& aOptions) {
  if (aStart > aOptions.MaxFileSize || static_cast<std::uint64_t>(aOptions.MaxFileSize - aStart) < aLength)
    throw EFileTooLarge(fmt::format("({})起始位置不合法!", PrintableName(pvDataObject.GetS("fileName"))));
}

// A stored file past the size limit is not read whole: its checksums would hold a worker
// for as long as reading gigabytes takes (a sparse file costs nothing to make).
void CheckStoredSize(const TSimpleMsgPack& pvDataObject, std::int64_t aSize, std::string_view pvField,
                     const TFileCommandOptions& aOptions) {
  if (aSize > aOptions.MaxFileSize)
    throw EFileTooLarge(
        fmt::format("({})文件大小超出上限({} 字节)!", PrintableName(pvDataObject.GetS(pvField)), aOptions.MaxFileSize));
}

// The turns of the long hashing jobs (TFileCommandOptions::LongHashFrom), server-wide.
class THashingTurns {
 public:
  static THashingTurns& Instance() {
    static THashingTurns turns;
    return turns;
  }
  void Take(int aMost) {
    TMutexLock lock(FLock);
    FFree.Wait(lock, [&]() REQUIRES(FLock) { return FRunning < std::max(1, aMost); });
    ++FRunning;
  }
  void Give() {
    {
      TMutexLock lock(FLock);
      --FRunning;
    }
    FFree.NotifyOne();
  }

 private:
  TMutex FLock;
  TCondition FFree;
  int FRunning GUARDED_BY(FLock) = 0;
};

// Held while a long hashing job reads its file.
class THashingTurn {
 public:
  explicit THashingTurn(int aMost) {
    // The wait may be long (a turn behind gigabytes being read): the worker's pool
    // stands in for it meanwhile.
    TLogicPool::TLongWait wait;
    THashingTurns::Instance().Take(aMost);
  }
  ~THashingTurn() { THashingTurns::Instance().Give(); }
  THashingTurn(const THashingTurn&) = delete;
  THashingTurn& operator=(const THashingTurn&) = delete;
};

bool IsFile(const fs::path& pvPath) {
  std::error_code ec;
  return fs::is_regular_file(pvPath, ec);
}

// The regular file at the path, opened for reading; closed when nothing regular is
// there (missing, a directory, a pipe), and EFileOpenError when a regular file is there
// but cannot be opened. Opened without blocking, so that a pipe at the name cannot hold
// the worker.
TReadOnlyFile OpenRegularFile(const fs::path& pvPath) {
  TReadOnlyFile file;
  std::error_code error;
  if (!file.Open(pvPath, error) && error != std::errc::no_such_file_or_directory &&
      error != std::errc::invalid_argument && IsFile(pvPath))
    throw EFileOpenError(FileErrorText("Cannot open file", pvPath, error.value()));
  return file;
}

// Linux has no share-deny open, so two requests writing the same part at once are kept
// apart by a lock on the open part (platform/part_file.h): the second one fails at once,
// as the exclusive open fails elsewhere. The lock belongs to the open file, not to the
// process, so it also keeps apart writers on two nodes over a shared storage tree. It
// is taken before the part is emptied (start 0) and held over the final rename, so that
// neither acts on a part that another request is writing.
TPartFile::TOpen OpenPart(TPartFile& pvFile, const fs::path& pvPath, bool aCreate) {
  std::error_code error;
  const TPartFile::TOpen state = pvFile.OpenLocked(pvPath, aCreate, error);
  if (state != TPartFile::TOpen::Failed) return state;
  if (aCreate) throw EFileCreateError(FileErrorText("Cannot create file", pvPath, error.value()));
  throw EFileOpenError(FileErrorText("Cannot open file", pvPath, error.value()));
}

// "文件上传:" the part's path "(" the milliseconds " ms)", one line per block: made
// without a format pass and handed to the logger without another copy.
void LogUpload(const fs::path& pvWorking, std::uint32_t aMilliseconds) {
  static constexpr std::string_view kLabel = "文件上传:";
  const std::string name = Utf8FromPath(pvWorking);
  char digits[16];
  const auto end = fmt::format_to_n(digits, sizeof digits, "{}", aMilliseconds).out;
  std::string line;
  line.reserve(kLabel.size() + name.size() + 20);
  line.append(kLabel).append(name).append("(").append(digits, end).append(" ms)");
  logMessage(std::move(line));
}

// A failed flush fails the block: its reply must not acknowledge what may not survive.
void RaiseOnFlushError(const TSimpleMsgPack& pvDataObject, const std::error_code& aError) {
  if (aError)
    throw std::runtime_error(
        fmt::format("({})文件写入磁盘失败:{}", PrintableName(pvDataObject.GetS("fileName")), aError.message()));
}

// Makes the missing directories of an upload's final path; with aSync each new one's
// entry is flushed in its parent, so that the path of an acknowledged file survives.
void MakePartDirectories(const TSimpleMsgPack& pvDataObject, const fs::path& pvFinal, bool aSync) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path level = pvFinal.parent_path(); !level.empty() && !fs::exists(level, ec); level = level.parent_path()) {
    missing.push_back(level);
    if (level == level.parent_path()) break;
  }
  TFileOperaHandler::ForceFileDir(pvFinal);
  if (!aSync) return;
  for (auto made = missing.rbegin(); made != missing.rend(); ++made)
    RaiseOnFlushError(pvDataObject, FlushDirectory(made->parent_path()));
}

}  // namespace

std::string Sha1HexUpper(TStream& pvStream) {
  TSha1 sha1;
  std::vector<std::uint8_t> piece(64 * 1024);
  while (const std::size_t got = pvStream.Read(piece.data(), piece.size())) sha1.Update(piece.data(), got);
  return sha1.HexUpper();
}

void TFileOperaHandler::TrimPathDelims(std::string& pvPath) {
  while (!pvPath.empty() && (pvPath.back() == '/' || pvPath.back() == '\\')) pvPath.pop_back();
}

fs::path TFileOperaHandler::ResolveFileName(const TSimpleMsgPack& pvDataObject, std::string_view pvField) {
  return ResolveName(StorageDirSnapshot(), pvDataObject.GetS("catalog"), pvDataObject.GetS(pvField));
}

// ResolveFileName's rule, for a storage directory, catalog and name as given.
fs::path TFileOperaHandler::ResolveName(std::string storage, std::string catalog, const std::string& name,
                                        std::string* pvJoined) {
  TrimPathDelims(storage);
  if (storage.empty()) throw std::runtime_error("存储目录未设置!");
  const fs::path root = PathFromUtf8(storage);

  TrimPathDelims(catalog);
  if (IsUnsafeOutsideName(catalog)) RaiseBadPath(catalog);
  // A name without a file part would resolve to a directory, and its upload part
  // ("<dir>.temp") would land beside the storage directory instead of inside it.
  if (IsUnsafeOutsideName(name) || SplitOutsideName(name).empty()) RaiseBadPath(name);
  std::string joined = catalog.empty() ? name : catalog + '/' + name;
  auto path = ConfinedJoin(root, joined);
  // The trash is the server's own: only the trash commands reach it.
  if (!path || TTrash::HoldsOutsideName(joined)) RaiseBadPath(name);
  if (pvJoined) *pvJoined = std::move(joined);
  return *path;
}

void TFileOperaHandler::ForceFileDir(const fs::path& pvFileName) {
  std::string directory = pvFileName.parent_path().string();
  TrimPathDelims(directory);
  if (directory.empty()) return;
  std::error_code ec;
  fs::create_directories(fs::path(directory), ec);
  // The library's own text would quote the absolute path.
  if (ec) throw EFileCreateError(FileErrorText("Cannot create directory", fs::path(directory), ec.value()));
}

void TUploadHold::ReleaseLocked() {
  FPart.Close();
  FPath.clear();
}

void TUploadHold::Release() {
  std::lock_guard lock(FLock);
  ReleaseLocked();
}

void TUploadHold::ReleaseIfIdle(std::chrono::milliseconds aIdle) {
  std::unique_lock lock(FLock, std::try_to_lock);
  if (lock && FPart.IsOpen() && std::chrono::steady_clock::now() - FUsed >= aIdle) ReleaseLocked();
}

bool TUploadHold::Holds() const {
  std::lock_guard lock(FLock);
  return FPart.IsOpen();
}

namespace {
// The identity is a certificate's name when it is not the address (TAuditWho).
std::string CertName(const TAuditWho& aWho) { return aWho.Identity != aWho.Address ? aWho.Identity : std::string(); }
}  // namespace

void TFileOperaHandler::CheckRight(const TSimpleMsgPack& pvDataObject, const TAccessRights& aRights,
                                   const TAuditWho& aWho, std::int64_t aCommand) {
  if (aRights.Everyone() || aCommand < 1 || aCommand > 5) return;
  const std::string certName = CertName(aWho);
  // An existing picture, in the incoming tree or the archive, takes "replace".
  auto exists = [&](std::string_view field) {
    const fs::path path = ResolveFileName(pvDataObject, field);
    std::error_code ec;
    if (fs::exists(path, ec)) return true;
    std::string storage = StorageDirSnapshot();
    TrimPathDelims(storage);
    const fs::path relative = path.lexically_relative(PathFromUtf8(storage));
    return !relative.empty() && *relative.begin() != "uploaded" &&
           fs::exists(PathFromUtf8(storage) / "uploaded" / relative, ec);
  };
  TRight needed = TRight::Read;
  switch (aCommand) {
    case 2:
      needed = exists("fileName") ? TRight::Replace : TRight::Upload;
      break;
    case 4:
      needed = TRight::Delete;
      break;
    case 5:
      needed = TRight::Copy;
      break;
    default:
      break;
  }
  std::string_view missing;
  if (!aRights.Allows(needed, certName, aWho.Address))
    missing = RightName(needed);
  else if (aCommand == 5 && exists("newFile") && !aRights.Allows(TRight::Replace, certName, aWho.Address))
    missing = RightName(TRight::Replace);
  if (missing.empty()) return;
  static constexpr const char* kCommands[] = {"", "download", "upload", "info", "delete", "copy"};
  Audit({aWho, kCommands[aCommand], RequestName(pvDataObject, "fileName"),
         aCommand == 4 ? pvDataObject.GetS("filehash") : std::string(), "refused",
         std::string("no right: ") + std::string(missing)});
  throw ENoRight(fmt::format("({})无权执行此操作:{}", PrintableName(pvDataObject.GetS("fileName")), missing));
}

void TFileOperaHandler::Execute(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions,
                                const TAuditWho& aWho, TUploadHold* pvHold) {
  const std::int64_t command = pvDataObject.ForcePathObject("cmd.index")->AsInteger();
  // The trash's commands are a word of their own, which only picctl sends: every index
  // that today's clients may send keeps its meaning.
  const std::string trashWord = pvDataObject.GetS("cmd.trash");
  if (aOptions.ReadOnly && trashWord == "restore") {
    Audit({aWho, "restore", PrintableName(pvDataObject.GetS("trashId")), {}, "refused", "ReadOnly"});
    throw std::runtime_error(fmt::format("({})服务器只读,不接受恢复!", PrintableName(pvDataObject.GetS("trashId"))));
  }
  if (!trashWord.empty()) {
    // Restoring puts a picture at a name that holds none, as an upload does.
    if (aOptions.Access && (trashWord == "list" || trashWord == "restore")) {
      const bool list = trashWord == "list";
      const TRight needed = list ? TRight::Read : TRight::Upload;
      if (!aOptions.Access->Get()->Allows(needed, CertName(aWho), aWho.Address)) {
        const std::string name = list ? std::string("trash") : PrintableName(pvDataObject.GetS("trashId"));
        Audit({aWho,
               list ? "trash" : "restore",
               list ? std::string() : name,
               {},
               "refused",
               "no right: " + std::string(RightName(needed))});
        throw ENoRight(fmt::format("({})无权执行此操作:{}", name, RightName(needed)));
      }
    }
    if (trashWord == "list")
      DoListTrash(pvDataObject, aOptions);
    else if (trashWord == "restore")
      DoRestoreTrash(pvDataObject, aOptions, aWho);
    else
      throw std::runtime_error(fmt::format("({})未知的回收站命令!", PrintableName(trashWord)));
    return;
  }
  if (aOptions.ReadOnly && (command == 2 || command == 4 || command == 5)) {
    Audit({aWho,
           command == 2   ? "upload"
           : command == 4 ? "delete"
                          : "copy",
           RequestName(pvDataObject, "fileName"), command == 4 ? pvDataObject.GetS("filehash") : std::string(),
           "refused", "ReadOnly"});
    throw std::runtime_error(
        fmt::format("({})服务器只读,不接受上传、删除和复制!", PrintableName(pvDataObject.GetS("fileName"))));
  }
  if (aOptions.Access) CheckRight(pvDataObject, *aOptions.Access->Get(), aWho, command);
  switch (command) {
    case 1:
      DoDownloadBlock(pvDataObject);
      break;
    case 2:
      DoUploadBlock(pvDataObject, aOptions, aWho, pvHold);
      pvDataObject.DeleteObject("data");
      break;
    case 3:
      DoFileInfo(pvDataObject, aOptions);
      break;
    case 4:
      DoDeleteFile(pvDataObject, aOptions, aWho);
      break;
    case 5:
      DoCopyFile(pvDataObject, aOptions, aWho);
      break;
    default:
      break;
  }
}

// The block is read with plain descriptor calls into storage that is not zero-filled
// first, and the reply's "data" refers to that storage instead of a copy.
void TFileOperaHandler::DoDownloadBlock(TSimpleMsgPack& pvDataObject) {
  const fs::path path = ResolveFileName(pvDataObject);
  const std::int64_t start = BlockStart(pvDataObject);
  const TReadOnlyFile file = OpenRegularFile(path);
  if (!file.IsOpen()) RaiseMissingFile(pvDataObject.GetS("fileName"));

  pvDataObject.clear();
  const auto size = static_cast<std::int64_t>(file.Size());
  pvDataObject.SetI("fileSize", size);
  const std::int64_t blockSize = start >= size ? 0 : std::min(kDownloadBlockSize, size - start);
  logMessage(fmt::format("size:{}/{}", blockSize, start), "debug_output");
  TSimpleMsgPack* data = pvDataObject.ForcePathObject("data");
  if (blockSize == 0) {
    data->SetAsBytes(TBytes{});
  } else {
    // The block is read half a page into its storage: the reply it is copied into keeps
    // it a few dozen bytes behind its own start (after the map's first keys), so a block
    // at its storage's start would be copied a few dozen bytes ahead of itself within a
    // page, the slow case of `rep movsb` (see TUninitializedAllocator), which cost a
    // third of the download rate.
    const auto length = static_cast<std::size_t>(blockSize);
    auto block = std::make_shared<TMemoryStream::TStorage>(kDownloadBlockLead + length);
    const std::span<std::uint8_t> bytes(block->data() + kDownloadBlockLead, length);
    std::size_t got = 0;
    try {
      got = file.ReadAt(static_cast<std::uint64_t>(start), reinterpret_cast<char*>(bytes.data()), length);
    } catch (const std::system_error& e) {
      throw EStreamReadError(FileErrorText("Stream read error", path, e.code().value()));
    }
    // The file shrank meanwhile.
    if (got < length) throw EStreamReadError(FileErrorText("Stream read error", path, EIO));
    data->SetAsSharedBytes(block, bytes);
  }
  pvDataObject.SetI("blockSize", blockSize);
}

// The paths of an upload block: the connection's last ones again when the block names
// the same file below the same storage directory, as an upload's later blocks do.
const TUploadHold::TNames& TFileOperaHandler::UploadNames(const TSimpleMsgPack& pvDataObject, TUploadHold* pvHold,
                                                          std::optional<TUploadHold::TNames>& pvOwn) {
  TUploadHold::TNames& names = pvHold ? pvHold->FNames : pvOwn.emplace();
  std::string storage = StorageDirSnapshot();
  std::string catalog = pvDataObject.GetS("catalog");
  std::string fileName = pvDataObject.GetS("fileName");
  if (pvHold && !names.Final.empty() && names.FileName == fileName && names.Catalog == catalog &&
      names.Storage == storage)
    return names;
  names.Final.clear();  // no key until the names have resolved
  std::string joined;
  fs::path resolved = ResolveName(storage, catalog, fileName, &joined);
  names.Working = resolved;
  names.Working += ".temp";
  names.Final = std::move(resolved);
  names.Client = OutsideWireName(joined);
  names.Storage = std::move(storage);
  names.Catalog = std::move(catalog);
  names.FileName = std::move(fileName);
  return names;
}

void TFileOperaHandler::DoUploadBlock(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions,
                                      const TAuditWho& aWho, TUploadHold* pvHold) {
  std::optional<TUploadHold::TNames> own;
  const TUploadHold::TNames& names = UploadNames(pvDataObject, pvHold, own);
  const fs::path& path = names.Final;
  const fs::path& working = names.Working;
  const std::int64_t start = BlockStart(pvDataObject);
  const TSimpleMsgPack* data = pvDataObject.GetO("data");
  CheckBlockEnd(pvDataObject, start, data ? data->ValueBytes().size() : 0, aOptions);
  const std::uint32_t startTick = GetTickCount32();
  const auto badStart = [&] {
    return std::runtime_error(fmt::format("({})起始位置不合法!", PrintableName(pvDataObject.GetS("fileName"))));
  };

  {
    std::unique_lock<std::mutex> held;
    TPartFile file;
    TPartFile::TOpen state = TPartFile::TOpen::Missing;
    if (pvHold) {
      held = std::unique_lock(pvHold->FLock);
      // The part this connection's upload holds, unless it has been renamed or replaced
      // meanwhile, or its directory moved (then the name is opened again like any other):
      // one look at the name, which also tells the part's size.
      if (pvHold->FPart.IsOpen() && pvHold->FPath.native() == working.native() && pvHold->FPart.StillAt(working)) {
        file = std::move(pvHold->FPart);
        state = TPartFile::TOpen::Locked;
      } else {
        pvHold->ReleaseLocked();
      }
    }
    if (state != TPartFile::TOpen::Locked) {
      // A new upload of the name (start 0) discards an earlier partial one: the part is
      // emptied. The stored file itself stays until the last block replaces it, so an
      // aborted re-upload loses nothing.
      if (start != 0) {
        state = OpenPart(file, working, false);
        // A later block of an upload whose part is gone (renamed to its name by a newer
        // upload, or never begun) would make a part of zeros up to its start.
        if (state == TPartFile::TOpen::Missing) throw badStart();
      } else {
        // The directory chain is made only when the part cannot be created without it,
        // which saves the common case a look at every directory.
        state = OpenPart(file, working, true);
        // Another connection may be making the same directories right now (both calls
        // succeed), or the scanner removing the bill directory it has just emptied: a
        // third failure is the real one.
        for (int attempt = 0; attempt < 3 && state == TPartFile::TOpen::Missing; ++attempt) {
          MakePartDirectories(pvDataObject, path, aOptions.Sync);
          state = OpenPart(file, working, true);
        }
      }
    }
    if (state == TPartFile::TOpen::Missing)
      throw EFileCreateError(FileErrorText("Cannot create file", working, ENOENT));
    if (state == TPartFile::TOpen::Busy)
      throw std::runtime_error(fmt::format(
          "Cannot open file \"{}\". The process cannot access the file because it is being used by another process",
          ClientFileName(working)));
    if (start == 0) {
      if (const std::error_code error = file.Truncate())
        throw EStreamWriteError(FileErrorText("Stream write error", working, error.value()));
    } else if (start > file.Size()) {
      // Past the part's end: the bytes before it never came (or were discarded by a
      // newer upload of the name), and the gap would read as zeros.
      throw badStart();
    }
    if (data) {
      if (const std::error_code error = file.WriteAt(data->ValueBytes(), static_cast<std::uint64_t>(start)))
        throw EStreamWriteError(FileErrorText("Stream write error", working, error.value()));
    }
    if (pvDataObject.GetB("eof")) {
      if (aOptions.Sync) RaiseOnFlushError(pvDataObject, file.FlushData(working));
      // One atomic step, under the part's lock, so no other writer is half-way through a
      // block of it. Tried first without replacing, which tells at no extra cost whether
      // an earlier stored file of the name is replaced (the common case replaces none).
      std::error_code moved = MovePartInPlace(working, path, false);
      std::optional<TTrash> trash;
      std::optional<TTrashEntry> kept;
      const bool replaces = moved == std::errc::file_exists && IsFile(path);
      if (moved == std::errc::file_exists) {
        if (replaces) {
          trash.emplace(PathFromUtf8(StorageDirSnapshot()), aOptions.TrashDays);
          kept = trash->KeepReplaced(path);
        }
        moved = MovePartInPlace(working, path, true);
      }
      if (moved)
        throw std::runtime_error(
            fmt::format("({})文件改名失败:{}", PrintableName(pvDataObject.GetS("fileName")), moved.message()));
      TAuditEvent event(aWho, replaces ? "replace" : "upload", names.Client);
      if (kept) {
        // The rows of the place that do not describe the new content go with the old one.
        std::string digest;
        try {
          TFileStream stored(path, TFileMode::OpenRead);
          if (static_cast<std::int64_t>(stored.Size()) <= aOptions.MaxFileSize) digest = Sha1HexUpper(stored);
        } catch (const std::exception&) {
        }
        for (const PictureRecord& row : trash->TakeReplacedRows(*kept, path, digest))
          if (aOptions.ContentGone) aOptions.ContentGone(row.F_Hash);
        event.Digest = digest;
        event.Trash = kept->Id;
      }
      Audit(event);
      if (aOptions.Sync) RaiseOnFlushError(pvDataObject, FlushDirectory(path.parent_path()));
    } else if (pvHold) {
      pvHold->FPart = std::move(file);
      if (pvHold->FPath.native() != working.native()) pvHold->FPath = working;
      pvHold->FUsed = std::chrono::steady_clock::now();
    }
  }
  LogUpload(working, TickDiff(GetTickCount32(), startTick));
}

void TFileOperaHandler::FillFileInfo(TSimpleMsgPack& pvDataObject, const fs::path& pvFileName,
                                     const TFileCommandOptions& aOptions) {
  std::optional<TFileStream> opened;
  try {
    opened.emplace(pvFileName, TFileMode::OpenRead);
  } catch (const EFileOpenError&) {
    throw EFileOpenError(FileErrorText("Cannot open file", pvFileName, errno));
  }
  TFileStream& file = *opened;
  pvDataObject.SetI("info.size", static_cast<std::int64_t>(file.Size()));
  if (pvDataObject.GetB("cmd.checksum")) {
    CheckStoredSize(pvDataObject, static_cast<std::int64_t>(file.Size()), "fileName", aOptions);
    std::optional<THashingTurn> turn;
    if (static_cast<std::int64_t>(file.Size()) >= aOptions.LongHashFrom) {
      turn.emplace(aOptions.LongHashJobs);
      if (aOptions.LongHashRuns) aOptions.LongHashRuns();
    }
    pvDataObject.SetI("info.checksum", TZipTools::verifyStream(file, 0));
    file.SetPosition(0);
    pvDataObject.SetS("info.SHA1", Sha1HexUpper(file));
  }
}

void TFileOperaHandler::DoFileInfo(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions) {
  const fs::path path = ResolveFileName(pvDataObject);
  while (pvDataObject.DeleteObject("info")) {
  }
  if (!pvDataObject.GetB("cmd.checksum")) {
    // The size alone, the frequent question: one open and one fstat, where the file
    // stream would look the path up three times. The file is still opened, so one that
    // exists but cannot be read fails as before.
    const TReadOnlyFile file = OpenRegularFile(path);
    if (file.IsOpen())
      pvDataObject.SetI("info.size", static_cast<std::int64_t>(file.Size()));
    else
      pvDataObject.SetI("info.exists", -1);
    return;
  }
  if (IsFile(path))
    FillFileInfo(pvDataObject, path, aOptions);
  else
    pvDataObject.SetI("info.exists", -1);
}

void TFileOperaHandler::DoDeleteFile(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions,
                                     const TAuditWho& aWho) {
  const fs::path path = ResolveFileName(pvDataObject);
  const std::string hash = pvDataObject.GetS("filehash");
  TTrash::TTaken taken;
  try {
    taken = TTrash(PathFromUtf8(StorageDirSnapshot()), aOptions.TrashDays).Delete(path, hash);
  } catch (const std::exception& e) {
    Audit({aWho, "delete", ClientFileName(path), hash, "failed", e.what()});
    throw;
  }
  TAuditEvent event(aWho, "delete", ClientFileName(path), hash);
  event.Trash = taken.Id;
  Audit(event);
  if (taken.Rows) {
    logMessage("删除文件:" + Utf8FromPath(path));
    if (aOptions.ContentGone) aOptions.ContentGone(UpperAscii(hash));
  }
}

void TFileOperaHandler::DoListTrash(TSimpleMsgPack& pvDataObject, const TFileCommandOptions&) {
  while (pvDataObject.DeleteObject("trash")) {
  }
  const std::vector<TTrashEntry> entries = TTrashRows::List();
  // Tells a client that this server has a trash: an older one answers the command empty.
  pvDataObject.SetI("trashCount", static_cast<std::int64_t>(entries.size()));
  TSimpleMsgPack& list = *pvDataObject.ForcePathObject("trash");
  for (const TTrashEntry& entry : entries) {
    TSimpleMsgPack& item = list.Add(entry.Id);
    item.Add("original", entry.OriginalFile);
    item.Add("reason", entry.Reason);
    item.Add("time", entry.Time);
    item.Add("file", std::int64_t{entry.HasFile});
    item.Add("rows", static_cast<std::int64_t>(entry.Rows.size()));
    item.Add("hash", entry.Rows.empty() ? std::string() : entry.Rows.front().F_Hash);
  }
}

void TFileOperaHandler::DoRestoreTrash(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions,
                                       const TAuditWho& aWho) {
  const std::string id = pvDataObject.GetS("trashId");
  std::string storage = StorageDirSnapshot();
  TrimPathDelims(storage);
  if (storage.empty()) throw std::runtime_error("存储目录未设置!");
  const TTrashEntry entry = TTrash(PathFromUtf8(storage), aOptions.TrashDays).Restore(id);
  TAuditEvent event(aWho, "restore", entry.OriginalFile,
                    entry.Rows.empty() ? std::string() : entry.Rows.front().F_Hash);
  event.Trash = id;
  Audit(event);
  pvDataObject.SetS("original", entry.OriginalFile);
  pvDataObject.SetI("rows", static_cast<std::int64_t>(entry.Rows.size()));
}

void TFileOperaHandler::DoCopyFile(TSimpleMsgPack& pvDataObject, const TFileCommandOptions& aOptions,
                                   const TAuditWho& aWho) {
  const fs::path source = ResolveFileName(pvDataObject, "fileName");
  const fs::path target = ResolveFileName(pvDataObject, "newFile");
  if (!IsFile(source)) RaiseMissingFile(pvDataObject.GetS("fileName"));
  std::error_code ec;
  // A copy writes what it reads: a sparse file past the limit would fill the disk.
  const auto size = fs::file_size(source, ec);
  if (!ec) CheckStoredSize(pvDataObject, static_cast<std::int64_t>(size), "fileName", aOptions);
  ec = CopyFileReplacing(source, target);
  if (ec) throw std::runtime_error(fmt::format("System Error.  Code: {}.\n{}", ec.value(), ec.message()));
  TAuditEvent event{aWho, "copy", ClientFileName(source)};
  event.Target = ClientFileName(target);
  Audit(event);
}

}  // namespace picserver
