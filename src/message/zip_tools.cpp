/*
 * Sums bytes and converts between plain and zlib-packed data for memory blocks, texts and streams.
 * Buffer and text calls go straight to Deflate or Inflate. Stream calls read the whole source into
 * memory first, convert it, and only then resize and overwrite the target, so a zlib failure
 * leaves the target as it was and one stream can serve as both ends. The byte sum runs from the
 * widest step the processor offers down to single bytes, each stage taking over at the index where
 * the last one stopped.
 */
#include "message/zip_tools.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace picserver {

namespace {

[[noreturn]] void ThrowZlib(int aCode, const char* pvMessage) {
  std::string text = "zlib error ";
  text += std::to_string(aCode);
  if (pvMessage != nullptr) text.append(": ").append(pvMessage);
  throw EZlibError(text);
}

TBytes Deflate(const std::uint8_t* pvData, std::size_t aSize) {
  if (aSize > std::numeric_limits<uLong>::max()) ThrowZlib(Z_BUF_ERROR, "input too large");
  // The bound covers the worst case, so one compress2 call has room enough. It takes length as the
  // capacity and gives it back as the real size, to which the buffer is then cut.
  uLongf length = compressBound(static_cast<uLong>(aSize));
  TBytes out(length);
  const int code = compress2(out.data(), &length, pvData, static_cast<uLong>(aSize), Z_DEFAULT_COMPRESSION);
  if (code != Z_OK) ThrowZlib(code, nullptr);
  out.resize(length);
  return out;
}

// Decompresses without knowing the result's size: the buffer doubles whenever it is full, until
// zlib reports the end of the stream.
TBytes Inflate(const std::uint8_t* pvData, std::size_t aSize) {
  z_stream stream{};
  int code = inflateInit(&stream);
  if (code != Z_OK) ThrowZlib(code, stream.msg);
  // The minimum of 256 matters for empty input: doubling a size of 0 would never make room.
  TBytes out(std::max<std::size_t>(aSize * 4, 256));
  stream.next_in = const_cast<Bytef*>(pvData);
  std::size_t inputLeft = aSize;
  do {
    // avail_in is narrower than size_t on 64-bit platforms, so large input is fed in pieces. zlib
    // advances next_in itself, hence only the count is renewed.
    if (stream.avail_in == 0 && inputLeft > 0) {
      const auto piece = std::min<std::size_t>(inputLeft, std::numeric_limits<uInt>::max());
      stream.avail_in = static_cast<uInt>(piece);
      inputLeft -= piece;
    }
    if (stream.total_out == out.size()) out.resize(out.size() * 2);
    // Worked out anew on each pass, because the resize may have moved the buffer.
    stream.next_out = out.data() + stream.total_out;
    stream.avail_out =
        static_cast<uInt>(std::min<std::size_t>(out.size() - stream.total_out, std::numeric_limits<uInt>::max()));
    code = inflate(&stream, Z_NO_FLUSH);
    // There was room for output, so no progress with all input used up means that the end of the
    // stream is missing. Without this exit the loop would never finish.
    if (code == Z_BUF_ERROR && stream.avail_in == 0 && inputLeft == 0) break;  // truncated
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
      // Copied before inflateEnd releases the stream's state.
      const std::string message = stream.msg != nullptr ? stream.msg : "";
      inflateEnd(&stream);
      ThrowZlib(code, message.empty() ? nullptr : message.c_str());
    }
  } while (code != Z_STREAM_END);
  const auto produced = stream.total_out;
  inflateEnd(&stream);
  if (code != Z_STREAM_END) ThrowZlib(Z_DATA_ERROR, "incomplete compressed data");
  out.resize(produced);
  return out;
}

// Reads from 0 wherever the stream stood, and leaves it at its end.
TBytes ReadWhole(TStream& pvStream) {
  TBytes content(static_cast<std::size_t>(pvStream.Size()));
  pvStream.SetPosition(0);
  pvStream.ReadBuffer(content.data(), content.size());
  return content;
}

void ReplaceContent(TStream& pvStream, const TBytes& aContent) {
  // Sizing first cuts off the rest of a longer old content.
  pvStream.SetSize(aContent.size());
  pvStream.SetPosition(0);
  pvStream.WriteBuffer(aContent.data(), aContent.size());
}

}  // namespace

namespace {

#if defined(__x86_64__)
// Every frame of up to 10 MiB is summed, most of them 64 KiB blocks: with AVX2, two
// independent chains of vpsadbw take 64 bytes a step, about four times the pace of one
// SSE2 chain. Chosen at run time, so the build needs no AVX2 flag.
__attribute__((target("avx2"))) std::uint64_t SumWide(const std::uint8_t* pvBytes, std::uint32_t aLen,
                                                      std::uint32_t& aDone) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i first = zero;
  __m256i second = zero;
  std::uint32_t i = 0;
  for (; i + 64 <= aLen; i += 64) {
    // Against zero, each group of 8 bytes yields its plain sum in a 64-bit lane, at most 8 * 255 =
    // 2040 per step.
    first = _mm256_add_epi64(first,
                             _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pvBytes + i)), zero));
    second = _mm256_add_epi64(
        second, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pvBytes + i + 32)), zero));
  }
  const __m256i both = _mm256_add_epi64(first, second);
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
  // Tells the caller where to go on: for 200 bytes this is 192.
  aDone = i;
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
}

bool HasAvx2() {
  // The processor is asked once; later calls reuse the answer.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

std::uint32_t TZipTools::verifyData(const void* buf, std::uint32_t len) {
  const auto* bytes = static_cast<const std::uint8_t*>(buf);
  std::uint64_t sum = 0;
  std::uint32_t i = 0;
#if defined(__x86_64__)
  if (len >= 64 && HasAvx2()) sum = SumWide(bytes, len, i);
#endif
#if defined(__SSE2__)
  // 16 bytes per step with psadbw.
  __m128i wide = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  // Takes up what the 64-byte steps left. Of 200 bytes with AVX2, 192 are done, no 16-byte step
  // fits, and the last 8 are added singly.
  for (; i + 16 <= len; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    wide = _mm_add_epi64(wide, _mm_sad_epu8(chunk, zero));
  }
  sum += static_cast<std::uint64_t>(_mm_cvtsi128_si64(wide)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(wide, wide)));
#endif
  for (; i < len; ++i) sum += bytes[i];
  return static_cast<std::uint32_t>(sum);
}

std::uint32_t TZipTools::verifyStream(TStream& pvStream, std::uint32_t len) {
  if (len == 0) len = static_cast<std::uint32_t>(pvStream.Remaining());
  std::array<std::uint8_t, 1024> piece;
  std::uint32_t sum = 0;
  while (len != 0) {
    const auto count = std::min<std::uint32_t>(len, piece.size());
    pvStream.ReadBuffer(piece.data(), count);
    // Unsigned addition wraps, so the pieces add up to the same value modulo 2^32 as one pass over
    // all bytes.
    sum += verifyData(piece.data(), count);
    len -= count;
  }
  return sum;
}

TBytes TZipTools::compressBuf(const void* Buffer, std::int32_t Count) {
  // A negative Count is taken as 0; converted directly it would become a huge size.
  return Deflate(static_cast<const std::uint8_t*>(Buffer), static_cast<std::size_t>(std::max(Count, 0)));
}

TBytes TZipTools::unCompressBuf(const void* zipBuffer, std::int32_t Count) {
  return Inflate(static_cast<const std::uint8_t*>(zipBuffer), static_cast<std::size_t>(std::max(Count, 0)));
}

TBytes TZipTools::compressStr(std::string_view pvData) {
  return Deflate(reinterpret_cast<const std::uint8_t*>(pvData.data()), pvData.size());
}

std::string TZipTools::unCompressStr(const TBytes& pvData, std::int32_t pvDataSize) {
  std::size_t size = pvData.size();
  // A pvDataSize beyond the vector is limited to what is there.
  if (pvDataSize > 0) size = std::min(size, static_cast<std::size_t>(pvDataSize));
  const auto plain = Inflate(pvData.data(), size);
  return std::string(plain.begin(), plain.end());
}

bool TZipTools::compressStream(TStream* pvStream, TStream* pvZipStream) {
  if (pvStream == nullptr || pvStream->Size() == 0) return false;
  const auto content = ReadWhole(*pvStream);
  ReplaceContent(*pvZipStream, Deflate(content.data(), content.size()));
  return true;
}

bool TZipTools::unCompressStream(TStream* pvZipStream, TStream* pvStream) {
  if (pvZipStream == nullptr || pvZipStream->Size() == 0) return false;
  const auto content = ReadWhole(*pvZipStream);
  ReplaceContent(*pvStream, Inflate(content.data(), content.size()));
  return true;
}

bool TZipTools::compressStreamEX(TStream* pvStream) { return compressStream(pvStream, pvStream); }

bool TZipTools::unCompressStreamEX(TStream* pvStream) { return unCompressStream(pvStream, pvStream); }

}  // namespace picserver
