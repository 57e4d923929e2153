#include "browse/get_image.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_dir.h"
#include "common/text.h"
#include "common/thread_annotations.h"

namespace picserver {

namespace fs = std::filesystem;

namespace {

const char kBillNotFound[] = "未找到单子";
// The catalogue has logged the reason already ("Error: ..."); the client learns only
// that the lookup failed.
const char kQueryFailed[] = "catalogue query failed";

// Enough of a file's start for every signature PictureContentType knows.
constexpr std::size_t kSignatureBytes = 12;

// Where the catalogue last said a digest's picture is, and the identity of the file found
// there, so that a picture asked again is opened without a catalogue query. An entry
// counts only while the file at its path is still that file (a picture removed, moved or
// rewritten, by this process or another, sends the next request to the catalogue) and
// for a few seconds at most, so that a row removed with its file left behind is noticed
// soon as well. An entry made by a thumbnail's lookup knows the row alone (no Path):
// a thumbnail needs only that the row is there, its picture is not opened.
class TStoredPathCache {
 public:
  // What a hit reads comes first, so that it shares cache lines with the digest.
  struct TEntry {
    std::chrono::steady_clock::time_point Confirmed;
    std::uint64_t Storage = 0;  // StorageDirGeneration when kept
    // The picture's type, found when it was kept; valid as long as Identity is.
    const char* ContentType = nullptr;
    TFileIdentity Identity;
    fs::path Path;  // where the row led, confined to the archive when it was kept; empty: not opened
    std::string BaseDir, FullName;
  };
  static constexpr std::chrono::seconds kTrustFor{5};
  static constexpr std::size_t kMostEntries = 100'000;

  // The entry, or nothing; with withPath, an entry that knows the row alone counts as
  // none. The entry stays valid until this thread's next call on the cache. With
  // sharedOnly the thread's own table is neither looked in nor made: for the workers,
  // which see a digest only after an I/O thread has missed it, and would otherwise each
  // hold a table (192 KiB) and old entries that it keeps alive.
  //
  // A thread looks in a table of its own first, which points at entries of the shared
  // one: a hit then takes no lock, writes nothing that other threads read and follows
  // no chain of nodes. At 20 KB with 256 connections the shared table's lock, the
  // entries' reference counts and the nodes of its buckets missed the I/O threads'
  // caches on every request, about 0.8 us of the 20 a request cost. A thread's entry is
  // as trustworthy as the shared one it came from: each is checked for its age the same
  // way (and its file by the caller), and a Forget anywhere empties every thread's
  // table before that thread's next lookup.
  const TEntry* Find(const std::string& digest, bool withPath, bool sharedOnly = false) {
    const std::size_t hash = std::hash<std::string>{}(digest);
    const auto now = std::chrono::steady_clock::now();
    if (sharedOnly) {
      TEntryPtr& held = HeldShared();
      held = FindShared(digest, hash, now);
      return !held || (withPath && held->Entry.Path.empty()) ? nullptr : &held->Entry;
    }
    TThreadTable& mine = ThreadTable();
    const std::uint64_t forgotten = FForgotten.load(std::memory_order_acquire);
    if (mine.Forgotten != forgotten) {
      mine.Slots.assign(mine.Slots.size(), {});
      mine.Forgotten = forgotten;
    }
    if (mine.Slots.empty()) mine.Slots.resize(kThreadSets * kThreadWays);
    TThreadSlot* set = &mine.Slots[(hash / kShards) % kThreadSets * kThreadWays];
    for (std::size_t way = 0; way < kThreadWays; ++way) {
      TThreadSlot& slot = set[way];
      if (!slot.Entry || slot.Hash != hash || !slot.Entry->Is(digest)) continue;
      const TEntry& entry = slot.Entry->Entry;
      if (Trusted(*slot.Entry, now) && (!withPath || !entry.Path.empty())) return &entry;
      slot = {};
      break;
    }
    TEntryPtr shared = FindShared(digest, hash, now);
    if (!shared) return nullptr;
    const TEntry* entry = &shared->Entry;
    // The newest first; the oldest gives way.
    for (std::size_t way = kThreadWays - 1; way > 0; --way) set[way] = std::move(set[way - 1]);
    set[0] = {hash, std::move(shared)};
    return withPath && entry->Path.empty() ? nullptr : entry;
  }
  void Keep(const std::string& digest, TEntry entry) { Put(digest, std::move(entry), true); }
  // The row alone, as a thumbnail's lookup finds it; an entry that another request has
  // just kept (with its file) stays as it is.
  void KeepRow(const std::string& digest, const std::string& baseDir, const std::string& fullName) {
    TEntry entry;
    entry.Storage = StorageDirGeneration();
    entry.BaseDir = baseDir;
    entry.FullName = fullName;
    entry.Confirmed = std::chrono::steady_clock::now();
    Put(digest, std::move(entry), false);
  }
  void Forget(const std::string& digest) {
    {
      auto& shard = ShardOf(std::hash<std::string>{}(digest));
      TMutexLock lock(shard.Lock);
      shard.Entries.erase(digest);
    }
    // After the erase: a thread that sees the new count finds the entry gone.
    FForgotten.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  // An entry as kept, with its digest, which a thread's table compares: a digest of
  // SHA-1's length in place, where the entry's first fields are.
  struct TKept {
    TKept(TEntry entry, const std::string& digest)
        : TrustedUntil(entry.Confirmed + kTrustFor - Spread(digest, entry.Confirmed)), Entry(std::move(entry)) {
      if (digest.size() <= sizeof Key) {
        KeyLength = static_cast<std::uint8_t>(digest.size());
        std::copy(digest.begin(), digest.end(), Key);
      } else {
        KeyLength = kLongKey;
        LongKey = digest;
      }
    }
    bool Is(const std::string& digest) const {
      return KeyLength == kLongKey ? digest == LongKey : std::string_view(Key, KeyLength) == digest;
    }
    // Up to half the trust less, differing from entry to entry and from one keeping to
    // the next: pictures first asked together (a page's, or every one at a server's
    // start) are otherwise asked of the catalogue again all at once, every 5 s. With
    // 1000 pictures of 20 KB at 256 connections on a busy machine, that sent some 1000
    // requests to the workers within 0.2 s, each waiting its turn there; with a fifth
    // of the trust as the spread they still came in bursts of a second.
    static std::chrono::microseconds Spread(const std::string& digest, std::chrono::steady_clock::time_point at) {
      std::uint64_t mixed =
          std::hash<std::string>{}(digest) ^ static_cast<std::uint64_t>(at.time_since_epoch().count());
      // splitmix64's finish, so that neighbouring times spread as far as any.
      mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
      mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
      mixed ^= mixed >> 31;
      const auto span = std::chrono::duration_cast<std::chrono::microseconds>(kTrustFor) / 2;
      return std::chrono::microseconds(static_cast<std::int64_t>(mixed % static_cast<std::uint64_t>(span.count())));
    }
    static constexpr std::uint8_t kLongKey = 255;
    const std::chrono::steady_clock::time_point TrustedUntil;
    std::uint8_t KeyLength = 0;
    char Key[40];
    TEntry Entry;
    std::string LongKey;
  };
  using TEntryPtr = std::shared_ptr<const TKept>;
  static constexpr std::size_t kShards = 16;
  struct TShard {
    TMutex Lock;
    std::unordered_map<std::string, TEntryPtr> Entries GUARDED_BY(Lock);
  };
  // A thread's table: sets of a few slots, a digest's set by its hash; made on the
  // thread's first lookup.
  static constexpr std::size_t kThreadSets = 4096, kThreadWays = 2;
  struct TThreadSlot {
    std::size_t Hash = 0;
    TEntryPtr Entry;
  };
  struct TThreadTable {
    std::uint64_t Forgotten = 0;  // FForgotten when last emptied
    std::vector<TThreadSlot> Slots;
  };
  static TThreadTable& ThreadTable() {
    thread_local TThreadTable table;
    return table;
  }
  // What a lookup in the shared table alone gave, held until the thread's next one.
  static TEntryPtr& HeldShared() {
    thread_local TEntryPtr held;
    return held;
  }
  static bool Trusted(const TKept& kept, std::chrono::steady_clock::time_point now) {
    return now <= kept.TrustedUntil && kept.Entry.Storage == StorageDirGeneration();
  }
  TEntryPtr FindShared(const std::string& digest, std::size_t hash, std::chrono::steady_clock::time_point now) {
    auto& shard = ShardOf(hash);
    TMutexLock lock(shard.Lock);
    auto it = shard.Entries.find(digest);
    if (it == shard.Entries.end()) return nullptr;
    if (!Trusted(*it->second, now)) {
      shard.Entries.erase(it);
      return nullptr;
    }
    return it->second;
  }
  TShard& ShardOf(std::size_t hash) { return FShards[hash % kShards]; }
  void Put(const std::string& digest, TEntry entry, bool replace) {
    auto kept = std::make_shared<const TKept>(std::move(entry), digest);
    auto& shard = ShardOf(std::hash<std::string>{}(digest));
    TMutexLock lock(shard.Lock);
    // Bounded crudely: a full table starts again, as every entry is cheap to find again.
    if (shard.Entries.size() >= kMostEntries / kShards) shard.Entries.clear();
    if (replace)
      shard.Entries.insert_or_assign(digest, std::move(kept));
    else
      shard.Entries.try_emplace(digest, std::move(kept));
  }

  TShard FShards[kShards];
  // Forgets so far, for the threads' tables.
  std::atomic<std::uint64_t> FForgotten{0};
};

TStoredPathCache& StoredPaths() {
  static TStoredPathCache cache;
  return cache;
}

// Trailing blanks do not count when the catalogue compares a file name (as in SQL
// Server), whichever backend holds it.
std::string WithoutTrailingSpaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

TStoredPicture GetImage::OpenStoredPicture(const std::string& aBaseDir, const std::string& aFullName, bool logPath,
                                           bool keepOpen, fs::path* opened) {
  fs::path archive = PathFromUtf8(StorageDirSnapshot()) / "uploaded";
  std::string baseDir = Trim(aBaseDir);
  std::string fullName = Trim(aFullName);
  std::string relative = baseDir.empty() ? fullName : baseDir + "\\" + fullName;
  auto path = ConfinedJoin(archive, relative);
  if (!path) throw TClientError("(" + PrintableName(relative) + ")文件路径不合法!");
  TStoredPicture picture;
  std::error_code error;
  if (!picture.File.Open(*path, error)) {
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
      throw TPictureGone("stored file \"" + ClientFileName(*path) + "\" is gone: " + error.message());
    throw TClientError(FileErrorText("Cannot open file", *path,
                                     error == std::errc::invalid_argument ? "Not a regular file" : error.message()));
  }
  // Logged once the file is open, as a path that cannot be opened raises first.
  if (logPath) logMessage(Utf8FromPath(*path));
  if (opened) *opened = *path;
  if (keepOpen) return picture;
  LoadPicture(picture, {}, ClientFileName(*path));
  return picture;
}

void GetImage::LoadPicture(TStoredPicture& picture, std::string_view what, std::string_view name,
                           const char* knownType) {
  picture.Size = picture.File.Size();
  try {
    if (picture.Size < FSendFileFrom) {
      // Read as it is at the time of reading: a file that shrinks meanwhile gives what
      // was there, never a read past its end.
      picture.Bytes.Data.reset(new char[std::max<std::uint64_t>(picture.Size, 1)]);
      picture.Bytes.Size = picture.File.ReadAt(0, picture.Bytes.Data.get(), picture.Size);
      picture.Size = picture.Bytes.Size;
      picture.File.Close();
      picture.ContentType =
          PictureContentType({picture.Bytes.Data.get(), std::min(picture.Bytes.Size, kSignatureBytes)});
    } else if (knownType) {
      picture.ContentType = knownType;
    } else {
      char head[kSignatureBytes];
      auto got = picture.File.ReadAt(0, head, sizeof head);
      picture.ContentType = PictureContentType({head, got});
    }
  } catch (const std::system_error& failure) {
    throw TClientError(
        NamedFileErrorText("Cannot read file", std::string(what) + std::string(name), failure.code().message()));
  }
}

struct GetImage::TFound {
  TStoredPicture Picture;
  std::string BaseDir, FullName;
  fs::path Path;
  std::uint64_t Storage = 0;  // StorageDirGeneration before the path was made
};

std::optional<GetImage::TFound> GetImage::FindByDigest(const std::string& digest) {
  auto rows = TQueryHelp::GetByHash(digest);
  if (!rows) throw TClientError(kQueryFailed);
  if (rows->Rows.empty()) return std::nullopt;
  std::string reasons;
  for (const PictureRecord& row : rows->Rows) {
    TFound found;
    // Taken before the path is made from the storage directory, so that a directory
    // published meanwhile leaves a kept place already stale.
    found.Storage = StorageDirGeneration();
    try {
      found.Picture = OpenStoredPicture(row.F_BaseDir, row.F_FullName, false, true, &found.Path);
    } catch (const TPictureGone& gone) {
      reasons += (reasons.empty() ? "" : "; ") + std::string(gone.what());
      continue;
    }
    // A file of another size is other content (replaced under its row): the digest
    // would then name bytes that are not its own. The same size is taken on trust, as
    // hashing the file on every request would cost what sending it does.
    const std::uint64_t size = found.Picture.File.Size();
    if (!row.IsNull(TPictureField::F_Size) && static_cast<std::int32_t>(size) != row.F_Size) {
      reasons += (reasons.empty() ? "" : "; ") + std::string("stored file \"") + ClientFileName(found.Path) +
                 "\" holds " + std::to_string(size) + " bytes where its row says " + std::to_string(row.F_Size) +
                 ": other content";
      continue;
    }
    found.BaseDir = row.F_BaseDir;
    found.FullName = row.F_FullName;
    return found;
  }
  throw TPictureGone(digest + ": " + reasons);
}

void GetImage::ForgetKnownPlace(const std::string& aDigest) { StoredPaths().Forget(aDigest); }

std::optional<TThumbnailFound> GetImage::thumbnail(const std::string& aHashValue, int width,
                                                   const TThumbnailCache& cache) {
  TThumbnailFound found;
  found.Digest = UpperAscii(aHashValue);
  const std::string& digest = found.Digest;
  std::string baseDir, fullName;
  // The row is looked up even for a cached thumbnail (or was, a moment ago), so that a
  // picture gone from the catalogue is gone here too.
  if (auto known = StoredPaths().Find(digest, false)) {
    baseDir = known->BaseDir;
    fullName = known->FullName;
  } else if (TQueryHelp::GetValueByHash(digest, baseDir, fullName)) {
    StoredPaths().KeepRow(digest, baseDir, fullName);
  } else {
    return std::nullopt;
  }
  if (auto cached = cache.Cached(digest, width)) {
    found.Kept.emplace();
    found.Kept->File = std::move(cached->File);
    LoadPicture(*found.Kept, "thumbnail of ", digest);
    return found;
  }
  cache.CheckRemembered(digest);
  // Made only from a file that is the digest's content, as a kept thumbnail outlives it.
  auto source = FindByDigest(digest);
  if (!source) return std::nullopt;
  found.Source = std::move(source->Picture.File);
  return found;
}

TStoredPicture GetImage::makeThumbnail(const TThumbnailFound& found, int width, const TThumbnailCache& cache) {
  auto made = cache.Make(found.Digest, width, found.Source);
  TStoredPicture thumbnail;
  thumbnail.Size = made.Bytes.size();
  thumbnail.ContentType = PictureContentType(std::string_view(made.Bytes).substr(0, kSignatureBytes));
  thumbnail.Bytes.Data.reset(new char[std::max<std::size_t>(made.Bytes.size(), 1)]);
  std::copy(made.Bytes.begin(), made.Bytes.end(), thumbnail.Bytes.Data.get());
  thumbnail.Bytes.Size = made.Bytes.size();
  return thumbnail;
}

const char* PictureContentType(std::string_view head) {
  if (head.size() >= 3 && head.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (head.size() >= 8 && head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return "image/png";
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return "image/webp";
  return "application/octet-stream";
}

std::optional<TStoredPicture> GetImage::hash(const std::string& aHashValue) {
  if (aHashValue == "test") {
    auto packet = TQueryHelp::GetFirstRow();
    if (!packet) throw TClientError(kQueryFailed);
    std::string baseDir, fullName;
    if (!packet->Rows.empty()) {
      baseDir = packet->Rows.front().F_BaseDir;
      fullName = packet->Rows.front().F_FullName;
    }
    return OpenStoredPicture(baseDir, fullName, true);
  }
  // sha1sum prints lower case; the catalogue holds digests upper-case.
  std::string digest = UpperAscii(aHashValue);
  if (auto known = hashKnown(digest, true)) return known;
  auto found = FindByDigest(digest);
  if (!found) return std::nullopt;
  TStoredPicture& picture = found->Picture;
  // Taken while the file is open: a small one is closed once read.
  const TFileIdentity identity = picture.File.Identity();
  LoadPicture(picture, {}, found->FullName);
  StoredPaths().Keep(digest, {.Confirmed = std::chrono::steady_clock::now(),
                              .Storage = found->Storage,
                              .ContentType = picture.ContentType,
                              .Identity = identity,
                              .Path = found->Path,
                              .BaseDir = found->BaseDir,
                              .FullName = found->FullName});
  return std::move(picture);
}

std::optional<TStoredPicture> GetImage::hashKnown(const std::string& digest, bool sharedOnly) {
  // Not a row known from a thumbnail's lookup alone: that picture's file was never opened.
  const auto* known = StoredPaths().Find(digest, true, sharedOnly);
  if (!known) return std::nullopt;
  try {
    TStoredPicture picture;
    std::error_code error;
    if (picture.File.Open(known->Path, error) && picture.File.Identity() == known->Identity) {
      LoadPicture(picture, {}, known->FullName, known->ContentType);
      return picture;
    }
  } catch (const std::exception&) {
    // Unreadable: the catalogue decides.
  }
  StoredPaths().Forget(digest);
  return std::nullopt;
}

std::optional<TStoredPicture> GetImage::thumbnailKnown(const std::string& digest, int width,
                                                       const TThumbnailCache& cache) {
  if (!StoredPaths().Find(digest, false)) return std::nullopt;
  auto cached = cache.Cached(digest, width);
  if (!cached) return std::nullopt;
  TStoredPicture thumbnail;
  thumbnail.File = std::move(cached->File);
  LoadPicture(thumbnail, "thumbnail of ", digest);
  return thumbnail;
}

std::optional<TStoredPicture> GetImage::fullname(const std::string& aFullName) {
  std::string baseDir;
  if (!TQueryHelp::GetValueByFullName(WithoutTrailingSpaces(aFullName), baseDir)) return std::nullopt;
  return OpenStoredPicture(baseDir, aFullName, false);
}

TDataSetList GetImage::BillRows(std::optional<TDataPacket> packet) {
  if (!packet) throw TClientError(kQueryFailed);
  TDataSetList list;
  if (packet->Rows.empty()) {
    FMetadata.ResponseContent = kBillNotFound;
    // The charset lets a browser show the text as it is meant; the type stays text/html.
    FMetadata.ResponseContentType = "text/html; charset=utf-8";
  } else {
    list.push_back({"key", std::move(*packet)});
  }
  return list;
}

TDataSetList GetImage::key(const std::string& akeyid, const std::string& aAction) {
  return BillRows(TQueryHelp::GetBill(akeyid, aAction));
}

TDataSetList GetImage::keyid(const std::string& akeyid) { return BillRows(TQueryHelp::GetBill(akeyid)); }

namespace {

// Rows a page of /GetImage/all reads: about 300 KiB of JSON.
constexpr std::size_t kAllPageRows = 1000;

// {"result":[{"all":[ROW,...]}]}, as DataSetListJson writes it, a page at a time.
class TAllRows final : public TBodyStream {
 public:
  TAllRows(TScanSlots::TSlot slot, TDataPacket first) : FSlot(std::move(slot)), FPage(std::move(first)) {}

  bool Next(std::string& out) override {
    if (!FOpened) {
      out += R"({"result":[{"all":[)";
      FOpened = true;
    } else {
      auto page = TQueryHelp::GetRowsAfterKey(FAfter, kAllPageRows);
      if (!page) throw TClientError(kQueryFailed);
      FPage = std::move(*page);
    }
    for (const PictureRecord& row : FPage.Rows) {
      if (FAny) out += ',';
      FAny = true;
      // The form of DataSetListJson's whole dump, element by element.
      out += JsonText(RowJson(row));
    }
    const bool last = FPage.Rows.size() < kAllPageRows;
    if (!last) FAfter = FPage.Rows.back().F_AUTOID;
    FPage = {};
    if (last) out += "]}]}";
    return !last;
  }

 private:
  TScanSlots::TSlot FSlot;
  TDataPacket FPage;   // the page read by all(), until the first piece
  std::string FAfter;  // the key of the last row sent
  bool FOpened = false;
  bool FAny = false;
};

}  // namespace

std::unique_ptr<TBodyStream> GetImage::all(TScanSlots& scans) {
  auto slot = scans.TryTake();
  if (!slot) throw TScansBusy("too many catalogue listings at once");
  auto first = TQueryHelp::GetRowsAfterKey({}, kAllPageRows);
  if (!first) throw TClientError(kQueryFailed);
  return std::make_unique<TAllRows>(std::move(*slot), std::move(*first));
}

}  // namespace picserver
