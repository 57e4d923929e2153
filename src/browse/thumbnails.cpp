#include "browse/thumbnails.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <tuple>
#include <vector>

#include "browse/picture_decoder.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/thread_annotations.h"
#include "platform/working_set.h"

namespace picserver {

namespace fs = std::filesystem;

namespace {

// A name unique among writers of this process and others, so a half-written file is
// never seen under the entry's name.
std::string TemporaryName() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 engine(std::random_device{}());
  return ".tmp-" + std::to_string(engine()) + "-" + std::to_string(counter++);
}

// Writes bytes under path through a temporary file and a rename; false on any failure.
bool WriteAtomically(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return false;
  fs::path temporary = path.parent_path() / TemporaryName();
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      fs::remove(temporary, error);
      return false;
    }
  }
  fs::rename(temporary, path, error);
  if (error) fs::remove(temporary, error);
  return !error;
}

// Decoding leaves megabytes free in the workers' arenas (and in libvips's threads'),
// which glibc would keep for good. They go back to the system when the last thumbnail
// being made is done: once per burst of them, since each return costs the next
// decoding its page faults (done after every one, the first thumbnails of the benchmark
// fell from about 0.95 to 0.84 of a bare libvips loop's rate).
class TDecoding {
 public:
  TDecoding() { FInFlight.fetch_add(1, std::memory_order_relaxed); }
  ~TDecoding() {
    if (FInFlight.fetch_sub(1, std::memory_order_acq_rel) == 1) ReleaseFreeMemory();
  }
  TDecoding(const TDecoding&) = delete;
  TDecoding& operator=(const TDecoding&) = delete;

 private:
  static inline std::atomic<int> FInFlight{0};
};

// The pictures being decoded at once take their costs out of one budget: a picture
// waits until its cost fits, so that many at once hold about what one of the limit holds.
class TPixelBudget {
 public:
  explicit TPixelBudget(std::uint64_t capacity) : FCapacity(std::max<std::uint64_t>(capacity, 1)) {}
  // A cost above the whole budget (a limit lowered meanwhile) waits for all of it.
  std::uint64_t Take(std::uint64_t cost) {
    cost = std::min(cost, FCapacity);
    TMutexLock lock(FLock);
    FFreed.Wait(lock, [&]() REQUIRES(FLock) { return FUsed + cost <= FCapacity; });
    FUsed += cost;
    return cost;
  }
  void Give(std::uint64_t taken) {
    {
      TMutexLock lock(FLock);
      FUsed -= taken;
    }
    FFreed.NotifyAll();
  }

 private:
  const std::uint64_t FCapacity;
  TMutex FLock;
  TCondition FFreed;
  std::uint64_t FUsed GUARDED_BY(FLock) = 0;
};

class TBudgetHold {
 public:
  TBudgetHold(TPixelBudget& budget, std::uint64_t cost) : FBudget(budget), FTaken(budget.Take(cost)) {}
  ~TBudgetHold() { FBudget.Give(FTaken); }
  TBudgetHold(const TBudgetHold&) = delete;
  TBudgetHold& operator=(const TBudgetHold&) = delete;

 private:
  TPixelBudget& FBudget;
  const std::uint64_t FTaken;
};

std::string ReadWhole(const fs::path& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  if (!found) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// What copies of a cache share: the budget, and the bytes its directory holds.
struct TThumbnailCache::TShared {
  explicit TShared(std::uint64_t maxPixels) : Budget(maxPixels) {}
  TPixelBudget Budget;
  TMutex Lock;
  std::optional<std::uint64_t> Held GUARDED_BY(Lock);  // counted once, at the first thumbnail kept
  bool Evicting GUARDED_BY(Lock) = false;
};

TPictureHeader ReadPictureHeader(const TReadOnlyFile& picture) { return TPictureDecoder(picture).Header(); }

std::string MakeThumbnail(const TReadOnlyFile& picture, int width) { return TPictureDecoder(picture).Thumbnail(width); }

bool IsThumbnailWidth(int width) {
  return std::find(std::begin(kThumbnailWidths), std::end(kThumbnailWidths), width) != std::end(kThumbnailWidths);
}

TThumbnailCache::TThumbnailCache(fs::path dir, TThumbnailLimits limits)
    : FDir(std::move(dir)), FLimits(limits), FShared(std::make_shared<TShared>(limits.MaxPixels)) {}

std::optional<TThumbnail> TThumbnailCache::Cached(const std::string& digest, int width) const {
  if (FDir.empty()) return std::nullopt;
  const std::string entry = ThumbnailEntry(FDir, digest, width);
  if (entry.empty()) return std::nullopt;
  TThumbnail thumbnail;
  std::error_code error;
  if (!thumbnail.File.Open(entry.c_str(), error)) return std::nullopt;
  return thumbnail;
}

void TThumbnailCache::CheckRemembered(const std::string& digest) const {
  // The digest names the content, so a picture that failed once fails again: the reason
  // is kept instead of decoding it on every request.
  if (FDir.empty() || !IsThumbnailDigest(digest)) return;
  bool found = false;
  std::string reason = ReadWhole(ThumbnailMarkPath(FDir, digest, TThumbnailMark::Unreadable), found);
  if (found) throw TThumbnailUnreadable(reason.empty() ? "not a picture libvips can read" : reason);
  // A too large picture's mark begins with its cost, and counts while the limit is below it.
  std::string mark = ReadWhole(ThumbnailMarkPath(FDir, digest, TThumbnailMark::TooLarge), found);
  if (!found) return;
  const auto newline = mark.find('\n');
  std::uint64_t cost = 0;
  try {
    cost = std::stoull(mark.substr(0, newline));
  } catch (const std::exception&) {
    cost = ~std::uint64_t{0};
  }
  if (cost > FLimits.MaxPixels)
    throw TThumbnailTooLarge(newline == std::string::npos ? "the picture is too large" : mark.substr(newline + 1));
}

void TThumbnailCache::Remember(const std::string& digest, const TThumbnailUnreadable& failure,
                               std::uint64_t cost) const {
  if (FDir.empty() || !IsThumbnailDigest(digest)) return;
  if (dynamic_cast<const TThumbnailTooLarge*>(&failure))
    WriteAtomically(ThumbnailMarkPath(FDir, digest, TThumbnailMark::TooLarge),
                    std::to_string(cost) + "\n" + failure.what());
  else
    WriteAtomically(ThumbnailMarkPath(FDir, digest, TThumbnailMark::Unreadable), failure.what());
}

TThumbnail TThumbnailCache::Make(const std::string& digest, int width, const TReadOnlyFile& picture) const {
  CheckRemembered(digest);
  TThumbnail thumbnail;
  std::uint64_t cost = 0;
  try {
    TPictureDecoder decoder(picture);
    const TPictureHeader& header = decoder.Header();
    cost = header.Cost();
    if (cost > FLimits.MaxPixels)
      throw TThumbnailTooLarge(
          "the picture is too large: " + std::to_string(header.Width) + " x " + std::to_string(header.Height) +
          " pixels" + (header.DecodedWhole ? ", decoded whole, counts as " + std::to_string(cost) : std::string()) +
          "; the limit is " + std::to_string(FLimits.MaxPixels) + " (ThumbnailMaxPixels)");
    TBudgetHold hold(FShared->Budget, cost);
    TDecoding decoding;
    thumbnail.Bytes = decoder.Thumbnail(width);
  } catch (const TThumbnailUnreadable& failure) {
    Remember(digest, failure, cost);
    throw;
  }
  const std::string entry = FDir.empty() ? std::string() : ThumbnailEntry(FDir, digest, width);
  if (entry.empty()) return thumbnail;
  if (!WriteAtomically(PathFromUtf8(entry), thumbnail.Bytes))
    logMessage("browse: cannot keep a thumbnail in " + Utf8FromPath(FDir));
  else
    Account(thumbnail.Bytes.size());
  return thumbnail;
}

void TThumbnailCache::Account(std::uint64_t bytes) const {
  if (FLimits.CacheBytes == 0) return;
  {
    TMutexLock lock(FShared->Lock);
    if (FShared->Held) *FShared->Held += bytes;
    // One thread counts or evicts at a time; the others only add to the count.
    if (FShared->Evicting || (FShared->Held && *FShared->Held <= FLimits.CacheBytes)) return;
    FShared->Evicting = true;
  }
  struct TKept {
    fs::file_time_type Made;
    std::uint64_t Size;
    fs::path Path;
  };
  std::vector<TKept> kept;
  std::uint64_t held = 0;
  std::error_code error;
  for (int width : kThumbnailWidths) {
    for (fs::recursive_directory_iterator it(FDir / std::to_string(width), error), end; !error && it != end;
         it.increment(error)) {
      if (!it->is_regular_file(error) || it->path().filename().native().front() == '.') continue;
      const auto size = it->file_size(error);
      const auto made = it->last_write_time(error);
      if (error) {
        error.clear();
        continue;
      }
      held += size;
      kept.push_back({made, size, it->path()});
    }
    error.clear();
  }
  std::uint64_t removed = 0, freed = 0;
  if (held > FLimits.CacheBytes) {
    const std::uint64_t target = FLimits.CacheBytes - FLimits.CacheBytes / 10;
    std::sort(kept.begin(), kept.end(), [](const TKept& a, const TKept& b) { return a.Made < b.Made; });
    for (const auto& file : kept) {
      if (held - freed <= target) break;
      if (fs::remove(file.Path, error)) {
        freed += file.Size;
        ++removed;
      }
    }
    logMessage("browse: the thumbnail directory held " + std::to_string(held / (1024 * 1024)) +
               " MB (ThumbnailCacheMB " + std::to_string(FLimits.CacheBytes / (1024 * 1024)) + "); removed the " +
               std::to_string(removed) + " oldest thumbnails");
  }
  TMutexLock lock(FShared->Lock);
  // What others kept meanwhile was counted by the walk or comes after it: the walk's
  // figure is the closer one.
  FShared->Held = held - freed;
  FShared->Evicting = false;
}

}  // namespace picserver
