#pragma once
// The decoder behind the thumbnail cache (thumbnails.h), private to browse/: libvips on
// Linux (picture_decoder_vips.cpp), the Windows Imaging Component on Windows
// (picture_decoder_wic.cpp), chosen in CMake.

#include <memory>
#include <string>

#include "browse/thumbnails.h"

namespace picserver {

// One picture being read; the thumbnail threads make one per thumbnail.
class TPictureDecoder {
 public:
  // Reads the picture's header without decoding its pixels; raises TThumbnailUnreadable
  // when no allowed loader reads it. The picture must stay open while this lives.
  explicit TPictureDecoder(const TReadOnlyFile& picture);
  ~TPictureDecoder();
  TPictureDecoder(const TPictureDecoder&) = delete;
  TPictureDecoder& operator=(const TPictureDecoder&) = delete;

  const TPictureHeader& Header() const { return FHeader; }
  // The bytes of a JPEG (a PNG when the picture has an alpha channel) at most width wide,
  // never enlarged. Raises TThumbnailUnreadable with the decoder's reason.
  std::string Thumbnail(int width);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  TPictureHeader FHeader;
};

}  // namespace picserver
