#include "message/frame_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "message/msgpack.h"

namespace picserver {
namespace {

TBytes Header(std::uint32_t aChecksum, std::uint32_t aLength) {
  return {0x10, 0x0D, static_cast<std::uint8_t>(aChecksum), static_cast<std::uint8_t>(aChecksum >> 8),
          static_cast<std::uint8_t>(aChecksum >> 16), static_cast<std::uint8_t>(aChecksum >> 24),
          static_cast<std::uint8_t>(aLength >> 24), static_cast<std::uint8_t>(aLength >> 16),
          static_cast<std::uint8_t>(aLength >> 8), static_cast<std::uint8_t>(aLength)};
}

TBytes Frame(const TBytes& aPayload) {
  TBytes out;
  TIOCPStreamEncoder().Encode(aPayload, out);
  return out;
}

TBytes Join(std::initializer_list<TBytes> aParts) {
  TBytes out;
  for (const auto& part : aParts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TBytes Content(const TMemoryStream& aStream) { return TBytes(aStream.View().begin(), aStream.View().end()); }

// What a connection sees: the payloads in order and whether it was told to close.
struct TReceived {
  std::vector<TBytes> Payloads;
  std::size_t Mismatches = 0;
  bool Closed = false;
};

// Feeds the stream in the given pieces through the receive loop, as a connection would.
TReceived Receive(const TBytes& aStream, const std::vector<std::size_t>& aPieceSizes) {
  TBufferLink buffer;
  TReceived received;
  std::size_t offset = 0;
  for (auto size : aPieceSizes) {
    buffer.AddBuffer(aStream.data() + offset, size);
    offset += size;
    const bool open = TIOCPStreamDecoder().DecodeAvailable(
        buffer, [&](std::unique_ptr<TMemoryStream> aPayload) {
          EXPECT_EQ(aPayload->Position(), 0u);
          received.Payloads.push_back(Content(*aPayload));
        },
        &received.Mismatches);
    if (!open) {
      received.Closed = true;
      break;
    }
  }
  return received;
}

std::vector<std::size_t> Whole(const TBytes& aStream) { return {aStream.size()}; }

TEST(FrameCodec, EncodesTheReplyExamples) {
  TSimpleMsgPack reply;
  reply.SetB("__result.result", true);
  const auto payload = reply.EncodeToBytes();
  ASSERT_EQ(payload.size(), 19u);
  const auto frame = Frame(payload);
  EXPECT_EQ(TBytes(frame.begin(), frame.begin() + 10), (TBytes{0x10, 0x0D, 0x0F, 0x09, 0, 0, 0, 0, 0, 0x13}));
  EXPECT_EQ(TBytes(frame.begin() + 10, frame.end()), payload);

  EXPECT_EQ(Frame(TBytes{0xC0}), (TBytes{0x10, 0x0D, 0xC0, 0, 0, 0, 0, 0, 0, 0x01, 0xC0}));

  TMemoryStream stream(payload);
  stream.SetPosition(5);
  TBytes out{0xAA};
  TIOCPStreamEncoder().Encode(stream, out);
  EXPECT_EQ(out, Join({TBytes{0xAA}, frame}));
  TBufferLink link;
  TIOCPStreamEncoder().Encode(stream, link);
  TBytes linked(link.validCount());
  ASSERT_TRUE(link.readBuffer(linked.data(), linked.size()));
  EXPECT_EQ(linked, frame);
}

TEST(FrameCodec, EncoderLimitIsTenMebibytes) {
  TMemoryStream largest;
  largest.SetSize(kFrameMaxPayload);
  TBytes out;
  TIOCPStreamEncoder().Encode(largest, out);
  EXPECT_EQ(out.size(), kFrameMaxPayload + 10);
  EXPECT_EQ(TBytes(out.begin(), out.begin() + 10), Header(0, kFrameMaxPayload));

  TMemoryStream tooLarge;
  tooLarge.SetSize(kFrameMaxPayload + 1);
  TBytes untouched{1, 2};
  try {
    TIOCPStreamEncoder().Encode(tooLarge, untouched);
    FAIL() << "no error";
  } catch (const EFrameTooLarge& error) {
    EXPECT_STREQ(error.what(), "数据包太大,请在业务层分拆发送,最大数据包[10485760]!");
  }
  EXPECT_EQ(untouched, (TBytes{1, 2}));
}

TEST(FrameCodec, NineBytesAreNeverJudged) {
  const TBytes bad{0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 1, 0xC0};
  TBufferLink buffer;
  buffer.AddBuffer(bad.data(), 9);
  EXPECT_EQ(TIOCPStreamDecoder().Decode(buffer).Status, TFrameDecodeStatus::NeedMore);
  EXPECT_EQ(buffer.validCount(), 9u);
  buffer.AddBuffer(bad.data() + 9, 1);
  EXPECT_EQ(TIOCPStreamDecoder().Decode(buffer).Status, TFrameDecodeStatus::Disconnect);
}

TEST(FrameCodec, PartialFrameLeavesItsHeaderUnconsumed) {
  const auto frame = Frame(TBytes{1, 2, 3});
  TBufferLink buffer;
  buffer.AddBuffer(frame.data(), frame.size() - 1);
  EXPECT_EQ(TIOCPStreamDecoder().Decode(buffer).Status, TFrameDecodeStatus::NeedMore);
  EXPECT_EQ(buffer.validCount(), frame.size() - 1);
  buffer.AddBuffer(frame.data() + frame.size() - 1, 1);
  auto result = TIOCPStreamDecoder().Decode(buffer);
  ASSERT_EQ(result.Status, TFrameDecodeStatus::Payload);
  EXPECT_EQ(Content(*result.Payload), (TBytes{1, 2, 3}));
  EXPECT_EQ(buffer.validCount(), 0u);
}

TEST(FrameCodec, SameStreamSplitEveryWayYieldsTheSamePayloads) {
  std::mt19937 random(20261220);
  std::vector<TBytes> payloads;
  for (std::size_t size : {1u, 19u, 300u, 5000u, 40000u}) {
    TBytes payload(size);
    for (auto& b : payload) b = static_cast<std::uint8_t>(random());
    payloads.push_back(payload);
  }
  // Dropped headers and a failed checksum sit between the good frames.
  auto corrupt = Frame(TBytes{9, 9, 9});
  corrupt[2] ^= 1;
  TBytes stream;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    stream = Join({stream, Frame(payloads[i])});
    if (i == 1) stream = Join({stream, Header(0, 0)});
    if (i == 2) stream = Join({stream, Header(7, 0xFFFFFFFF), corrupt});
  }

  const auto expected = Receive(stream, Whole(stream));
  ASSERT_FALSE(expected.Closed);
  EXPECT_EQ(expected.Payloads, payloads);
  EXPECT_EQ(expected.Mismatches, 1u);

  for (std::size_t cut = 1; cut < stream.size(); cut += (cut < 400 ? 1 : 97)) {
    const auto got = Receive(stream, {cut, stream.size() - cut});
    ASSERT_EQ(got.Payloads, payloads) << "cut at " << cut;
    ASSERT_EQ(got.Mismatches, 1u);
  }
  const auto byteByByte = Receive(stream, std::vector<std::size_t>(stream.size(), 1));
  EXPECT_EQ(byteByByte.Payloads, payloads);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> pieces;
    for (std::size_t left = stream.size(); left > 0;) {
      const auto size = std::min<std::size_t>(left, 1 + random() % 9000);
      pieces.push_back(size);
      left -= size;
    }
    EXPECT_EQ(Receive(stream, pieces).Payloads, payloads) << "round " << round;
  }
}

TEST(FrameCodec, FrameDeliveredByteByByteYieldsOnlyAtTheLastByte) {
  const TBytes payload(100, 0x42);
  const auto frame = Frame(payload);
  TBufferLink buffer;
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    buffer.AddBuffer(&frame[i], 1);
    ASSERT_EQ(TIOCPStreamDecoder().Decode(buffer).Status, TFrameDecodeStatus::NeedMore) << i;
    buffer.clearHaveReadBuffer();
  }
  buffer.AddBuffer(&frame.back(), 1);
  auto result = TIOCPStreamDecoder().Decode(buffer);
  ASSERT_EQ(result.Status, TFrameDecodeStatus::Payload);
  EXPECT_EQ(Content(*result.Payload), payload);
}

TEST(FrameCodec, BoundariesOfTheHeader) {
  const TBytes payload{0xC0};
  struct Case {
    const char* Label;
    TBytes Stream;
    bool Closed;
    std::vector<TBytes> Payloads;
  } cases[] = {
      {"bad flag", Join({TBytes{0x10, 0x0E, 0xC0, 0, 0, 0, 0, 0, 0, 1, 0xC0}, Frame(payload)}), true, {}},
      {"swapped flag", Join({TBytes{0x0D, 0x10, 0xC0, 0, 0, 0, 0, 0, 0, 1, 0xC0}}), true, {}},
      {"length 0 then a frame", Join({Header(0, 0), Frame(payload)}), false, {payload}},
      {"length -1 then a frame", Join({Header(0, 0xFFFFFFFF), Frame(payload)}), false, {payload}},
      {"length 0x80000000", Join({Header(0, 0x80000000), Frame(payload)}), false, {payload}},
      {"length 10485761", Join({Header(0, kFrameMaxPayload + 1), Frame(payload)}), true, {}},
      {"length 0x7FFFFFFF", Header(0, 0x7FFFFFFF), true, {}},
      {"bad checksum then a frame", Join({Header(0xC1, 1), payload, Frame(payload)}), false, {payload}},
  };
  for (const auto& c : cases) {
    const auto got = Receive(c.Stream, Whole(c.Stream));
    EXPECT_EQ(got.Closed, c.Closed) << c.Label;
    EXPECT_EQ(got.Payloads, c.Payloads) << c.Label;
  }
}

TEST(FrameCodec, LargestFrameIsAcceptedOnceComplete) {
  TBytes payload(kFrameMaxPayload, 0xFF);
  const auto frame = Frame(payload);
  EXPECT_EQ(TBytes(frame.begin(), frame.begin() + 10), Header(0xFF * kFrameMaxPayload, kFrameMaxPayload));
  TBufferLink buffer;
  buffer.AddBuffer(frame.data(), frame.size() - 1);
  EXPECT_EQ(TIOCPStreamDecoder().Decode(buffer).Status, TFrameDecodeStatus::NeedMore);
  buffer.AddBuffer(frame.data() + frame.size() - 1, 1);
  auto result = TIOCPStreamDecoder().Decode(buffer);
  ASSERT_EQ(result.Status, TFrameDecodeStatus::Payload);
  EXPECT_EQ(result.Payload->Size(), kFrameMaxPayload);
}

TEST(FrameCodec, ChecksumCatchesBitFlipsButNotSwaps) {
  const TBytes payload{0x81, 0xA1, 0x61, 0x05};
  const auto frame = Frame(payload);
  for (std::size_t bit = 0; bit < payload.size() * 8; ++bit) {
    auto flipped = frame;
    flipped[10 + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const auto got = Receive(flipped, Whole(flipped));
    EXPECT_TRUE(got.Payloads.empty()) << bit;
    EXPECT_EQ(got.Mismatches, 1u) << bit;
    EXPECT_FALSE(got.Closed);
  }
  auto swapped = frame;
  std::swap(swapped[10], swapped[13]);
  EXPECT_EQ(Receive(swapped, Whole(swapped)).Payloads.size(), 1u);
}

TEST(FrameCodec, BufferLinkPrepareCommitAndMarks) {
  TBufferLink buffer;
  auto room = buffer.Prepare(4);
  ASSERT_GE(room.size(), 4u);
  std::memcpy(room.data(), "abcd", 4);
  buffer.Commit(4);
  buffer.AddBuffer("ef", 2);
  EXPECT_EQ(buffer.validCount(), 6u);
  char out[6];
  buffer.markReaderIndex();
  ASSERT_TRUE(buffer.readBuffer(out, 3));
  EXPECT_FALSE(buffer.readBuffer(out, 4));
  buffer.restoreReaderIndex();
  ASSERT_TRUE(buffer.readBuffer(out, 6));
  EXPECT_EQ(std::string(out, 6), "abcdef");
  buffer.clearHaveReadBuffer();
  EXPECT_EQ(buffer.validCount(), 0u);
  // Pieces larger than a block, read across block ends.
  TBytes big(100000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  buffer.AddBuffer(big.data(), 7);
  buffer.AddBuffer(big.data() + 7, big.size() - 7);
  TBytes back(big.size());
  ASSERT_TRUE(buffer.readBuffer(back.data(), back.size()));
  EXPECT_EQ(back, big);
}

}  // namespace
}  // namespace picserver
