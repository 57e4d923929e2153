/*
 * Packs payloads into checksummed, length-prefixed frames and cuts a received byte stream back
 * into payloads, whatever pieces it arrives in. ReceiveBuffers offers memory, Commit books how
 * many bytes landed there, and Next turns them into events, so each count must be committed
 * against the spans offered last. Received bytes sit in the input buffer, in a stream taken in
 * advance for the next payload, or in the payload under way, and Next brings them together. The
 * encoder keeps no state and appends to the caller's buffer.
 */
#include "message/frame_codec.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "message/zip_tools.h"

namespace picserver {

// Kind starts as Disconnect, so a header that matches no branch refuses the stream. A wrong flag
// leaves Length 0, which is how Next tells it from a length past the limit.
TFrameHeader ReadFrameHeader(const std::uint8_t* pvHeader) {
  TFrameHeader header;
  if (pvHeader[0] != kFrameFlag0 || pvHeader[1] != kFrameFlag1) return header;
  for (int i = 0; i < 4; ++i) header.Checksum |= std::uint32_t{pvHeader[2 + i]} << (8 * i);
  for (int i = 0; i < 4; ++i) header.Length = (header.Length << 8) | pvHeader[6 + i];
  // The signed view catches 0 and the top bit at once: 0x80000000 turns negative and is Dropped,
  // while 10485761 is positive, fits neither branch and stays Disconnect.
  if (static_cast<std::int32_t>(header.Length) <= 0)
    header.Kind = TFrameHeader::TKind::Dropped;
  else if (header.Length <= kFrameMaxPayload)
    header.Kind = TFrameHeader::TKind::Frame;
  return header;
}

// The two fields have opposite byte orders, mirroring ReadFrameHeader: checksum 0x090F and length
// 19 give 10 0D, 0F 09 00 00, 00 00 00 13.
void WriteFrameHeader(std::uint8_t* pvHeader, std::uint32_t aChecksum, std::uint32_t aLength) {
  pvHeader[0] = kFrameFlag0;
  pvHeader[1] = kFrameFlag1;
  for (int i = 0; i < 4; ++i) pvHeader[2 + i] = static_cast<std::uint8_t>(aChecksum >> (8 * i));
  for (int i = 0; i < 4; ++i) pvHeader[6 + i] = static_cast<std::uint8_t>(aLength >> (8 * (3 - i)));
}

std::string FrameRefusalText(TFrameRefusal aRefusal, const TFrameHeader& aHeader) {
  switch (aRefusal) {
    case TFrameRefusal::None:
      return {};
    case TFrameRefusal::BadFlag:
      return "bad frame flag";
    case TFrameRefusal::TooLong:
      return fmt::format("declared length {} above {}", aHeader.Length, kFrameMaxPayload);
  }
  return {};
}

// ---------------------------------------------------------------- decoder

TIOCPStreamDecoder::TIOCPStreamDecoder(TPayloadSource* pvSource) : FSource(pvSource) {}

// Streams still held go back through FSource here, so the source must outlive the decoder.
TIOCPStreamDecoder::~TIOCPStreamDecoder() { Reset(); }

std::unique_ptr<TMemoryStream> TIOCPStreamDecoder::Acquire(std::size_t aLength) {
  if (FSource != nullptr) return FSource->AcquirePayload(aLength);
  return std::make_unique<TMemoryStream>();
}

void TIOCPStreamDecoder::Release(std::unique_ptr<TMemoryStream> pvPayload) {
  if (FSource != nullptr && pvPayload) {
    // Read before the call: arguments are evaluated in no fixed order, so pvPayload could already
    // be moved from. Without a source the stream is simply freed on return.
    const auto largest = static_cast<std::size_t>(pvPayload->Size());
    FSource->ReleasePayload(std::move(pvPayload), largest);
  }
}

// FAhead is released directly, because DropAhead would first copy its bytes into the input buffer.
// The refusal is cleared too, so a decoder can start on a new stream afterwards.
void TIOCPStreamDecoder::Reset() {
  if (FFilling) Release(std::move(FFilling));
  FAheadFilled = 0;
  if (FAhead) Release(std::move(FAhead));
  FAheadOffered = false;
  FFillBase = nullptr;
  FFillLength = FFilled = 0;
  FFillChecksum = 0;
  FInput.reset();
  FInputSize = kInputSize;
  FInputBegin = FInputEnd = 0;
  FMismatches = 0;
  FRefusal = TFrameRefusal::None;
  FRefusedHeader = {};
}

// Sizes for a declared 10 MiB run 256 KiB, 2 MiB, then 10 MiB, since eight times 2 MiB is capped
// at the declared length. A 19-byte payload gets exactly 19 bytes.
void TIOCPStreamDecoder::GrowPayload(std::size_t aAtLeast) {
  const auto size = static_cast<std::size_t>(FFilling->Size());
  std::size_t target = std::max({aAtLeast, kPayloadGrowth * size, kFirstPayloadRoom});
  // A stream that already has the room (a pooled one) takes the whole length at once.
  if (FFilling->Capacity() >= FFillLength) target = FFillLength;
  target = std::min(target, FFillLength);
  if (target <= size) return;
  FFilling->Reserve(target);
  // Growing may move the bytes, so the base is worked out again from the start of the added part.
  FFillBase = FFilling->Extend(target - size) - size;
}

std::array<std::span<std::uint8_t>, 2> TIOCPStreamDecoder::ReceiveBuffers(bool aWholeFrame) {
  FAheadOffered = false;
  if (!aWholeFrame) DropAhead();
  // A buffer enlarged by MakeInputRoom goes back to the usual size once it is drained.
  if (!FInput || (FInputSize > kInputSize && FInputBegin == FInputEnd)) {
    // Not cleared: an idle connection keeps only the pages its few bytes touched.
    FInput = std::make_unique_for_overwrite<std::uint8_t[]>(kInputSize);
    FInputSize = kInputSize;
    FInputBegin = FInputEnd = 0;
  }
  // From here on the held bytes start at 0, so FInputEnd is also their count; the header
  // arithmetic below and in Commit relies on that.
  if (FInputBegin > 0) {
    std::memmove(FInput.get(), FInput.get() + FInputBegin, FInputEnd - FInputBegin);
    FInputEnd -= FInputBegin;
    FInputBegin = 0;
  }
  const std::span<std::uint8_t> input{FInput.get() + FInputEnd, FInputSize - FInputEnd};
  if (aWholeFrame && !FFilling && FInputEnd < kFrameHeaderSize && FRefusal == TFrameRefusal::None) {
    if (!FAhead) {
      FAhead = Acquire(kAheadRoom);
      FAhead->Clear();
      const std::size_t room = std::max(FAhead->Capacity(), kAheadRoom);
      FAhead->Reserve(room);
      FAhead->Extend(room);
      FAheadFilled = 0;
    }
    FAheadOffered = true;
    auto* room = const_cast<std::uint8_t*>(FAhead->Data());
    // The first span ends exactly where the header does, so payload bytes start at the beginning
    // of FAhead. With 4 header bytes held, it offers 6.
    return {input.first(kFrameHeaderSize - FInputEnd), {room, static_cast<std::size_t>(FAhead->Size())}};
  }
  if (!FFilling || FFilled == FFillLength) return {input, {}};
  if (FFilled == FFilling->Size()) GrowPayload(FFilled + 1);
  const std::span<std::uint8_t> rest{FFillBase + FFilled, static_cast<std::size_t>(FFilling->Size()) - FFilled};
  // Only bytes behind the payload go to the input buffer, so it follows only the
  // payload's whole rest.
  if (FFilled + rest.size() < FFillLength) return {rest, {}};
  return {rest, input};
}

// Splits n the way ReceiveBuffers laid out its spans, so no decoder state may change between the
// two calls.
void TIOCPStreamDecoder::Commit(std::size_t n) {
  if (FAheadOffered) {
    FAheadOffered = false;
    // With 4 header bytes held and n = 50, 6 complete the header and 44 count as read ahead.
    // FAhead therefore holds bytes only behind a whole header.
    const std::size_t header = std::min(n, kFrameHeaderSize - FInputEnd);
    FInputEnd += header;
    FAheadFilled += n - header;
    return;
  }
  if (FFilling && FFilled < FFillLength) {
    const std::size_t taken = std::min(n, static_cast<std::size_t>(FFilling->Size()) - FFilled);
    FFilled += taken;
    n -= taken;
  }
  FInputEnd += n;
}

// Moves only undecoded bytes, leaving the consumed front behind. With none held and 40000 wanted,
// the new buffer has 40000 bytes.
void TIOCPStreamDecoder::MakeInputRoom(std::size_t aRoom) {
  if (FInputSize - FInputEnd >= aRoom) return;
  const std::size_t held = FInputEnd - FInputBegin;
  const std::size_t size = std::max(kInputSize, held + aRoom);
  auto input = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  if (held > 0) std::memcpy(input.get(), FInput.get() + FInputBegin, held);
  FInput = std::move(input);
  FInputSize = size;
  FInputBegin = 0;
  FInputEnd = held;
}

void TIOCPStreamDecoder::DropAhead() {
  FAheadOffered = false;
  if (!FAhead) return;
  // Bytes read ahead behind a header that begins no payload belong to the stream.
  if (FAheadFilled > 0) {
    MakeInputRoom(FAheadFilled);
    std::memcpy(FInput.get() + FInputEnd, FAhead->Data(), FAheadFilled);
    FInputEnd += FAheadFilled;
  }
  FAheadFilled = 0;
  Release(std::move(FAhead));
}

// With a length of 19 and 49 bytes read ahead, 19 fill the payload and 30 go to the input buffer.
// If fewer bytes came than declared, the payload stays under way and grows as usual.
void TIOCPStreamDecoder::TakeAhead(const TFrameHeader& aHeader) {
  FFilling = std::move(FAhead);
  FFillLength = aHeader.Length;
  FFillChecksum = aHeader.Checksum;
  FFilled = std::min(FAheadFilled, FFillLength);
  const std::size_t behind = FAheadFilled - FFilled;
  FAheadFilled = 0;
  // The next frames' bytes, received behind this payload, wait in the input buffer.
  if (behind > 0) {
    MakeInputRoom(behind);
    std::memcpy(FInput.get() + FInputEnd, FFilling->Data() + FFilled, behind);
    FInputEnd += behind;
  }
  const auto room = static_cast<std::size_t>(FFilling->Size());
  // Cuts the spare room off so that the stream handed out ends with its payload; the bytes behind
  // must have been copied out before this.
  if (room > FFillLength) FFilling->SetSize(FFillLength);
  FFillBase = const_cast<std::uint8_t*>(FFilling->Data());
  if (FFilling->Size() > 0) FFilling->SetPosition(FFilling->Size());
}

std::size_t TIOCPStreamDecoder::Feed(std::span<const std::uint8_t> pvBytes, bool aWholeFrame) {
  std::size_t taken = 0;
  for (const auto& buffer : ReceiveBuffers(aWholeFrame)) {
    const auto count = std::min(buffer.size(), pvBytes.size() - taken);
    if (count > 0) std::memcpy(buffer.data(), pvBytes.data() + taken, count);
    taken += count;
  }
  Commit(taken);
  return taken;
}

bool TIOCPStreamDecoder::Receive(std::span<const std::uint8_t> pvBytes,
                                 const std::function<void(std::unique_ptr<TMemoryStream>)>& aOnFrame,
                                 bool aWholeFrame) {
  for (;;) {
    // Feed may take only part of the bytes; draining Next until NeedMore frees room for the rest.
    // After a refusal the remainder is never fed.
    pvBytes = pvBytes.subspan(Feed(pvBytes, aWholeFrame));
    for (auto event = Next();; event = Next()) {
      if (event.Kind == TFrameEvent::TKind::Disconnect) return false;
      if (event.Kind == TFrameEvent::TKind::NeedMore) break;
      aOnFrame(std::move(event.Payload));
    }
    if (pvBytes.empty()) return true;
  }
}

TFrameEvent TIOCPStreamDecoder::Next() {
  TFrameEvent event;
  for (;;) {
    // Checked before anything else, so a refusal is repeated on each call until Reset.
    if (FRefusal != TFrameRefusal::None) {
      event.Kind = TFrameEvent::TKind::Disconnect;
      event.Refusal = FRefusal;
      event.Header = FRefusedHeader;
      return event;
    }
    if (FFilling) {
      // Bytes of the payload that landed in the input buffer (with its header, or
      // while the payload had less room than its rest) move over.
      while (FFilled < FFillLength && FInputBegin < FInputEnd) {
        if (FFilled == FFilling->Size()) GrowPayload(FFilled + (FInputEnd - FInputBegin));
        const auto count = std::min(FInputEnd - FInputBegin, static_cast<std::size_t>(FFilling->Size()) - FFilled);
        std::memcpy(FFillBase + FFilled, FInput.get() + FInputBegin, count);
        FFilled += count;
        FInputBegin += count;
      }
      if (FFilled < FFillLength) return event;
      // Moved out before the check, so InFrame is already false whether the payload is handed out
      // or dropped.
      auto payload = std::move(FFilling);
      FFillBase = nullptr;
      const bool intact = TZipTools::verifyData(payload->Data(), FFillLength) == FFillChecksum;
      FFillLength = FFilled = 0;
      if (!intact) {
        ++FMismatches;
        Release(std::move(payload));
        continue;
      }
      payload->SetPosition(0);
      event.Kind = TFrameEvent::TKind::Frame;
      event.Payload = std::move(payload);
      return event;
    }
    // Even a wrong first byte is not judged until all ten bytes are there.
    if (FInputEnd - FInputBegin < kFrameHeaderSize) return event;
    const TFrameHeader header = ReadFrameHeader(FInput.get() + FInputBegin);
    if (header.Kind == TFrameHeader::TKind::Disconnect) {
      // A wrong flag is read no further, so only a length past the limit has one.
      FRefusal = header.Length > kFrameMaxPayload ? TFrameRefusal::TooLong : TFrameRefusal::BadFlag;
      FRefusedHeader = header;
      continue;
    }
    // The header is consumed first, so bytes that DropAhead or TakeAhead append to the input
    // buffer are read next, not the header again.
    FInputBegin += kFrameHeaderSize;
    if (header.Kind == TFrameHeader::TKind::Dropped) {
      DropAhead();
      continue;  // the next header follows
    }
    // The stream offered in advance becomes the payload even if it has received nothing yet.
    if (FAhead) {
      TakeAhead(header);
      continue;
    }
    FFilling = Acquire(header.Length);
    FFilling->Clear();
    FFillLength = header.Length;
    FFillChecksum = header.Checksum;
    FFilled = 0;
    // Gives FFillBase a valid address before bytes are copied; the loop then moves over what came
    // with the header.
    GrowPayload(std::min<std::size_t>(FFillLength, FInputEnd - FInputBegin));
  }
}

// ---------------------------------------------------------------- encoder

EFrameTooLarge::EFrameTooLarge()
    : std::runtime_error("数据包太大,请在业务层分拆发送,最大数据包[" + std::to_string(kFrameMaxPayload) + "]!") {}

// The size is checked before oFrame is touched, so a throw leaves it as it was. pvPayload must not
// point into oFrame, which resize may reallocate.
void TIOCPStreamEncoder::Encode(std::span<const std::uint8_t> pvPayload, TBytes& oFrame) const {
  if (pvPayload.size() > kFrameMaxPayload) throw EFrameTooLarge();
  const auto size = static_cast<std::uint32_t>(pvPayload.size());
  const auto start = oFrame.size();
  oFrame.resize(start + kFrameHeaderSize + size);
  WriteFrameHeader(oFrame.data() + start, TZipTools::verifyData(pvPayload.data(), size), size);
  if (size > 0) std::memcpy(oFrame.data() + start + kFrameHeaderSize, pvPayload.data(), size);
}

// The whole content is sent whatever the position was. A memory stream is encoded in place, and
// other streams are read into a temporary copy first.
void TIOCPStreamEncoder::Encode(TStream& pvDataObject, TBytes& oFrame) const {
  pvDataObject.SetPosition(0);
  const auto size = pvDataObject.Size();
  // Checked here as well, so an oversized stream is refused before the copy is allocated.
  if (size > kFrameMaxPayload) throw EFrameTooLarge();
  if (auto* memory = dynamic_cast<TMemoryStream*>(&pvDataObject)) {
    Encode(memory->View(), oFrame);
    memory->SetPosition(size);
    return;
  }
  TBytes content(static_cast<std::size_t>(size));
  pvDataObject.ReadBuffer(content.data(), content.size());
  Encode(content, oFrame);
}

}  // namespace picserver
