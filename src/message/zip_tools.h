#pragma once
// Byte sums and zlib helpers. All are class operations without state: any thread may
// call them, as long as the buffers and streams passed are not used elsewhere meanwhile.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "message/byte_stream.h"

namespace picserver {

// zlib reported a failure (malformed or truncated compressed input, out of memory).
class EZlibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TZipTools {
 public:
  TZipTools() = delete;

  // The unsigned 32-bit sum of the bytes, modulo 2^32.
  static std::uint32_t verifyData(const void* buf, std::uint32_t len);
  // The byte sum of the next len bytes from the stream's position (len 0: up to the end),
  // read in pieces of 1024 bytes; the stream is left behind them. EStreamReadError when
  // the stream ends first.
  static std::uint32_t verifyStream(TStream& pvStream, std::uint32_t len);

  // zlib format (RFC 1950) at the default level. EZlibError on any zlib failure.
  static TBytes compressBuf(const void* Buffer, std::int32_t Count);
  static TBytes unCompressBuf(const void* zipBuffer, std::int32_t Count);
  // Texts travel as UTF-8, the code page of this platform.
  static TBytes compressStr(std::string_view pvData);
  // Decompresses the first pvDataSize bytes (all when 0).
  static std::string unCompressStr(const TBytes& pvData, std::int32_t pvDataSize);
  // False, touching nothing, when the source is null or empty. Otherwise the target gets
  // exactly the result, written from 0 and left at its end; on EZlibError the target is
  // unchanged.
  static bool compressStream(TStream* pvStream, TStream* pvZipStream);
  static bool unCompressStream(TStream* pvZipStream, TStream* pvStream);
  // The same with one stream as source and target.
  static bool compressStreamEX(TStream* pvStream);
  static bool unCompressStreamEX(TStream* pvStream);
};

}  // namespace picserver
