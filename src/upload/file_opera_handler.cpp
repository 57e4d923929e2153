#include "upload/file_opera_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "catalogue/catalogue.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_dir.h"
#include "common/text.h"
#include "common/tick.h"
#include "message/byte_stream.h"
#include "message/msgpack.h"
#include "message/zip_tools.h"

namespace picserver {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void RaiseBadPath(std::string_view pvName) {
  throw std::runtime_error(fmt::format("({})文件路径不合法!", pvName));
}

[[noreturn]] void RaiseMissingFile(std::string_view pvName) {
  throw std::runtime_error(fmt::format("({})文件不存在!", pvName));
}

// "start" of a block; negative offsets lie outside the protocol and touch nothing.
std::int64_t BlockStart(const TSimpleMsgPack& pvDataObject) {
  const std::int64_t start = pvDataObject.GetI("start");
  if (start < 0) throw std::runtime_error(fmt::format("({})起始位置不合法!", pvDataObject.GetS("fileName")));
  return start;
}

bool IsFile(const fs::path& pvPath) {
  std::error_code ec;
  return fs::is_regular_file(pvPath, ec);
}

// Upload parts being written, by path. Linux has no share-deny open, so two connections
// writing the same ".temp" at once are kept apart here instead: the second one fails at
// once, as the exclusive open fails elsewhere. Every writer of ".temp" files is in this
// process, so an in-process table is enough, and unlike an advisory file lock it also
// covers the discard at start 0 and the final rename, which act on the path rather than
// on an open file. The key is the path as ResolveFileName builds it: from the same
// setting and plain name parts, so one file always has one spelling. The table is split
// into shards, so that connections writing different files do not queue for one lock.
class TTempFileLocks {
 public:
  class TGuard {
   public:
    TGuard(TTempFileLocks& pvOwner, std::size_t aShard, std::string pvKey)
        : FOwner(pvOwner), FShard(aShard), FKey(std::move(pvKey)) {}
    ~TGuard() { FOwner.Release(FShard, FKey); }
    TGuard(const TGuard&) = delete;
    TGuard& operator=(const TGuard&) = delete;

   private:
    TTempFileLocks& FOwner;
    std::size_t FShard;
    std::string FKey;
  };

  static TTempFileLocks& Instance() {
    static TTempFileLocks locks;
    return locks;
  }

  // Empty when another request holds the path.
  std::optional<TGuard> TryAcquire(const fs::path& pvPath) {
    std::string key = pvPath.native();
    const std::size_t shard = std::hash<std::string>{}(key) % kShards;
    {
      std::lock_guard lock(FShards[shard].FLock);
      if (!FShards[shard].FHeld.insert(key).second) return std::nullopt;
    }
    return std::optional<TGuard>(std::in_place, *this, shard, std::move(key));
  }

 private:
  static constexpr std::size_t kShards = 64;

  void Release(std::size_t aShard, const std::string& pvKey) {
    std::lock_guard lock(FShards[aShard].FLock);
    FShards[aShard].FHeld.erase(pvKey);
  }

  struct TShard {
    std::mutex FLock;
    std::unordered_set<std::string> FHeld;  // guarded by FLock
  };
  std::array<TShard, kShards> FShards;
};

// Closes its descriptor (-1: none).
class TDescriptor {
 public:
  explicit TDescriptor(int aHandle = -1) : FHandle(aHandle) {}
  ~TDescriptor() { Reset(-1); }
  TDescriptor(TDescriptor&& pvOther) noexcept : FHandle(std::exchange(pvOther.FHandle, -1)) {}
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Handle() const { return FHandle; }
  void Reset(int aHandle) {
    if (FHandle >= 0) ::close(FHandle);
    FHandle = aHandle;
  }

 private:
  int FHandle;
};

// The regular file at the path, opened for reading, and its status; an empty
// descriptor when nothing regular is there (missing, a directory, a pipe), and
// EFileOpenError when a regular file is there but cannot be opened. Non-blocking, so
// that a pipe at the name cannot hold the worker.
TDescriptor OpenRegularFile(const fs::path& pvPath, struct stat& oStatus) {
  TDescriptor file(::open(pvPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.Handle() < 0) {
    if (IsFile(pvPath)) throw EFileOpenError("Cannot open file \"" + pvPath.string() + "\"");
    return file;
  }
  if (::fstat(file.Handle(), &oStatus) != 0 || !S_ISREG(oStatus.st_mode)) file.Reset(-1);
  return file;
}

// The ".temp" part of an upload, written with plain descriptor calls: a block costs an
// open, one positioned write and a close, where a file stream would also look the path
// up, seek to the end and back, and buffer. Raises the file streams' errors.
class TPartFile {
 public:
  // False when the part does not exist; EFileOpenError when it exists and cannot be opened.
  bool OpenExisting(const fs::path& pvPath) {
    FFile.Reset(::open(pvPath.c_str(), O_RDWR | O_CLOEXEC));
    if (FFile.Handle() >= 0) return true;
    if (errno == ENOENT) return false;
    throw EFileOpenError("Cannot open file \"" + pvPath.string() + "\"");
  }
  // A new or emptied part; false when it cannot be made (its directory may be missing).
  bool TryCreate(const fs::path& pvPath) {
    FFile.Reset(::open(pvPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return FFile.Handle() >= 0;
  }
  void Create(const fs::path& pvPath) {
    if (!TryCreate(pvPath)) throw EFileCreateError("Cannot create file \"" + pvPath.string() + "\"");
  }
  // Bytes at aOffset; a gap before them reads as zeros.
  void WriteAt(std::span<const std::uint8_t> pvBytes, std::uint64_t aOffset) {
    while (!pvBytes.empty()) {
      const ssize_t written = ::pwrite(FFile.Handle(), pvBytes.data(), pvBytes.size(), static_cast<off_t>(aOffset));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) throw EStreamWriteError("Stream write error");
      pvBytes = pvBytes.subspan(static_cast<std::size_t>(written));
      aOffset += static_cast<std::uint64_t>(written);
    }
  }

 private:
  TDescriptor FFile;
};

}  // namespace

std::string Sha1HexUpper(TStream& pvStream) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 not available");
  std::vector<std::uint8_t> piece(64 * 1024);
  for (;;) {
    const std::size_t got = pvStream.Read(piece.data(), piece.size());
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), piece.data(), got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return HexUpper(std::string_view(reinterpret_cast<const char*>(digest), length));
}

void TFileOperaHandler::TrimPathDelims(std::string& pvPath) {
  while (!pvPath.empty() && (pvPath.back() == '/' || pvPath.back() == '\\')) pvPath.pop_back();
}

fs::path TFileOperaHandler::ResolveFileName(const TSimpleMsgPack& pvDataObject, std::string_view pvField) {
  const std::string name = pvDataObject.GetS(pvField);
  std::string catalog = pvDataObject.GetS("catalog");
  std::string storage = StorageDirSnapshot();
  TrimPathDelims(storage);
  if (storage.empty()) throw std::runtime_error("存储目录未设置!");
  const fs::path root = PathFromUtf8(storage);

  TrimPathDelims(catalog);
  if (IsUnsafeOutsideName(catalog)) RaiseBadPath(catalog);
  // A name without a file part would resolve to a directory, and its upload part
  // ("<dir>.temp") would land beside the storage directory instead of inside it.
  if (IsUnsafeOutsideName(name) || SplitOutsideName(name).empty()) RaiseBadPath(name);
  auto path = ConfinedJoin(root, catalog.empty() ? name : catalog + '/' + name);
  if (!path) RaiseBadPath(name);
  return *path;
}

void TFileOperaHandler::ForceFileDir(const fs::path& pvFileName) {
  std::string directory = pvFileName.parent_path().string();
  TrimPathDelims(directory);
  if (!directory.empty()) fs::create_directories(fs::path(directory));
}

void TFileOperaHandler::Execute(TSimpleMsgPack& pvDataObject) {
  switch (pvDataObject.ForcePathObject("cmd.index")->AsInteger()) {
    case 1:
      DoDownloadBlock(pvDataObject);
      break;
    case 2:
      DoUploadBlock(pvDataObject);
      pvDataObject.DeleteObject("data");
      break;
    case 3:
      DoFileInfo(pvDataObject);
      break;
    case 4:
      DoDeleteFile(pvDataObject);
      break;
    case 5:
      DoCopyFile(pvDataObject);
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
  struct stat status {};
  const TDescriptor file = OpenRegularFile(path, status);
  if (file.Handle() < 0) RaiseMissingFile(pvDataObject.GetS("fileName"));

  pvDataObject.clear();
  const auto size = static_cast<std::int64_t>(status.st_size);
  pvDataObject.SetI("fileSize", size);
  const std::int64_t blockSize = start >= size ? 0 : std::min(kDownloadBlockSize, size - start);
  logMessage(fmt::format("size:{}/{}", blockSize, start), "debug_output");
  TSimpleMsgPack* data = pvDataObject.ForcePathObject("data");
  if (blockSize == 0) {
    data->SetAsBytes(TBytes{});
  } else {
    auto block = std::make_shared<TMemoryStream::TStorage>(static_cast<std::size_t>(blockSize));
    std::size_t got = 0;
    while (got < block->size()) {
      const ssize_t n = ::pread(file.Handle(), block->data() + got, block->size() - got, static_cast<off_t>(start) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw EStreamReadError("Stream read error");  // the file shrank meanwhile
      got += static_cast<std::size_t>(n);
    }
    data->SetAsSharedBytes(block, *block);
  }
  pvDataObject.SetI("blockSize", blockSize);
}

void TFileOperaHandler::DoUploadBlock(TSimpleMsgPack& pvDataObject) {
  const fs::path path = ResolveFileName(pvDataObject);
  const std::int64_t start = BlockStart(pvDataObject);
  const std::uint32_t startTick = GetTickCount32();

  fs::path working = path;
  working += ".temp";
  auto guard = TTempFileLocks::Instance().TryAcquire(working);
  if (!guard)
    throw std::runtime_error(fmt::format(
        "Cannot open file \"{}\". The process cannot access the file because it is being used by another process",
        Utf8FromPath(working)));

  {
    // The directory chain is made only when the part cannot be opened or created
    // without it, which saves the common case a look at every directory.
    TPartFile file;
    // A new upload of the name (start 0) discards an earlier partial one: the part is
    // created empty. The stored file itself stays until the last block replaces it, so
    // an aborted re-upload loses nothing.
    const bool open = start != 0 && file.OpenExisting(working);
    if (!open && !file.TryCreate(working)) {
      // Another connection may be making the same directories right now; both
      // calls succeed, and a second failure is the real one.
      ForceFileDir(path);
      file.Create(working);
    }
    if (const TSimpleMsgPack* data = pvDataObject.GetO("data"))
      file.WriteAt(data->ValueBytes(), static_cast<std::uint64_t>(start));
  }
  if (pvDataObject.GetB("eof")) {
    std::error_code ec;
    // One atomic step that also replaces an earlier stored file of the name.
    fs::rename(working, path, ec);
    if (ec)
      throw std::runtime_error(fmt::format("({})文件改名失败:{}", pvDataObject.GetS("fileName"), ec.message()));
  }
  logMessage(fmt::format("文件上传:{}({} ms)", Utf8FromPath(working), TickDiff(GetTickCount32(), startTick)));
}

void TFileOperaHandler::FillFileInfo(TSimpleMsgPack& pvDataObject, const fs::path& pvFileName) {
  TFileStream file(pvFileName, TFileMode::OpenRead);
  pvDataObject.SetI("info.size", static_cast<std::int64_t>(file.Size()));
  if (pvDataObject.GetB("cmd.checksum")) {
    pvDataObject.SetI("info.checksum", TZipTools::verifyStream(file, 0));
    file.SetPosition(0);
    pvDataObject.SetS("info.SHA1", Sha1HexUpper(file));
  }
}

void TFileOperaHandler::DoFileInfo(TSimpleMsgPack& pvDataObject) {
  const fs::path path = ResolveFileName(pvDataObject);
  while (pvDataObject.DeleteObject("info")) {
  }
  if (!pvDataObject.GetB("cmd.checksum")) {
    // The size alone, the frequent question: one open and one fstat, where the file
    // stream would look the path up three times. The file is still opened, so one that
    // exists but cannot be read fails as before.
    struct stat status {};
    if (OpenRegularFile(path, status).Handle() >= 0)
      pvDataObject.SetI("info.size", static_cast<std::int64_t>(status.st_size));
    else
      pvDataObject.SetI("info.exists", -1);
    return;
  }
  if (IsFile(path))
    FillFileInfo(pvDataObject, path);
  else
    pvDataObject.SetI("info.exists", -1);
}

void TFileOperaHandler::DoDeleteFile(TSimpleMsgPack& pvDataObject) {
  const fs::path path = ResolveFileName(pvDataObject);
  if (IsFile(path)) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  if (TQueryHelp::DeleteByHash(pvDataObject.GetS("filehash"))) logMessage("删除文件:" + Utf8FromPath(path));
}

void TFileOperaHandler::DoCopyFile(TSimpleMsgPack& pvDataObject) {
  const fs::path source = ResolveFileName(pvDataObject, "fileName");
  const fs::path target = ResolveFileName(pvDataObject, "newFile");
  if (!IsFile(source)) RaiseMissingFile(pvDataObject.GetS("fileName"));
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) throw std::runtime_error(fmt::format("System Error.  Code: {}.\n{}", ec.value(), ec.message()));
}

}  // namespace picserver
