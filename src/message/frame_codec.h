#pragma once
// Framing of the upload port. Every request and reply is one frame:
//
//   offset  size    field
//   0       2       flag: 0x10 0x0D
//   2       4       checksum: unsigned 32-bit sum of the payload bytes, least significant byte first
//   6       4       length: payload bytes, most significant byte first; 1 .. 10485760
//   10      length  payload: one MessagePack document
//
// Receiving: a wrong flag or a length above 10485760 ends the connection; a header whose
// length is 0 or has the top bit set is dropped and decoding goes on behind it at once;
// a payload that fails its checksum is dropped and the connection reads on.
//
// Both coders are stateless: one instance of each may serve every connection on any
// number of threads at once. A TBufferLink belongs to one connection and is used by one
// thread at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>

#include "message/byte_stream.h"

namespace picserver {

inline constexpr std::uint8_t kFrameFlag0 = 0x10;
inline constexpr std::uint8_t kFrameFlag1 = 0x0D;
inline constexpr std::size_t kFrameHeaderSize = 10;
inline constexpr std::uint32_t kFrameMaxPayload = 10485760;

// One header as it arrived. Disconnect: a wrong flag or a length above kFrameMaxPayload;
// Dropped: a length of 0 or with the top bit set, skipped with the bytes behind it read on.
struct TFrameHeader {
  enum class TKind { Frame, Dropped, Disconnect };
  TKind Kind = TKind::Disconnect;
  std::uint32_t Checksum = 0;
  std::uint32_t Length = 0;
};
// Reads kFrameHeaderSize bytes; every receiver of frames goes through this one reading.
TFrameHeader ReadFrameHeader(const std::uint8_t* pvHeader);
// Writes kFrameHeaderSize bytes of a frame whose payload has this sum and length.
void WriteFrameHeader(std::uint8_t* pvHeader, std::uint32_t aChecksum, std::uint32_t aLength);

// A connection's received bytes with a reader position. Bytes are kept in blocks, so
// appending never moves what is already there and a frame that arrives in many pieces is
// copied once into the buffer and once out of it.
class TBufferLink {
 public:
  TBufferLink();
  TBufferLink(const TBufferLink&) = delete;
  TBufferLink& operator=(const TBufferLink&) = delete;

  // Appends a copy of the bytes behind everything received so far.
  void AddBuffer(const void* pvBuffer, std::size_t aCount);
  // Room to receive at least aMinimum bytes straight into the buffer; finish with
  // Commit(n), n <= the span's size, before any other call.
  std::span<std::uint8_t> Prepare(std::size_t aMinimum);
  void Commit(std::size_t aCount);

  // Bytes behind the reader position.
  std::size_t validCount() const { return FSize - FReaderIndex; }
  void markReaderIndex();
  void restoreReaderIndex();
  // Copies the next aCount bytes and moves the reader behind them; false (nothing read)
  // when fewer are there.
  bool readBuffer(void* pvBuffer, std::size_t aCount);
  // Forgets the bytes before the reader position (and the mark).
  void clearHaveReadBuffer();
  void Clear();

 private:
  struct TBlock {
    std::unique_ptr<std::uint8_t[]> FData;
    std::size_t FCapacity = 0;
    std::size_t FSize = 0;
  };
  struct TCursor {
    std::size_t FBlock = 0;
    std::size_t FOffset = 0;
  };
  TBlock& BlockWithRoom(std::size_t aMinimum);

  std::deque<TBlock> FBlocks;
  std::size_t FSize = 0;         // bytes in all blocks
  std::size_t FReaderIndex = 0;  // bytes before the reader position
  TCursor FReader;
  std::size_t FMarkIndex = 0;
  TCursor FMark;
};

enum class TFrameDecodeStatus {
  NeedMore,          // no complete frame yet; nothing of a partial frame consumed
  Disconnect,        // not a frame stream: close the connection
  ChecksumMismatch,  // a complete frame failed its checksum and was consumed
  Payload,           // Payload holds one frame's payload, positioned at 0
};

struct TFrameDecodeResult {
  TFrameDecodeStatus Status = TFrameDecodeStatus::NeedMore;
  std::unique_ptr<TMemoryStream> Payload;
};

class TIOCPStreamDecoder {
 public:
  // Looks at the bytes behind inBuf's reader position. Until a frame is complete it
  // reads only the header and rewinds, so a frame in many pieces costs a header read per
  // call and one copy at the end.
  TFrameDecodeResult Decode(TBufferLink& inBuf) const;

  // The receive loop over what has arrived: decodes until NeedMore or Disconnect, hands
  // every payload to aOnPayload in order (checksum mismatches are skipped), then drops
  // the consumed bytes. Returns false when the connection must close. Exceptions from
  // aOnPayload pass through, with that payload's frame consumed.
  bool DecodeAvailable(TBufferLink& inBuf,
                       const std::function<void(std::unique_ptr<TMemoryStream>)>& aOnPayload,
                       std::size_t* oChecksumMismatches = nullptr) const;
};

// Raised for a payload above kFrameMaxPayload; nothing is appended. Message:
// "数据包太大,请在业务层分拆发送,最大数据包[10485760]!".
class EFrameTooLarge : public std::runtime_error {
 public:
  EFrameTooLarge();
};

class TIOCPStreamEncoder {
 public:
  // Appends one complete frame for the stream's whole content (the stream is left at
  // its end). The frame is appended in one piece, so frames never interleave.
  void Encode(TStream& pvDataObject, TBytes& oFrame) const;
  void Encode(TStream& pvDataObject, TBufferLink& oBuffer) const;
  void Encode(std::span<const std::uint8_t> pvPayload, TBytes& oFrame) const;
};

}  // namespace picserver
