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
// The encoder is stateless: one instance may serve every connection on any number of
// threads at once. A decoder belongs to one connection and is used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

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

// Where a decoder takes the streams it receives payloads into, and where it gives back
// those it drops (failed checksums, a connection's unfinished frame). Without one, the
// decoder allocates and frees its own.
class TPayloadSource {
 public:
  virtual ~TPayloadSource() = default;
  // An empty stream positioned at 0, for a payload of aLength bytes.
  virtual std::unique_ptr<TMemoryStream> AcquirePayload(std::size_t aLength) = 0;
  // aLargest: the most the stream has held.
  virtual void ReleasePayload(std::unique_ptr<TMemoryStream> pvPayload, std::size_t aLargest) = 0;
};

// Why a stream is not a frame stream.
enum class TFrameRefusal { None, BadFlag, TooLong };
// "bad flag 0x...." or "declared length N above 10485760", for logs.
std::string FrameRefusalText(TFrameRefusal aRefusal, const TFrameHeader& aHeader);

struct TFrameEvent {
  enum class TKind {
    NeedMore,    // no complete frame in what has arrived
    Frame,       // Payload holds one frame's payload, positioned at 0
    Disconnect,  // not a frame stream (Refusal, Header say why): close the connection
  };
  TKind Kind = TKind::NeedMore;
  std::unique_ptr<TMemoryStream> Payload;
  TFrameRefusal Refusal = TFrameRefusal::None;
  TFrameHeader Header;  // Disconnect: the refused header
};

// The system document's decoder; here it is the whole receive side of one connection:
// no socket and no lock, used by one thread at a time. The owner asks for buffers,
// receives into them by whatever means, reports how many bytes arrived, and takes the
// events that follow:
//
//   auto buffers = decoder.ReceiveBuffers();      // fill them in order
//   for (auto e = decoder.Received(n); e.Kind == TFrameEvent::TKind::Frame; e = decoder.Next())
//     run(std::move(e.Payload));                  // until NeedMore or Disconnect
//
// Header bytes and small frames land in an input buffer of its own; the rest of a large
// payload is received straight into the payload stream, which grows only as its bytes
// arrive (a header declaring 10 MiB costs 256 KiB until more comes). A frame that fails
// its checksum is dropped and counted; a Disconnect is final.
class TIOCPStreamDecoder {
 public:
  static constexpr std::size_t kInputSize = 16 * 1024;
  // The payload stream's first size when its declared length is larger (blocks of the
  // usual sizes fit at once); then eightfold as the bytes fill it, so a payload never holds
  // more than eight times the bytes that came, and a large one is copied little.
  static constexpr std::size_t kFirstPayloadRoom = 256 * 1024;
  static constexpr std::size_t kPayloadGrowth = 8;
  // The room a payload read ahead (ReceiveBuffers(true)) gets first, or the stream's own
  // when larger: a block of 64 KiB, the clients' usual, and its document; a larger
  // payload grows as its bytes come.
  static constexpr std::size_t kAheadRoom = 68 * 1024;

  explicit TIOCPStreamDecoder(TPayloadSource* pvSource = nullptr);
  ~TIOCPStreamDecoder();
  TIOCPStreamDecoder(const TIOCPStreamDecoder&) = delete;
  TIOCPStreamDecoder& operator=(const TIOCPStreamDecoder&) = delete;

  // Where the next bytes go, in order; the second may be empty. Valid until the next
  // call other than Received/Commit. Never both empty.
  //
  // aWholeFrame: between frames, the input buffer takes only the next header and a
  // payload stream the bytes behind it, so that a frame that has arrived whole is
  // received in one call and copied nowhere; the bytes of any frames behind it move to
  // the input buffer. For an owner that expects a frame soon (it holds a stream spare
  // for it): the stream stays with the decoder until the next call without aWholeFrame.
  std::array<std::span<std::uint8_t>, 2> ReceiveBuffers(bool aWholeFrame = false);
  // n bytes (n <= their total size) arrived in the last ReceiveBuffers; the first event.
  TFrameEvent Received(std::size_t n) {
    Commit(n);
    return Next();
  }
  // n bytes arrived, not decoded yet (for an owner that decodes only while it has room).
  void Commit(std::size_t n);
  // The next event from the bytes that have arrived.
  TFrameEvent Next();
  // Copies bytes as if they had been received into ReceiveBuffers(aWholeFrame), as much
  // as the buffers take (all of them after a NeedMore); returns how many.
  std::size_t Feed(std::span<const std::uint8_t> pvBytes, bool aWholeFrame = false);
  // Receives the bytes as one piece arriving, handing every frame to aOnFrame in order;
  // false once the stream is refused. For tests, the fuzz target and benchmarks.
  bool Receive(std::span<const std::uint8_t> pvBytes,
               const std::function<void(std::unique_ptr<TMemoryStream>)>& aOnFrame, bool aWholeFrame = false);

  // A header has been taken and its payload is under way (or complete and not yet
  // handed out by Next).
  bool InFrame() const { return FFilling != nullptr; }
  // Bytes of the frame under way that have arrived, header included; 0 when none.
  std::size_t FrameProgress() const { return FFilling ? kFrameHeaderSize + FFilled : 0; }
  // Bytes received and not yet handed out, and the memory held for them.
  std::size_t Buffered() const { return FInputEnd - FInputBegin + FFilled + FAheadFilled; }
  std::size_t ChecksumMismatches() const { return FMismatches; }
  bool Refused() const { return FRefusal != TFrameRefusal::None; }

  // Forgets everything received, gives the payload under way back and frees the input
  // buffer (allocated again by the next ReceiveBuffers).
  void Reset();

 private:
  std::unique_ptr<TMemoryStream> Acquire(std::size_t aLength);
  void Release(std::unique_ptr<TMemoryStream> pvPayload);
  // Makes the payload under way larger, up to its length.
  void GrowPayload(std::size_t aAtLeast);
  // The input buffer holds at least aRoom bytes behind what it holds.
  void MakeInputRoom(std::size_t aRoom);
  // The header just taken begins the frame whose bytes are in FAhead.
  void TakeAhead(const TFrameHeader& aHeader);
  void DropAhead();

  TPayloadSource* FSource;
  std::unique_ptr<std::uint8_t[]> FInput;   // FInputSize bytes, or none yet
  std::size_t FInputSize = kInputSize;      // more only while frames read ahead wait in it
  std::size_t FInputBegin = 0;              // first byte not yet decoded
  std::size_t FInputEnd = 0;                // behind the last byte received
  std::unique_ptr<TMemoryStream> FAhead;    // ReceiveBuffers(true): the next payload's stream
  std::size_t FAheadFilled = 0;             // its bytes received (behind a whole header)
  bool FAheadOffered = false;               // the last ReceiveBuffers offered it
  std::unique_ptr<TMemoryStream> FFilling;  // the payload under way, if any
  std::uint8_t* FFillBase = nullptr;        // its bytes (FFilling's size of them)
  std::size_t FFillLength = 0;              // its declared length
  std::size_t FFilled = 0;                  // its bytes that have arrived
  std::uint32_t FFillChecksum = 0;
  std::size_t FMismatches = 0;
  TFrameRefusal FRefusal = TFrameRefusal::None;
  TFrameHeader FRefusedHeader;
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
  void Encode(std::span<const std::uint8_t> pvPayload, TBytes& oFrame) const;
};

}  // namespace picserver
