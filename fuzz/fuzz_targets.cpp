/*
 * Feeds arbitrary bytes to the MessagePack decoder, the frame decoder and the proxy header parser,
 * and reads the same bytes in more than one way. A disagreement ends in Broken, so a return of 0
 * means that the checks reached have held. The frame target hands its recovered payloads to the
 * document target, so one input can exercise both layers. No state is kept between calls.
 */
#include "fuzz_targets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/proxy_header.h"
#include "message/frame_codec.h"
#include "message/msgpack.h"

namespace picserver::fuzz {

namespace {

// Aborts instead of throwing, so a check that fails inside a try block cannot be swallowed by the
// handler for decode errors.
[[noreturn]] void Broken(const char* pvWhat) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", pvWhat);
  std::abort();
}

// Walks the tree through every getter; the sum keeps the calls from being optimised away.
std::size_t Touch(const TSimpleMsgPack& aNode, int aDepth) {
  // The getters run whatever type the node has. Masking with 1 and comparing with 0 avoid
  // converting a huge or negative number to size_t: -1 & 1 adds 1.
  std::size_t sum = aNode.AsString().size() + static_cast<std::size_t>(aNode.AsInteger() & 1) +
                    (aNode.AsBoolean() ? 1 : 0) + (aNode.AsFloat() > 0 ? 1 : 0) + (aNode.AsSingle() > 0 ? 1 : 0) +
                    (aNode.AsDateTime() > 0 ? 1 : 0) + aNode.AsBytes().size();
  try {
    sum += aNode.AsVariant().AsText().size();
  } catch (const EMsgPackConvertError&) {
  }
  // Nodes at depths 0 to 8 are read; the children of a node at depth 8 are not visited.
  if (aDepth < 8)
    for (int i = 0; i < aNode.Count(); ++i) {
      const auto& child = aNode.Items(i);
      sum += Touch(child, aDepth + 1);
      // The lookup must find something, not necessarily this same node, so duplicate names pass.
      // Empty names and names with a dot or slash, such as a.b, are exempt.
      if (aNode.GetO(child.Name()) == nullptr && !child.Name().empty() &&
          child.Name().find_first_of("./\\") == std::string::npos)
        Broken("a child is not found by its own name");
    }
  return sum;
}

}  // namespace

int FuzzDocumentDecoder(const std::uint8_t* pvData, std::size_t aSize) {
  const std::span<const std::uint8_t> input(pvData, aSize);
  TSimpleMsgPack fromBuffer;
  std::size_t consumed = 0;
  bool decoded = false;
  try {
    consumed = fromBuffer.DecodeFromBuffer(input);
    decoded = true;
  } catch (const EMsgPackDecodeError&) {
  }

  TMemoryStream stream(input);
  TSimpleMsgPack fromStream;
  try {
    fromStream.DecodeFromStream(stream);
    if (!decoded) Broken("the stream decoder accepted what the buffer decoder refused");
    if (stream.Position() != consumed) Broken("the two decoders consumed different lengths");
  } catch (const EMsgPackDecodeError&) {
    if (decoded) Broken("the stream decoder refused what the buffer decoder accepted");
  }
  if (!decoded) return 0;
  // Trailing bytes are allowed, so consumed may be less than aSize, but an accepted document takes
  // at least one byte.
  if (consumed == 0 || consumed > aSize) Broken("consumed length out of range");

  Touch(fromBuffer, 0);
  const auto first = fromBuffer.EncodeToBytes();
  if (first != fromStream.EncodeToBytes()) Broken("buffer and stream decoding differ");
  if (first.size() != fromBuffer.EncodedSize()) Broken("EncodedSize differs from the encoding");
  TMemoryStream encoded;
  fromBuffer.EncodeToStream(encoded);
  if (std::vector<std::uint8_t>(encoded.View().begin(), encoded.View().end()) != first)
    Broken("stream and byte encodings differ");

  // The comparison starts from our own encoding, not from the input, because MessagePack can write
  // one value in several ways.
  TSimpleMsgPack again;
  try {
    if (again.DecodeFromBuffer(first) != first.size()) Broken("re-decoding left bytes over");
  } catch (const EMsgPackDecodeError&) {
    Broken("our own encoding does not decode");
  }
  if (again.EncodeToBytes() != first) Broken("re-encoding is not stable");
  return 0;
}

namespace {

struct TOutcome {
  std::vector<std::vector<std::uint8_t>> Payloads;
  std::size_t Mismatches = 0;
  bool Closed = false;
  bool operator==(const TOutcome&) const = default;
};

// aWholeFrames: every other piece is received as a logic worker reads (the next header
// alone, and a payload stream behind it).
TOutcome Receive(std::span<const std::uint8_t> aStream, std::size_t aPiece, bool aWholeFrames = false) {
  TIOCPStreamDecoder decoder;
  TOutcome outcome;
  bool whole = false;
  for (std::size_t offset = 0; offset < aStream.size() && !outcome.Closed; offset += aPiece) {
    const auto count = std::min(aPiece, aStream.size() - offset);
    // Alternates from the first piece on: true, false, true. It stays false when aWholeFrames is
    // false.
    whole = aWholeFrames && !whole;
    outcome.Closed = !decoder.Receive(
        aStream.subspan(offset, count),
        [&](std::unique_ptr<TMemoryStream> aPayload) {
          if (aPayload->Position() != 0 || aPayload->Size() == 0) Broken("payload stream not at 0 or empty");
          outcome.Payloads.emplace_back(aPayload->View().begin(), aPayload->View().end());
        },
        whole);
    // Memory follows the bytes that came: the room offered never runs far ahead of them.
    if (!outcome.Closed && decoder.Buffered() > offset + count) Broken("more buffered than received");
  }
  outcome.Mismatches = decoder.ChecksumMismatches();
  return outcome;
}

}  // namespace

int FuzzFrameDecoder(const std::uint8_t* pvData, std::size_t aSize) {
  if (aSize == 0) return 0;
  // The size is 1 to 64, so the loop in Receive always advances: a first byte of 200 gives 1 + 200
  // % 64 = 9.
  const std::size_t piece = 1 + pvData[0] % 64;
  const std::span<const std::uint8_t> stream(pvData + 1, aSize - 1);
  const auto whole = Receive(stream, stream.size() == 0 ? 1 : stream.size());
  const auto pieces = Receive(stream, piece);
  if (!(whole == pieces)) Broken("pieces and whole stream decode differently");
  if (!(Receive(stream, piece, true) == pieces)) Broken("pieces read ahead decode differently");

  for (const auto& payload : whole.Payloads) {
    std::vector<std::uint8_t> frame;
    TIOCPStreamEncoder().Encode(payload, frame);
    // Requires exactly one payload, equal to the original; an extra or missing one fails too.
    if (Receive(frame, frame.size()).Payloads != std::vector<std::vector<std::uint8_t>>{payload})
      Broken("a re-encoded frame does not decode to its payload");
    FuzzDocumentDecoder(payload.data(), payload.size());
  }
  return 0;
}

int FuzzProxyHeader(const std::uint8_t* pvData, std::size_t aSize) {
  const std::span<const std::uint8_t> input(pvData, aSize);
  const TProxyHeader whole = ParseProxyHeader(input);
  using TState = TProxyHeader::TState;
  if (whole.State == TState::Done) {
    // These bounds must hold before the call to first below, which is undefined for a length
    // beyond the span.
    if (whole.Length == 0 || whole.Length > aSize || whole.Length > kProxyHeaderMaxLength)
      Broken("a header's length lies outside the input");
    if (whole.Relayed == whole.SourceAddress.empty()) Broken("a relayed client without an address, or the reverse");
    // The header alone reads the same, and anything after it is never looked at.
    const TProxyHeader alone = ParseProxyHeader(input.first(whole.Length));
    if (alone.State != TState::Done || alone.Length != whole.Length || alone.SourceAddress != whole.SourceAddress ||
        alone.SourcePort != whole.SourcePort)
      Broken("a header reads differently without what follows it");
  }
  // Length is the total wanted from the start of the input, not the number of further bytes: after
  // 10 bytes it must be at least 11.
  if (whole.State == TState::NeedMore && whole.Length <= aSize) Broken("more asked for than what was given");
  if (whole.State == TState::Invalid && whole.Error.empty()) Broken("a refusal without a reason");
  // A reader that reads what each answer asks for (or what there is), byte by byte in
  // the worst case, reaches the same end as one given everything at once.
  std::size_t have = 0;
  // have grows strictly, because each step must ask for more than it was given, and it is capped
  // at aSize, so the loop ends. With 20 bytes and requests for 16 and then 28, have goes 0, 16,
  // 20; the next request finds no bytes left, and the whole input must have given NeedMore too.
  for (;;) {
    const TProxyHeader step = ParseProxyHeader(input.first(have));
    if (step.State != TState::NeedMore) {
      if (step.State != whole.State || step.Length != whole.Length) Broken("read in steps, the header ends elsewhere");
      break;
    }
    if (step.Length <= have) Broken("a step asks for no more bytes");
    if (have == aSize) {
      if (whole.State != TState::NeedMore) Broken("read in steps, the header needs more than it took whole");
      break;
    }
    have = std::min(step.Length, aSize);
  }
  return 0;
}

}  // namespace picserver::fuzz
