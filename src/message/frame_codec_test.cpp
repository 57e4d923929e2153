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
  return {0x10,
          0x0D,
          static_cast<std::uint8_t>(aChecksum),
          static_cast<std::uint8_t>(aChecksum >> 8),
          static_cast<std::uint8_t>(aChecksum >> 16),
          static_cast<std::uint8_t>(aChecksum >> 24),
          static_cast<std::uint8_t>(aLength >> 24),
          static_cast<std::uint8_t>(aLength >> 16),
          static_cast<std::uint8_t>(aLength >> 8),
          static_cast<std::uint8_t>(aLength)};
}

// Goes through the real encoder, so the checksum and length are right; tests that need a corrupt
// frame flip a bit in the result.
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

// Counts what a decoder takes and gives back, and the room the streams had.
class TCountingSource final : public TPayloadSource {
 public:
  std::unique_ptr<TMemoryStream> AcquirePayload(std::size_t aLength) override {
    ++Acquired;
    Lengths.push_back(aLength);
    if (!Pool.empty()) {
      auto stream = std::move(Pool.back());
      Pool.pop_back();
      return stream;
    }
    return std::make_unique<TMemoryStream>();
  }
  void ReleasePayload(std::unique_ptr<TMemoryStream> pvPayload, std::size_t aLargest) override {
    ++Released;
    ReleasedCapacity = std::max(ReleasedCapacity, pvPayload->Capacity());
    ReleasedLargest = std::max(ReleasedLargest, aLargest);
    if (Recycle) Pool.push_back(std::move(pvPayload));
  }
  bool Recycle = false;  // streams given back are lent again
  std::vector<std::unique_ptr<TMemoryStream>> Pool;
  std::vector<std::size_t> Lengths;
  std::size_t Acquired = 0;
  std::size_t Released = 0;
  std::size_t ReleasedCapacity = 0;
  std::size_t ReleasedLargest = 0;
};

// How the pieces are received: into the buffers between frames as they come, into
// the next header alone and a payload stream behind it (ReceiveBuffers(true), as a
// logic worker reads), or the two taking turns.
enum class TReading { AsTheyCome, WholeFrames, Alternating };

// Feeds the stream in the given pieces through the decoder, as a connection would.
TReceived Receive(const TBytes& aStream, const std::vector<std::size_t>& aPieceSizes,
                  TReading aReading = TReading::AsTheyCome) {
  // Streams are pooled across calls, as a server pools them, so that thousands of calls
  // do not each allocate the room a payload is read ahead into.
  static std::vector<std::unique_ptr<TMemoryStream>> pool;
  TCountingSource source;
  source.Recycle = true;
  source.Pool.swap(pool);
  std::size_t given = 0;
  TIOCPStreamDecoder decoder(&source);
  TReceived received;
  std::size_t offset = 0;
  for (std::size_t piece = 0; piece < aPieceSizes.size(); ++piece) {
    const std::size_t size = aPieceSizes[piece];
    const bool whole = aReading == TReading::WholeFrames || (aReading == TReading::Alternating && piece % 2 == 1);
    const bool open = decoder.Receive(
        std::span(aStream).subspan(offset, size),
        [&](std::unique_ptr<TMemoryStream> aPayload) {
          EXPECT_EQ(aPayload->Position(), 0u);
          received.Payloads.push_back(Content(*aPayload));
          ++given;
          source.Pool.push_back(std::move(aPayload));
        },
        whole);
    offset += size;
    if (!open) {
      received.Closed = true;
      break;
    }
  }
  received.Mismatches = decoder.ChecksumMismatches();
  decoder.Reset();
  // Every stream taken went back or out with a payload.
  EXPECT_EQ(source.Acquired, source.Released + given);
  pool.swap(source.Pool);
  return received;
}

std::size_t Room(const std::array<std::span<std::uint8_t>, 2>& aBuffers) {
  return aBuffers[0].size() + aBuffers[1].size();
}

std::vector<std::size_t> Whole(const TBytes& aStream) { return {aStream.size()}; }

TEST(FrameCodec, EncodesTheReplyExamples) {
  TSimpleMsgPack reply;
  reply.SetB("__result.result", true);
  const auto payload = reply.EncodeToBytes();
  // The document is two nested one-entry maps: 1 + 9 bytes for the outer map and its key, 1 + 7
  // for the inner ones and 1 for true, 19 in all, or 0x13 in the length field. The bytes add up to
  // 2319, which is 0x090F and is stored as 0F 09.
  ASSERT_EQ(payload.size(), 19u);
  const auto frame = Frame(payload);
  EXPECT_EQ(TBytes(frame.begin(), frame.begin() + 10), (TBytes{0x10, 0x0D, 0x0F, 0x09, 0, 0, 0, 0, 0, 0x13}));
  EXPECT_EQ(TBytes(frame.begin() + 10, frame.end()), payload);

  EXPECT_EQ(Frame(TBytes{0xC0}), (TBytes{0x10, 0x0D, 0xC0, 0, 0, 0, 0, 0, 0, 0x01, 0xC0}));

  // A position of 5 must not shorten the frame, and the 0xAA already in the output must stay in
  // front of it.
  TMemoryStream stream(payload);
  stream.SetPosition(5);
  TBytes out{0xAA};
  TIOCPStreamEncoder().Encode(stream, out);
  EXPECT_EQ(out, Join({TBytes{0xAA}, frame}));
}

TEST(FrameCodec, EncoderLimitIsTenMebibytes) {
  TMemoryStream largest;
  // The stream's bytes are expected to be zero, hence the checksum of 0 in the header below.
  largest.SetSize(kFrameMaxPayload);
  TBytes out;
  TIOCPStreamEncoder().Encode(largest, out);
  EXPECT_EQ(out.size(), kFrameMaxPayload + 10);
  EXPECT_EQ(TBytes(out.begin(), out.begin() + 10), Header(0, kFrameMaxPayload));

  TMemoryStream tooLarge;
  tooLarge.SetSize(kFrameMaxPayload + 1);
  // Holds something before the call, to show that a refused payload appends not even a header.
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
  // The very first byte is already wrong, yet the decoder must wait for all ten bytes of the
  // header before it refuses the stream.
  const TBytes bad{0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 1, 0xC0};
  TIOCPStreamDecoder decoder;
  EXPECT_EQ(decoder.Feed(std::span(bad).first(9)), 9u);
  EXPECT_EQ(decoder.Next().Kind, TFrameEvent::TKind::NeedMore);
  EXPECT_EQ(decoder.Buffered(), 9u);
  EXPECT_EQ(decoder.Feed(std::span(bad).subspan(9)), 1u);
  const auto event = decoder.Next();
  EXPECT_EQ(event.Kind, TFrameEvent::TKind::Disconnect);
  EXPECT_EQ(event.Refusal, TFrameRefusal::BadFlag);
  // Final: nothing behind a refused header is read.
  EXPECT_EQ(decoder.Next().Kind, TFrameEvent::TKind::Disconnect);
}

TEST(FrameCodec, PartialFrameWaitsForItsLastByte) {
  const auto frame = Frame(TBytes{1, 2, 3});
  TIOCPStreamDecoder decoder;
  // Twelve of the 13 bytes arrive: the header is taken and two payload bytes are moved into the
  // stream, so the progress is 10 + 2. The last byte is then received straight into the payload
  // stream.
  decoder.Feed(std::span(frame).first(frame.size() - 1));
  EXPECT_EQ(decoder.Next().Kind, TFrameEvent::TKind::NeedMore);
  EXPECT_TRUE(decoder.InFrame());
  EXPECT_EQ(decoder.FrameProgress(), frame.size() - 1);
  decoder.Feed(std::span(frame).last(1));
  auto event = decoder.Next();
  ASSERT_EQ(event.Kind, TFrameEvent::TKind::Frame);
  EXPECT_EQ(Content(*event.Payload), (TBytes{1, 2, 3}));
  EXPECT_FALSE(decoder.InFrame());
  EXPECT_EQ(decoder.Buffered(), 0u);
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

  // In every way of reading, and the bytes of frames read ahead behind a payload (more
  // than the input buffer holds, when the whole stream comes at once) are kept. Reading
  // ahead readies a payload's room for each frame, which an unoptimised build does byte
  // by byte: those ways are cut at fewer places.
  for (const TReading reading : {TReading::AsTheyCome, TReading::WholeFrames, TReading::Alternating}) {
    SCOPED_TRACE(static_cast<int>(reading));
    const std::size_t step = reading == TReading::AsTheyCome ? 1 : 3;
    const auto expected = Receive(stream, Whole(stream), reading);
    ASSERT_FALSE(expected.Closed);
    EXPECT_EQ(expected.Payloads, payloads);
    EXPECT_EQ(expected.Mismatches, 1u);

    for (std::size_t cut = 1; cut < stream.size(); cut += (cut < 400 ? 1 : 97) * step) {
      const auto got = Receive(stream, {cut, stream.size() - cut}, reading);
      ASSERT_EQ(got.Payloads, payloads) << "cut at " << cut;
      ASSERT_EQ(got.Mismatches, 1u);
    }
    const auto byteByByte = Receive(stream, std::vector<std::size_t>(stream.size(), 1), reading);
    EXPECT_EQ(byteByByte.Payloads, payloads);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::size_t> pieces;
      for (std::size_t left = stream.size(); left > 0;) {
        const auto size = std::min<std::size_t>(left, 1 + random() % 9000);
        pieces.push_back(size);
        left -= size;
      }
      EXPECT_EQ(Receive(stream, pieces, reading).Payloads, payloads) << "round " << round;
    }
  }
}

TEST(FrameCodec, EverySplitOfAStreamYieldsTheSamePayloads) {
  // Small enough to cut at every byte, and in three pieces at many pairs of cuts.
  const TBytes first{0xC0}, second(300, 0x5A), third(2000, 0xA5);
  auto corrupt = Frame(TBytes{9, 9});
  corrupt[3] ^= 1;
  const auto stream = Join({Frame(first), Header(0, 0), Frame(second), corrupt, Header(1, 0x80000001), Frame(third)});
  const std::vector<TBytes> payloads{first, second, third};
  for (const TReading reading : {TReading::AsTheyCome, TReading::WholeFrames, TReading::Alternating}) {
    SCOPED_TRACE(static_cast<int>(reading));
    // As above: fewer cuts where each frame's room is readied.
    const std::size_t step = reading == TReading::AsTheyCome ? 1 : 3;
    for (std::size_t cut = 0; cut <= stream.size(); cut += step) {
      const auto got = Receive(stream, {cut, stream.size() - cut}, reading);
      ASSERT_EQ(got.Payloads, payloads) << "cut at " << cut;
      ASSERT_EQ(got.Mismatches, 1u) << "cut at " << cut;
      ASSERT_FALSE(got.Closed);
    }
    for (std::size_t cut1 = 0; cut1 <= stream.size(); cut1 += 23 * step)
      for (std::size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 29 * step) {
        const auto got = Receive(stream, {cut1, cut2 - cut1, stream.size() - cut2}, reading);
        ASSERT_EQ(got.Payloads, payloads) << "cuts at " << cut1 << ", " << cut2;
      }
  }
}

// Read ahead, a block frame that has arrived whole is received in one call, straight
// into the payload stream that the request runs on; the room goes back to the source
// when the owner reads as the bytes come again.
TEST(FrameCodec, AWholeFrameIsReceivedAtOnceIntoItsPayload) {
  TBytes payload(65636);
  std::mt19937 random(7);
  for (auto& b : payload) b = static_cast<std::uint8_t>(random());
  const TBytes next{1, 2, 3};
  const auto stream = Join({Frame(payload), Frame(next)});
  TCountingSource source;
  TIOCPStreamDecoder decoder(&source);
  auto buffers = decoder.ReceiveBuffers(true);
  ASSERT_EQ(buffers[0].size(), kFrameHeaderSize);
  ASSERT_GE(buffers[0].size() + buffers[1].size(), stream.size());  // the block and what follows
  std::memcpy(buffers[0].data(), stream.data(), kFrameHeaderSize);
  std::memcpy(buffers[1].data(), stream.data() + kFrameHeaderSize, stream.size() - kFrameHeaderSize);
  auto event = decoder.Received(stream.size());
  ASSERT_EQ(event.Kind, TFrameEvent::TKind::Frame);
  EXPECT_EQ(Content(*event.Payload), payload);
  EXPECT_EQ(source.Acquired, 1u);
  // The frame behind it came along and waits in the input buffer.
  event = decoder.Next();
  ASSERT_EQ(event.Kind, TFrameEvent::TKind::Frame);
  EXPECT_EQ(Content(*event.Payload), next);
  EXPECT_EQ(decoder.Next().Kind, TFrameEvent::TKind::NeedMore);

  // Room offered and unused goes back once the owner reads between frames again.
  const std::size_t acquired = source.Acquired;
  decoder.ReceiveBuffers(true);
  decoder.ReceiveBuffers(true);  // the same room again
  EXPECT_EQ(source.Acquired, acquired + 1);
  EXPECT_EQ(source.Released, 0u);
  buffers = decoder.ReceiveBuffers(false);
  EXPECT_EQ(source.Released, 1u);
  EXPECT_EQ(buffers[0].size(), TIOCPStreamDecoder::kInputSize);
  EXPECT_TRUE(buffers[1].empty());
}

TEST(FrameCodec, FrameDeliveredByteByByteYieldsOnlyAtTheLastByte) {
  const TBytes payload(100, 0x42);
  const auto frame = Frame(payload);
  TIOCPStreamDecoder decoder;
  // Stops one byte short of the 110-byte frame; the last byte is fed on its own below.
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    ASSERT_EQ(decoder.Feed(std::span(frame).subspan(i, 1)), 1u);
    ASSERT_EQ(decoder.Next().Kind, TFrameEvent::TKind::NeedMore) << i;
  }
  decoder.Feed(std::span(frame).last(1));
  auto event = decoder.Next();
  ASSERT_EQ(event.Kind, TFrameEvent::TKind::Frame);
  EXPECT_EQ(Content(*event.Payload), payload);
}

TEST(FrameCodec, BoundariesOfTheHeader) {
  const TBytes payload{0xC0};
  using enum TFrameRefusal;
  // A Refusal of None means that the connection stays open. Payloads lists what must be delivered,
  // which for a refused stream is only what came before the bad header.
  struct Case {
    const char* Label;
    TBytes Stream;
    TFrameRefusal Refusal;
    std::vector<TBytes> Payloads;
  } cases[] = {
      {"bad flag", Join({TBytes{0x10, 0x0E, 0xC0, 0, 0, 0, 0, 0, 0, 1, 0xC0}, Frame(payload)}), BadFlag, {}},
      {"swapped flag", Join({TBytes{0x0D, 0x10, 0xC0, 0, 0, 0, 0, 0, 0, 1, 0xC0}}), BadFlag, {}},
      {"first flag byte only", Join({TBytes{0x10, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 1, 0xC0}}), BadFlag, {}},
      {"bad flag behind a frame", Join({Frame(payload), TBytes(10, 0), Frame(payload)}), BadFlag, {payload}},
      {"length 0 then a frame", Join({Header(0, 0), Frame(payload)}), None, {payload}},
      {"length -1 then a frame", Join({Header(0, 0xFFFFFFFF), Frame(payload)}), None, {payload}},
      {"length 0x80000000", Join({Header(0, 0x80000000), Frame(payload)}), None, {payload}},
      {"length 10485760 (incomplete)", Header(0, kFrameMaxPayload), None, {}},
      {"length 10485761", Join({Header(0, kFrameMaxPayload + 1), Frame(payload)}), TooLong, {}},
      {"length 0x7FFFFFFF", Header(0, 0x7FFFFFFF), TooLong, {}},
      {"bad checksum then a frame", Join({Header(0xC1, 1), payload, Frame(payload)}), None, {payload}},
  };
  // The lengths cover each edge: 10485760 is accepted and waits for its payload, 10485761 and
  // 0x7FFFFFFF are refused, and 0x80000000 and 0xFFFFFFFF are dropped like 0, so the frame behind
  // them still arrives.
  for (const auto& c : cases) {
    const auto got = Receive(c.Stream, Whole(c.Stream));
    EXPECT_EQ(got.Closed, c.Refusal != None) << c.Label;
    EXPECT_EQ(got.Payloads, c.Payloads) << c.Label;
    // The same in pieces of one byte, and the reason given.
    const auto bytes = Receive(c.Stream, std::vector<std::size_t>(c.Stream.size(), 1));
    EXPECT_EQ(bytes.Payloads, c.Payloads) << c.Label;
    TIOCPStreamDecoder decoder;
    decoder.Receive(c.Stream, [](std::unique_ptr<TMemoryStream>) {});
    // A refusal is final, so asking again after Receive returns the same reason and header. For a
    // stream that stays open this is a NeedMore, whose Refusal is None.
    const auto event = decoder.Next();
    EXPECT_EQ(event.Refusal, c.Refusal) << c.Label;
    if (c.Refusal == TooLong) {
      EXPECT_NE(FrameRefusalText(event.Refusal, event.Header).find("above 10485760"), std::string::npos);
    }
  }
}

TEST(FrameCodec, LargestFrameIsAcceptedOnceComplete) {
  TBytes payload(kFrameMaxPayload, 0xFF);
  const auto frame = Frame(payload);
  // This is the largest sum a payload can have: 255 * 10485760 = 2673868800, which still fits into
  // 32 bits, so the checksum does not wrap.
  EXPECT_EQ(TBytes(frame.begin(), frame.begin() + 10), Header(0xFF * kFrameMaxPayload, kFrameMaxPayload));
  TIOCPStreamDecoder decoder;
  std::size_t got = 0;
  // With one byte missing, nothing may be handed out, however much of the payload has arrived.
  ASSERT_TRUE(decoder.Receive(std::span(frame).first(frame.size() - 1), [&](auto) { ++got; }));
  EXPECT_EQ(got, 0u);
  std::unique_ptr<TMemoryStream> last;
  ASSERT_TRUE(decoder.Receive(std::span(frame).last(1), [&](auto aPayload) { last = std::move(aPayload); }));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Size(), kFrameMaxPayload);
}

// Memory follows what arrives, not what a header declares.
TEST(FrameCodec, DeclaredLengthIsHonouredOnlyAsBytesArrive) {
  // Declared before the decoder so that it is destroyed after it; the decoder's destructor still
  // gives an unfinished payload back to it.
  TCountingSource source;
  TIOCPStreamDecoder decoder(&source);
  const auto header = Header(0, kFrameMaxPayload);
  const TBytes tenBytes(10, 0);
  ASSERT_TRUE(decoder.Receive(Join({header, tenBytes}), [](auto) { FAIL(); }));
  EXPECT_TRUE(decoder.InFrame());
  EXPECT_EQ(decoder.FrameProgress(), 20u);
  // The source is told the full declared length, even though the decoder makes only the first 256
  // KiB of room.
  EXPECT_EQ(source.Lengths, std::vector<std::size_t>{kFrameMaxPayload});
  // Receiving goes on into a room no larger than the first payload room.
  const auto buffers = decoder.ReceiveBuffers();
  EXPECT_LE(Room(buffers), TIOCPStreamDecoder::kFirstPayloadRoom);
  EXPECT_TRUE(buffers[1].empty());  // the input buffer follows only a payload's whole rest
  // Reports that nothing was received into the buffers just asked for, which leaves the frame as
  // it was.
  decoder.Commit(0);
  decoder.Reset();
  EXPECT_EQ(source.Released, 1u);
  EXPECT_LE(source.ReleasedCapacity, TIOCPStreamDecoder::kFirstPayloadRoom);

  // A megabyte arriving in 4 KiB pieces grows the payload step by step, and the stream
  // handed out holds exactly the payload.
  TBytes payload(1 << 20);
  // The pattern repeats every 253 bytes, which does not line up with the 4096-byte pieces, so a
  // block copied to the wrong place would show.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 253);
  const auto frame = Frame(payload);
  std::unique_ptr<TMemoryStream> got;
  std::size_t largestRoom = 0;
  for (std::size_t offset = 0; offset < frame.size(); offset += 4096) {
    // The room is measured before each piece. Once 256 KiB are full the stream grows to its whole
    // length, leaving at most 786432 bytes plus the 16384 of the input buffer, 802816 in all and
    // below the payload's 1048576.
    largestRoom = std::max(largestRoom, Room(decoder.ReceiveBuffers()));
    decoder.Commit(0);
    decoder.Receive(std::span(frame).subspan(offset, std::min<std::size_t>(4096, frame.size() - offset)),
                    [&](auto aPayload) { got = std::move(aPayload); });
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(Content(*got), payload);
  EXPECT_LT(largestRoom, payload.size());

  // A stream with room enough (a pooled one) takes the whole length at once.
  auto pooled = std::make_unique<TMemoryStream>();
  pooled->Reserve(payload.size());
  source.Pool.push_back(std::move(pooled));
  // Only the header is fed, so the room offered next comes from the pooled stream's capacity and
  // not from bytes that have arrived.
  decoder.Feed(std::span(frame).first(kFrameHeaderSize));
  EXPECT_EQ(decoder.Next().Kind, TFrameEvent::TKind::NeedMore);
  EXPECT_EQ(decoder.ReceiveBuffers()[0].size(), payload.size());
}

TEST(FrameCodec, DroppedPayloadsGoBackToTheirSource) {
  TCountingSource source;
  {
    TIOCPStreamDecoder decoder(&source);
    auto corrupt = Frame(TBytes{1, 2, 3});
    corrupt[2] ^= 1;
    // Three headers ask for a stream: the corrupt frame, the good one and a 100-byte payload of
    // which a single byte arrives.
    const auto stream = Join({corrupt, Frame(TBytes{4, 5}), Header(0, 100), TBytes{1}});
    std::size_t frames = 0;
    ASSERT_TRUE(decoder.Receive(stream, [&](auto) { ++frames; }));
    EXPECT_EQ(frames, 1u);
    EXPECT_EQ(decoder.ChecksumMismatches(), 1u);
    EXPECT_EQ(source.Acquired, 3u);
    EXPECT_EQ(source.Released, 1u);  // the corrupt one; the good one went to the caller
  }
  EXPECT_EQ(source.Released, 2u);  // the unfinished one, by the destructor
}

TEST(FrameCodec, ChecksumCatchesBitFlipsButNotSwaps) {
  const TBytes payload{0x81, 0xA1, 0x61, 0x05};
  const auto frame = Frame(payload);
  // Flipping one bit changes one byte by a power of two between 1 and 128, so the sum always
  // changes and each of the 32 flips is caught.
  for (std::size_t bit = 0; bit < payload.size() * 8; ++bit) {
    auto flipped = frame;
    flipped[10 + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const auto got = Receive(flipped, Whole(flipped));
    EXPECT_TRUE(got.Payloads.empty()) << bit;
    EXPECT_EQ(got.Mismatches, 1u) << bit;
    EXPECT_FALSE(got.Closed);
  }
  auto swapped = frame;
  // Exchanging 0x81 and 0x05 leaves the sum at 392, so the altered payload is delivered as a good
  // one. This records a limit of the additive checksum, not a wish for such frames.
  std::swap(swapped[10], swapped[13]);
  EXPECT_EQ(Receive(swapped, Whole(swapped)).Payloads.size(), 1u);
}

}  // namespace
}  // namespace picserver
