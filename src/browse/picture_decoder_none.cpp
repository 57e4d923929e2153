#include "browse/picture_decoder.h"

namespace picserver {

// No decoder: every picture is unreadable to the thumbnailer, so a thumbnail request is
// answered as for a picture that cannot be read, and the pictures themselves are served.
struct TPictureDecoder::TImpl {};

TPictureDecoder::TPictureDecoder(const TReadOnlyFile&) {
  throw TThumbnailUnreadable("thumbnails are not made by this build of the server");
}

TPictureDecoder::~TPictureDecoder() = default;

std::string TPictureDecoder::Thumbnail(int) {
  throw TThumbnailUnreadable("thumbnails are not made by this build of the server");
}

void InitThumbnailer() {}

}  // namespace picserver
