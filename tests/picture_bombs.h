#pragma once
// Decompression bombs for tests: pictures of a few hundred bytes (a PNG of some tens of
// KB) whose headers declare far more pixels than they carry. Header-only; needs zlib.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace picserver::bombs {

inline void AppendBig16(std::string& out, unsigned value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

inline void AppendBig32(std::string& out, std::uint32_t value) {
  AppendBig16(out, value >> 16);
  AppendBig16(out, value & 0xFFFF);
}

// A grey progressive JPEG of width x height (at most 65535) with one DC scan of zero
// bits, cut short: libjpeg fills the rest in, after keeping a coefficient buffer of two
// bytes a pixel. tag goes into a comment, so that bombs differ in their digests.
inline std::string ProgressiveJpeg(unsigned width, unsigned height, std::string_view tag = "bomb") {
  std::string out("\xFF\xD8", 2);
  out.append("\xFF\xFE", 2);
  AppendBig16(out, static_cast<unsigned>(tag.size() + 2));
  out.append(tag);
  // One quantisation table of ones.
  out.append("\xFF\xDB\x00\x43\x00", 5);
  out.append(64, '\x01');
  // SOF2: progressive, 8 bits, one component sampled 1x1 with table 0.
  out.append("\xFF\xC2\x00\x0B\x08", 5);
  AppendBig16(out, height);
  AppendBig16(out, width);
  out.append("\x01\x01\x11\x00", 4);
  // A DC table with a single code of one bit for category 0.
  out.append("\xFF\xC4\x00\x14\x00\x01", 6);
  out.append(16, '\x00');
  // The first scan: DC only, no successive approximation.
  out.append("\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00", 10);
  out.append(64, '\x00');
  out.append("\xFF\xD9", 2);
  return out;
}

inline void AppendPngChunk(std::string& out, const char* type, std::string_view data) {
  AppendBig32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body.append(data);
  out += body;
  AppendBig32(out, static_cast<std::uint32_t>(
                       crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// An interlaced (Adam7) one-bit grey PNG of width x height, every pixel black, complete:
// libvips decodes an interlaced PNG whole, one byte a pixel. 20000 x 20000 is about 48 KB.
// tag goes into a text chunk, so that bombs differ in their digests.
inline std::string InterlacedPng(std::uint32_t width, std::uint32_t height, std::string_view tag = "bomb") {
  static constexpr int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::uint64_t raw = 0;
  for (const auto& pass : kPasses) {
    const std::uint64_t columns =
        width > static_cast<std::uint32_t>(pass[0]) ? (width - pass[0] + pass[2] - 1) / pass[2] : 0;
    const std::uint64_t rows =
        height > static_cast<std::uint32_t>(pass[1]) ? (height - pass[1] + pass[3] - 1) / pass[3] : 0;
    if (columns > 0 && rows > 0) raw += rows * (1 + (columns + 7) / 8);
  }
  z_stream stream{};
  deflateInit(&stream, 9);
  std::string zeros(1 << 20, '\0'), compressed;
  char out[1 << 16];
  std::uint64_t left = raw;
  int flush = Z_NO_FLUSH;
  do {
    const auto now = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
    left -= now;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
    stream.avail_in = now;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out);
      stream.avail_out = sizeof out;
      deflate(&stream, flush);
      compressed.append(out, sizeof out - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string header;
  AppendBig32(header, width);
  AppendBig32(header, height);
  header.append("\x01\x00\x00\x00\x01", 5);  // 1 bit, grey, deflate, filter 0, Adam7
  AppendPngChunk(png, "IHDR", header);
  AppendPngChunk(png, "tEXt", std::string("Comment") + '\0' + std::string(tag));
  AppendPngChunk(png, "IDAT", compressed);
  AppendPngChunk(png, "IEND", {});
  return png;
}

}  // namespace picserver::bombs
