#include <vips/vips.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "browse/picture_decoder.h"
#include "common/logger.h"

namespace picserver {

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

std::unique_ptr<VipsSource, TUnref> SourceOf(const TReadOnlyFile& picture) {
  InitThumbnailer();
  std::unique_ptr<VipsSource, TUnref> source(vips_source_new_from_descriptor(picture.Handle()));
  if (!source) throw TThumbnailUnreadable(VipsError());
  return source;
}

TPictureHeader HeaderOf(VipsSource* source) {
  // Sequential access reads the header alone; the pixels would come only when asked.
  std::unique_ptr<VipsImage, TUnref> image(
      vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!image) throw TThumbnailUnreadable(VipsError());
  TPictureHeader header;
  header.Width = static_cast<std::uint64_t>(std::max(0, vips_image_get_width(image.get())));
  header.Height = static_cast<std::uint64_t>(std::max(0, vips_image_get_height(image.get())));
  const char* loader = nullptr;
  if (vips_image_get_typeof(image.get(), VIPS_META_LOADER) &&
      vips_image_get_string(image.get(), VIPS_META_LOADER, &loader) == 0 && loader)
    header.Loader = loader;
  int interlaced = 0;
  if (vips_image_get_typeof(image.get(), "interlaced")) vips_image_get_int(image.get(), "interlaced", &interlaced);
  header.DecodedWhole =
      interlaced != 0 || header.Loader.rfind("gifload", 0) == 0 || header.Loader.rfind("heifload", 0) == 0;
  return header;
}

std::string ThumbnailFrom(VipsSource* source, int width) {
  VipsImage* made = nullptr;
  // Bounded by width alone; shrink-on-load decodes a JPEG at the smallest scale that
  // still gives the width.
  if (vips_thumbnail_source(source, &made, width, "height", VIPS_MAX_COORD, "size", VIPS_SIZE_DOWN, nullptr) != 0)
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

}  // namespace

struct TPictureDecoder::TImpl {
  std::unique_ptr<VipsSource, TUnref> Source;
};

TPictureDecoder::TPictureDecoder(const TReadOnlyFile& picture) : FImpl(std::make_unique<TImpl>()) {
  FImpl->Source = SourceOf(picture);
  FHeader = HeaderOf(FImpl->Source.get());
}

TPictureDecoder::~TPictureDecoder() = default;

std::string TPictureDecoder::Thumbnail(int width) { return ThumbnailFrom(FImpl->Source.get(), width); }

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
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* allowed : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadWebp",
                                "VipsForeignLoadNsgif", "VipsForeignLoadTiff", "VipsForeignLoadHeif"})
      vips_operation_block_set(allowed, FALSE);
  });
}
}  // namespace picserver
