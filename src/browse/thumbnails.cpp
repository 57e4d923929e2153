#include "browse/thumbnails.h"

#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>

#include "common/logger.h"
#include "common/paths.h"
#include "platform/working_set.h"

namespace picserver {

namespace fs = std::filesystem;

namespace {

// libvips keeps one error buffer for the process; the text is taken and cleared at once.
std::string VipsError() {
  char* text = vips_error_buffer_copy();
  std::string message = text ? text : "";
  g_free(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message.empty() ? "not a picture libvips can read" : message;
}

struct TUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};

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

}  // namespace

bool IsThumbnailWidth(int width) {
  return std::find(std::begin(kThumbnailWidths), std::end(kThumbnailWidths), width) != std::end(kThumbnailWidths);
}

void InitThumbnailer() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("picserver") != 0) {
      logMessage("browse: libvips failed to start: " + VipsError());
      return;
    }
    vips_cache_set_max(0);
    vips_concurrency_set(1);
    // A damaged picture's warnings would go to standard error one per request; its
    // failure reaches the client in the 415 reply instead.
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

std::string MakeThumbnail(const TReadOnlyFile& picture, int width) {
  InitThumbnailer();
  std::unique_ptr<VipsSource, TUnref> source(vips_source_new_from_descriptor(picture.Handle()));
  if (!source) throw TThumbnailUnreadable(VipsError());
  VipsImage* made = nullptr;
  // Bounded by width alone; shrink-on-load decodes a JPEG at the smallest scale that
  // still gives the width.
  if (vips_thumbnail_source(source.get(), &made, width, "height", VIPS_MAX_COORD, "size", VIPS_SIZE_DOWN, nullptr) != 0)
    throw TThumbnailUnreadable(VipsError());
  std::unique_ptr<VipsImage, TUnref> image(made);
  void* buffer = nullptr;
  std::size_t length = 0;
  int failed = vips_image_hasalpha(image.get())
                   ? vips_pngsave_buffer(image.get(), &buffer, &length, nullptr)
                   : vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", 80, "strip", TRUE, nullptr);
  // Saving is where the pixels are decoded, so a damaged picture fails here.
  if (failed != 0) throw TThumbnailUnreadable(VipsError());
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

std::string TThumbnailCache::Entry(const std::string& digest, int width) const {
  // Two letters of the digest spread entries over 256 directories. The name is put
  // together as text (digests are ASCII): it is asked on every request of a kept
  // thumbnail.
  const std::string& dir = FDir.native();
  std::string name;
  name.reserve(dir.size() + digest.size() + 12);
  name.append(dir).append("/").append(std::to_string(width)).append("/").append(digest, 0, 2).append("/").append(digest);
  return name;
}

fs::path TThumbnailCache::FailureMark(const std::string& digest) const {
  return FDir / "unreadable" / PathFromUtf8(digest.substr(0, 2)) / PathFromUtf8(digest);
}

std::optional<TThumbnail> TThumbnailCache::Cached(const std::string& digest, int width) const {
  if (FDir.empty()) return std::nullopt;
  TThumbnail thumbnail;
  std::error_code error;
  if (!thumbnail.File.Open(Entry(digest, width).c_str(), error)) return std::nullopt;
  return thumbnail;
}

TThumbnail TThumbnailCache::Make(const std::string& digest, int width, const TReadOnlyFile& picture) const {
  // The digest names the content, so a picture that failed once fails again: the reason
  // is kept instead of decoding it on every request.
  if (!FDir.empty()) {
    std::ifstream mark(FailureMark(digest), std::ios::binary);
    if (mark) {
      std::string reason((std::istreambuf_iterator<char>(mark)), std::istreambuf_iterator<char>());
      throw TThumbnailUnreadable(reason.empty() ? "not a picture libvips can read" : reason);
    }
  }
  TThumbnail thumbnail;
  try {
    TDecoding decoding;
    thumbnail.Bytes = MakeThumbnail(picture, width);
  } catch (const TThumbnailUnreadable& failure) {
    if (!FDir.empty()) WriteAtomically(FailureMark(digest), failure.what());
    throw;
  }
  if (!FDir.empty() && !WriteAtomically(PathFromUtf8(Entry(digest, width)), thumbnail.Bytes))
    logMessage("browse: cannot keep a thumbnail in " + Utf8FromPath(FDir));
  return thumbnail;
}

}  // namespace picserver
