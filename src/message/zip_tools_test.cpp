/*
 * Checks the byte sums and the zlib helpers against independent results: std::accumulate for the
 * sums, zlib's own compress2 for the packed form. The sums are tried at the lengths where one step
 * width hands over to the next, and a stream that records its reads shows how a stream is cut into
 * pieces. The remaining tests cover round trips, damaged input, and what happens to the target
 * stream on success, refusal and failure.
 */
#include "message/zip_tools.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <numeric>
#include <random>
#include <string>

namespace picserver {
namespace {

// Counts the reads a verifying pass makes, to see the 1024-byte pieces.
class TCountingStream final : public TStream {
 public:
  explicit TCountingStream(std::size_t aSize) : FContent(aSize) {
    // A pattern rather than one repeated value, so that summing the wrong range is likely to show.
    for (std::size_t i = 0; i < aSize; ++i) FContent[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  std::size_t Read(void* pvBuffer, std::size_t aCount) override {
    // Records the count asked for, not the count delivered.
    FReads.push_back(aCount);
    return FInner.Read(pvBuffer, aCount);
  }
  std::size_t Write(const void* pvBuffer, std::size_t aCount) override { return FInner.Write(pvBuffer, aCount); }
  std::uint64_t Size() const override { return FInner.Size(); }
  void SetSize(std::uint64_t aSize) override { FInner.SetSize(aSize); }
  std::uint64_t Position() const override { return FInner.Position(); }
  void SetPosition(std::uint64_t aPosition) override { FInner.SetPosition(aPosition); }
  // Has to run before the first read, since the constructor fills only FContent. The rewind lets
  // reading begin at the first byte.
  void Load() {
    FInner.Write(FContent.data(), FContent.size());
    FInner.SetPosition(0);
  }

  // Stays available as the reference from which the tests compute the expected sums.
  TBytes FContent;
  TMemoryStream FInner;
  std::vector<std::size_t> FReads;
};

TEST(ZipTools, ByteSums) {
  const std::uint8_t ffOne[] = {0xFF, 0x01};
  const std::uint8_t oneFf[] = {0x01, 0xFF};
  EXPECT_EQ(TZipTools::verifyData(nullptr, 0), 0u);
  EXPECT_EQ(TZipTools::verifyData(ffOne, 2), 256u);
  EXPECT_EQ(TZipTools::verifyData(oneFf, 2), 256u);
  const TBytes many(20000000, 0xFF);  // wraps past 2^32
  // 20000000 * 255 is 5100000000; less 2^32 that leaves 805032704.
  EXPECT_EQ(TZipTools::verifyData(many.data(), static_cast<std::uint32_t>(many.size())),
            static_cast<std::uint32_t>(20000000ull * 255 % (1ull << 32)));
}

// The wide and narrow steps and the byte-wise tail must meet without a gap or overlap,
// at every length and alignment.
TEST(ZipTools, ByteSumsAtEveryStepBoundary) {
  // 300 bytes are enough for all widths in one call: with AVX2, four steps of 64 reach 256, two of
  // 16 reach 288, and 12 single bytes remain.
  TBytes bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t offset = 0; offset < 3; ++offset)
    for (std::size_t len = 0; len + offset <= bytes.size(); ++len) {
      const auto* start = bytes.data() + offset;
      // The start value sets the accumulator's type, so this sum wraps at 32 bits as verifyData
      // does.
      const auto expected = std::accumulate(start, start + len, std::uint32_t{0});
      ASSERT_EQ(TZipTools::verifyData(start, static_cast<std::uint32_t>(len)), expected)
          << "offset " << offset << ", length " << len;
    }
}

TEST(ZipTools, VerifyStreamReadsInPiecesOf1024) {
  TCountingStream stream(2500);
  stream.Load();
  const auto expected = std::accumulate(stream.FContent.begin(), stream.FContent.end(), std::uint32_t{0});
  EXPECT_EQ(TZipTools::verifyStream(stream, 0), expected);
  // 2500 is 2 * 1024 + 452, and the last request asks for no more than the rest.
  EXPECT_EQ(stream.FReads, (std::vector<std::size_t>{1024, 1024, 452}));
  EXPECT_EQ(stream.Position(), 2500u);

  stream.FReads.clear();
  // At the end of the stream a length of 0 finds nothing remaining, so the sum is 0 without a
  // single read.
  EXPECT_EQ(TZipTools::verifyStream(stream, 0), 0u);
  EXPECT_TRUE(stream.FReads.empty());

  stream.SetPosition(100);
  const auto part = std::accumulate(stream.FContent.begin() + 100, stream.FContent.begin() + 110, std::uint32_t{0});
  // An explicit length counts from the current position, here bytes 100 to 109.
  EXPECT_EQ(TZipTools::verifyStream(stream, 10), part);
  EXPECT_EQ(stream.Position(), 110u);

  stream.SetPosition(2495);
  // Only 5 of the 10 bytes asked for are left.
  EXPECT_THROW(TZipTools::verifyStream(stream, 10), EStreamReadError);
}

TEST(ZipTools, CompressionRoundTripsAndIsTheZlibFormat) {
  // The fixed seed gives the same data on every run.
  std::mt19937 random(7);
  TBytes data(300000);
  for (auto& b : data) b = static_cast<std::uint8_t>(random() % 16);  // compressible
  const auto packed = TZipTools::compressBuf(data.data(), static_cast<std::int32_t>(data.size()));
  // A zlib stream has at least a two-byte header and a four-byte checksum, so the two header reads
  // below stay within the buffer.
  ASSERT_GE(packed.size(), 6u);
  EXPECT_EQ(packed[0], 0x78);
  EXPECT_EQ(packed[1], 0x9C);  // default level
  EXPECT_LT(packed.size(), data.size());
  // Exactly what zlib's own one-shot call produces.
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  TBytes reference(length);
  ASSERT_EQ(compress2(reference.data(), &length, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION),
            Z_OK);
  reference.resize(length);
  EXPECT_EQ(packed, reference);
  EXPECT_EQ(TZipTools::unCompressBuf(packed.data(), static_cast<std::int32_t>(packed.size())), data);

  // Characters of one, three and four UTF-8 bytes must come back unchanged.
  const std::string text = "图片服务器 picture server 😀";
  const auto packedText = TZipTools::compressStr(text);
  EXPECT_EQ(TZipTools::unCompressStr(packedText, 0), text);
  EXPECT_EQ(TZipTools::unCompressStr(packedText, static_cast<std::int32_t>(packedText.size())), text);
  // Empty input still packs to a complete zlib stream, which must unpack to nothing.
  const auto packedEmpty = TZipTools::compressBuf("", 0);
  EXPECT_EQ(TZipTools::unCompressBuf(packedEmpty.data(), static_cast<std::int32_t>(packedEmpty.size())), TBytes{});
}

TEST(ZipTools, MalformedInputRaises) {
  const auto packed = TZipTools::compressStr("some text that compresses, some text that compresses");
  auto broken = packed;
  // Byte 4 lies behind the two-byte header, inside the compressed data. Damage there that still
  // decodes is caught by the checksum at the end.
  broken[4] ^= 0x55;
  // The truncated case loses 3 of the 4 checksum bytes: all the text can be decoded, yet the
  // missing end must still raise.
  const std::pair<const char*, TBytes> cases[] = {
      {"garbage", TBytes{1, 2, 3, 4, 5}},
      {"truncated", TBytes(packed.begin(), packed.begin() + static_cast<long>(packed.size()) - 3)},
      {"corrupt", broken},
      {"empty", TBytes{}},
  };
  for (const auto& [label, bytes] : cases)
    EXPECT_THROW(TZipTools::unCompressBuf(bytes.data(), static_cast<std::int32_t>(bytes.size())), EZlibError) << label;
  // The stream is intact, so the error shows that pvDataSize really limits the input to its first
  // 5 bytes.
  EXPECT_THROW(TZipTools::unCompressStr(packed, 5), EZlibError);
}

TEST(ZipTools, StreamOperations) {
  TMemoryStream empty, target;
  // Size and position are both 4 now, and the refused calls below must change neither.
  target.WriteBuffer("keep", 4);
  EXPECT_FALSE(TZipTools::compressStream(&empty, &target));
  EXPECT_FALSE(TZipTools::compressStream(nullptr, &target));
  EXPECT_FALSE(TZipTools::unCompressStream(&empty, &target));
  EXPECT_EQ(target.Size(), 4u);
  EXPECT_EQ(target.Position(), 4u);

  TBytes content(5000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i % 7);
  TMemoryStream source(content);
  source.SetPosition(123);  // compressStream reads from 0 regardless
  TMemoryStream zipped;
  zipped.WriteBuffer(TBytes(100000, 1).data(), 100000);  // longer than the result: must shrink
  ASSERT_TRUE(TZipTools::compressStream(&source, &zipped));
  EXPECT_EQ(zipped.Position(), zipped.Size());
  EXPECT_LT(zipped.Size(), 1000u);
  TMemoryStream plain;
  ASSERT_TRUE(TZipTools::unCompressStream(&zipped, &plain));
  EXPECT_EQ(TBytes(plain.View().begin(), plain.View().end()), content);

  TMemoryStream inPlace(content);
  ASSERT_TRUE(TZipTools::compressStreamEX(&inPlace));
  // Rules out that the first call did nothing, which the round trip alone would not reveal.
  EXPECT_NE(inPlace.Size(), content.size());
  ASSERT_TRUE(TZipTools::unCompressStreamEX(&inPlace));
  EXPECT_EQ(TBytes(inPlace.View().begin(), inPlace.View().end()), content);

  // These bytes are no valid zlib header, so Inflate throws before ReplaceContent reaches the
  // target.
  TMemoryStream bad(TBytes{9, 9, 9});
  TMemoryStream untouched(TBytes{1});
  EXPECT_THROW(TZipTools::unCompressStream(&bad, &untouched), EZlibError);
  EXPECT_EQ(untouched.Size(), 1u);
}

}  // namespace
}  // namespace picserver
