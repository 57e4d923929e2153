#include "message/frame_codec.h"

#include <algorithm>
#include <cstring>

#include "message/zip_tools.h"

namespace picserver {

namespace {
// Received bytes go into blocks of at least this size, so small pieces share a block.
constexpr std::size_t kBlockSize = 16 * 1024;

}  // namespace

TFrameHeader ReadFrameHeader(const std::uint8_t* pvHeader) {
  TFrameHeader header;
  if (pvHeader[0] != kFrameFlag0 || pvHeader[1] != kFrameFlag1) return header;
  for (int i = 0; i < 4; ++i) header.Checksum |= std::uint32_t{pvHeader[2 + i]} << (8 * i);
  for (int i = 0; i < 4; ++i) header.Length = (header.Length << 8) | pvHeader[6 + i];
  if (static_cast<std::int32_t>(header.Length) <= 0)
    header.Kind = TFrameHeader::TKind::Dropped;
  else if (header.Length <= kFrameMaxPayload)
    header.Kind = TFrameHeader::TKind::Frame;
  return header;
}

void WriteFrameHeader(std::uint8_t* pvHeader, std::uint32_t aChecksum, std::uint32_t aLength) {
  pvHeader[0] = kFrameFlag0;
  pvHeader[1] = kFrameFlag1;
  for (int i = 0; i < 4; ++i) pvHeader[2 + i] = static_cast<std::uint8_t>(aChecksum >> (8 * i));
  for (int i = 0; i < 4; ++i) pvHeader[6 + i] = static_cast<std::uint8_t>(aLength >> (8 * (3 - i)));
}

// ---------------------------------------------------------------- TBufferLink

TBufferLink::TBufferLink() = default;

TBufferLink::TBlock& TBufferLink::BlockWithRoom(std::size_t aMinimum) {
  if (FBlocks.empty() || FBlocks.back().FCapacity - FBlocks.back().FSize < aMinimum) {
    TBlock block;
    block.FCapacity = std::max(aMinimum, kBlockSize);
    block.FData.reset(new std::uint8_t[block.FCapacity]);
    FBlocks.push_back(std::move(block));
  }
  return FBlocks.back();
}

void TBufferLink::AddBuffer(const void* pvBuffer, std::size_t aCount) {
  const auto* source = static_cast<const std::uint8_t*>(pvBuffer);
  while (aCount > 0) {
    // Fill what is left of the last block before starting a new one.
    auto& block = (!FBlocks.empty() && FBlocks.back().FSize < FBlocks.back().FCapacity)
                      ? FBlocks.back()
                      : BlockWithRoom(aCount);
    const auto count = std::min(aCount, block.FCapacity - block.FSize);
    std::memcpy(block.FData.get() + block.FSize, source, count);
    block.FSize += count;
    FSize += count;
    source += count;
    aCount -= count;
  }
}

std::span<std::uint8_t> TBufferLink::Prepare(std::size_t aMinimum) {
  auto& block = BlockWithRoom(std::max<std::size_t>(aMinimum, 1));
  return {block.FData.get() + block.FSize, block.FCapacity - block.FSize};
}

void TBufferLink::Commit(std::size_t aCount) {
  if (aCount == 0) return;
  auto& block = FBlocks.back();
  const auto count = std::min(aCount, block.FCapacity - block.FSize);
  block.FSize += count;
  FSize += count;
}

void TBufferLink::markReaderIndex() {
  FMarkIndex = FReaderIndex;
  FMark = FReader;
}

void TBufferLink::restoreReaderIndex() {
  FReaderIndex = FMarkIndex;
  FReader = FMark;
}

bool TBufferLink::readBuffer(void* pvBuffer, std::size_t aCount) {
  if (validCount() < aCount) return false;
  auto* target = static_cast<std::uint8_t*>(pvBuffer);
  while (aCount > 0) {
    // The reader may sit at the end of a block that has been followed by another since.
    while (FReader.FOffset == FBlocks[FReader.FBlock].FSize) {
      ++FReader.FBlock;
      FReader.FOffset = 0;
    }
    const auto& block = FBlocks[FReader.FBlock];
    const auto count = std::min(aCount, block.FSize - FReader.FOffset);
    std::memcpy(target, block.FData.get() + FReader.FOffset, count);
    target += count;
    aCount -= count;
    FReaderIndex += count;
    FReader.FOffset += count;
  }
  return true;
}

void TBufferLink::clearHaveReadBuffer() {
  std::size_t dropped = 0;
  while (FReader.FBlock > 0) {
    dropped += FBlocks.front().FSize;
    FBlocks.pop_front();
    --FReader.FBlock;
  }
  while (!FBlocks.empty() && FReader.FOffset == FBlocks.front().FSize) {
    // Everything in the front block was read: keep it for reuse only when it is the last.
    dropped += FBlocks.front().FSize;
    FReader.FOffset = 0;
    if (FBlocks.size() == 1) {
      FBlocks.front().FSize = 0;
      break;
    }
    FBlocks.pop_front();
  }
  FSize -= dropped;
  FReaderIndex -= dropped;
  FMarkIndex = FReaderIndex;
  FMark = FReader;
}

void TBufferLink::Clear() {
  FBlocks.clear();
  FSize = FReaderIndex = FMarkIndex = 0;
  FReader = FMark = TCursor{};
}

// ---------------------------------------------------------------- decoder

TFrameDecodeResult TIOCPStreamDecoder::Decode(TBufferLink& inBuf) const {
  TFrameDecodeResult result;
  // A dropped header (length 0 or negative) is passed over and the bytes behind it
  // are decoded at once.
  while (inBuf.validCount() >= kFrameHeaderSize) {
    inBuf.markReaderIndex();
    std::uint8_t header[kFrameHeaderSize];
    inBuf.readBuffer(header, kFrameHeaderSize);
    const TFrameHeader frame = ReadFrameHeader(header);
    if (frame.Kind == TFrameHeader::TKind::Dropped) continue;
    if (frame.Kind == TFrameHeader::TKind::Disconnect) {
      result.Status = TFrameDecodeStatus::Disconnect;
      return result;
    }
    const std::uint32_t checksum = frame.Checksum;
    const std::uint32_t rawLength = frame.Length;
    if (inBuf.validCount() < rawLength) {
      inBuf.restoreReaderIndex();
      return result;
    }
    auto payload = std::make_unique<TMemoryStream>();
    inBuf.readBuffer(payload->Extend(rawLength), rawLength);
    payload->SetPosition(0);
    if (TZipTools::verifyData(payload->Data(), rawLength) != checksum) {
      result.Status = TFrameDecodeStatus::ChecksumMismatch;
      return result;
    }
    result.Status = TFrameDecodeStatus::Payload;
    result.Payload = std::move(payload);
    return result;
  }
  return result;
}

bool TIOCPStreamDecoder::DecodeAvailable(
    TBufferLink& inBuf, const std::function<void(std::unique_ptr<TMemoryStream>)>& aOnPayload,
    std::size_t* oChecksumMismatches) const {
  for (;;) {
    auto result = Decode(inBuf);
    switch (result.Status) {
      case TFrameDecodeStatus::NeedMore:
        inBuf.clearHaveReadBuffer();
        return true;
      case TFrameDecodeStatus::Disconnect:
        return false;
      case TFrameDecodeStatus::ChecksumMismatch:
        if (oChecksumMismatches != nullptr) ++*oChecksumMismatches;
        break;
      case TFrameDecodeStatus::Payload:
        aOnPayload(std::move(result.Payload));
        break;
    }
  }
}

// ---------------------------------------------------------------- encoder

EFrameTooLarge::EFrameTooLarge()
    : std::runtime_error("数据包太大,请在业务层分拆发送,最大数据包[" + std::to_string(kFrameMaxPayload) + "]!") {}

void TIOCPStreamEncoder::Encode(std::span<const std::uint8_t> pvPayload, TBytes& oFrame) const {
  if (pvPayload.size() > kFrameMaxPayload) throw EFrameTooLarge();
  const auto size = static_cast<std::uint32_t>(pvPayload.size());
  const auto start = oFrame.size();
  oFrame.resize(start + kFrameHeaderSize + size);
  WriteFrameHeader(oFrame.data() + start, TZipTools::verifyData(pvPayload.data(), size), size);
  if (size > 0) std::memcpy(oFrame.data() + start + kFrameHeaderSize, pvPayload.data(), size);
}

void TIOCPStreamEncoder::Encode(TStream& pvDataObject, TBytes& oFrame) const {
  pvDataObject.SetPosition(0);
  const auto size = pvDataObject.Size();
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

void TIOCPStreamEncoder::Encode(TStream& pvDataObject, TBufferLink& oBuffer) const {
  TBytes frame;
  Encode(pvDataObject, frame);
  oBuffer.AddBuffer(frame.data(), frame.size());
}

}  // namespace picserver
