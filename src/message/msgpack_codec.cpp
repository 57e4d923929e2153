// MessagePack encoding of TSimpleMsgPack trees.
//
// Writing: the encoder first bounds the size of the whole value, makes that much room in
// the target once and writes header and payload per node straight into it. Texts are
// converted from the held UTF-16LE to UTF-8 directly into the target.
//
// Reading: the decoder walks a contiguous view of the input with a cursor and checks
// every length and count against the bytes left before it allocates or copies anything:
// a value that does not fit raises EMsgPackDecodeError, as does nesting deeper than
// kMsgPackMaxDepth, and so does a document whose nodes would take more memory than the
// budget of its input (MsgPackDecodeBudget), counted as the nodes are made. Byte blocks of kShareThreshold bytes or
// more, read from a buffer that an owner keeps alive, become slices of that buffer instead of copies.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <typeinfo>

#include "common/text.h"
#include "message/msgpack.h"
#include "message/msgpack_text.h"

namespace picserver {

namespace {

constexpr std::size_t kShareThreshold = 1024;

std::uint8_t* PutBigEndian(std::uint8_t* pvOut, std::uint64_t aValue, int aBytes) {
  for (int i = aBytes - 1; i >= 0; --i) *pvOut++ = static_cast<std::uint8_t>(aValue >> (8 * i));
  return pvOut;
}

std::uint8_t* PutInteger(std::uint8_t* p, std::int64_t v) {
  if (v >= 0) {
    const auto u = static_cast<std::uint64_t>(v);
    if (u <= 127) {
      *p++ = static_cast<std::uint8_t>(u);
    } else if (u <= 0xFF) {
      *p++ = 0xCC;
      p = PutBigEndian(p, u, 1);
    } else if (u <= 0xFFFF) {
      *p++ = 0xCD;
      p = PutBigEndian(p, u, 2);
    } else if (u <= 0xFFFFFFFFu) {
      *p++ = 0xCE;
      p = PutBigEndian(p, u, 4);
    } else {
      *p++ = 0xCF;
      p = PutBigEndian(p, u, 8);
    }
    return p;
  }
  const auto bits = static_cast<std::uint64_t>(v);
  // The signed forms stop at -127, -32767 and -2147483647: the most negative value of
  // each width takes the next wider form.
  if (v >= -32) {
    *p++ = static_cast<std::uint8_t>(bits);
  } else if (v >= -127) {
    *p++ = 0xD0;
    p = PutBigEndian(p, bits, 1);
  } else if (v >= -32767) {
    *p++ = 0xD1;
    p = PutBigEndian(p, bits, 2);
  } else if (v >= -2147483647LL) {
    *p++ = 0xD2;
    p = PutBigEndian(p, bits, 4);
  } else {
    *p++ = 0xD3;
    p = PutBigEndian(p, bits, 8);
  }
  return p;
}

std::uint8_t* PutContainerHeader(std::uint8_t* p, std::size_t aCount, std::uint8_t aFix, std::uint8_t aCode16) {
  if (aCount <= 15) {
    *p++ = static_cast<std::uint8_t>(aFix + aCount);
  } else if (aCount <= 0xFFFF) {
    *p++ = aCode16;
    p = PutBigEndian(p, aCount, 2);
  } else {
    *p++ = static_cast<std::uint8_t>(aCode16 + 1);
    p = PutBigEndian(p, aCount, 4);
  }
  return p;
}

std::uint8_t* PutTextHeader(std::uint8_t* p, std::size_t aLength) {
  if (aLength <= 31) {
    *p++ = static_cast<std::uint8_t>(0xA0 + aLength);
  } else if (aLength <= 0xFF) {
    *p++ = 0xD9;
    p = PutBigEndian(p, aLength, 1);
  } else if (aLength <= 0xFFFF) {
    *p++ = 0xDA;
    p = PutBigEndian(p, aLength, 2);
  } else {
    *p++ = 0xDB;
    p = PutBigEndian(p, aLength, 4);
  }
  return p;
}

std::uint8_t* PutBinaryHeader(std::uint8_t* p, std::size_t aLength) {
  if (aLength <= 0xFF) {
    *p++ = 0xC4;
    p = PutBigEndian(p, aLength, 1);
  } else if (aLength <= 0xFFFF) {
    *p++ = 0xC5;
    p = PutBigEndian(p, aLength, 2);
  } else {
    *p++ = 0xC6;
    p = PutBigEndian(p, aLength, 4);
  }
  return p;
}

std::uint64_t FloatBits(const std::uint8_t* pvLittleEndian, int aBytes) {
  std::uint64_t bits = 0;
  for (int i = aBytes - 1; i >= 0; --i) bits = (bits << 8) | pvLittleEndian[i];
  return bits;
}

}  // namespace

class TMsgPackWriter {
 public:
  // At least the encoded size, without a switch on the type (whose mispredictions
  // showed in small documents): per node at most 9 bytes of header or scalar, the key
  // with a header of at most 5, and the value bytes, of which a text's UTF-16 units
  // take at most 3 UTF-8 bytes each (1.5 times their bytes). Values that are not
  // encoded (a text left in a map) only make it larger.
  static std::size_t SizeBound(const TSimpleMsgPack& aNode) {
    const auto size = aNode.ValueSize();
    std::size_t total = 14 + aNode.FName.size() + (aNode.FDataType == TMsgPackType::mptString ? size + size / 2 : size);
    for (const auto& child : aNode.FChildren) total += SizeBound(*child);
    return total;
  }
  static std::size_t ExactSize(const TSimpleMsgPack& aNode) { return Size(aNode); }

  // Where a gathered encoding stands: the pieces so far and where the open one began. A
  // shared byte block of kGatherFrom bytes or more ends the open piece at its header and
  // becomes a piece of its own; below that it is cheaper copied.
  struct TGather {
    std::uint8_t* From;
    std::vector<std::span<const std::uint8_t>>& Pieces;
  };
  static constexpr std::size_t kGatherFrom = 4096;

  static std::uint8_t* Write(const TSimpleMsgPack& aNode, std::uint8_t* p, TGather* pvGather = nullptr) {
    const auto* data = aNode.ValueData();
    const auto size = aNode.ValueSize();
    switch (aNode.FDataType) {
      case TMsgPackType::mptMap:
        p = PutContainerHeader(p, aNode.FChildren.size(), 0x80, 0xDE);
        for (const auto& child : aNode.FChildren) {
          p = PutTextHeader(p, child->FName.size());
          std::memcpy(p, child->FName.data(), child->FName.size());
          p = Write(*child, p + child->FName.size(), pvGather);
        }
        return p;
      case TMsgPackType::mptArray:
        p = PutContainerHeader(p, aNode.FChildren.size(), 0x90, 0xDC);
        for (const auto& child : aNode.FChildren) p = Write(*child, p, pvGather);
        return p;
      case TMsgPackType::mptString: {
        const auto units = size / 2;
        if (IsAsciiText(aNode)) {
          p = PutTextHeader(p, units);
          for (std::size_t i = 0; i < units; ++i) *p++ = data[2 * i];
          return p;
        }
        p = PutTextHeader(p, msgpack_text::Utf8LengthOfUtf16Le(data, units));
        return p + msgpack_text::WriteUtf16LeAsUtf8(data, units, p);
      }
      case TMsgPackType::mptInteger:
        return PutInteger(p, aNode.AsInteger());
      case TMsgPackType::mptBoolean:
        *p++ = aNode.AsBoolean() ? 0xC3 : 0xC2;
        return p;
      case TMsgPackType::mptFloat:
      case TMsgPackType::mptDateTime:
        *p++ = 0xCB;
        return PutBigEndian(p, size == 8 ? FloatBits(data, 8) : 0, 8);
      case TMsgPackType::mptSingle:
        *p++ = 0xCA;
        return PutBigEndian(p, size == 4 ? FloatBits(data, 4) : 0, 4);
      case TMsgPackType::mptBinary:
        p = PutBinaryHeader(p, size);
        if (pvGather && aNode.FValueStore == TSimpleMsgPack::TValueStore::Shared && size >= kGatherFrom) {
          pvGather->Pieces.emplace_back(pvGather->From, p);
          pvGather->Pieces.emplace_back(data, size);
          pvGather->From = p;
          return p;
        }
        if (size > 0) std::memcpy(p, data, size);
        return p + size;
      default:
        *p++ = 0xC0;
        return p;
    }
  }

 private:
  static bool IsAsciiText(const TSimpleMsgPack& aNode) {
    if (aNode.FAsciiText) return true;
    const auto* data = aNode.ValueData();
    const auto units = aNode.ValueSize() / 2;
    for (std::size_t i = 0; i < units; ++i)
      if (data[2 * i] >= 0x80 || data[2 * i + 1] != 0) return false;
    return true;
  }

  static std::size_t ContainerHeaderSize(std::size_t aCount) { return aCount <= 15 ? 1 : aCount <= 0xFFFF ? 3 : 5; }
  static std::size_t TextHeaderSize(std::size_t aLength) {
    return aLength <= 31 ? 1 : aLength <= 0xFF ? 2 : aLength <= 0xFFFF ? 3 : 5;
  }
  static std::size_t BinaryHeaderSize(std::size_t aLength) { return aLength <= 0xFF ? 2 : aLength <= 0xFFFF ? 3 : 5; }
  static std::size_t IntegerSize(std::int64_t v) {
    if (v >= 0) return v <= 127 ? 1 : v <= 0xFF ? 2 : v <= 0xFFFF ? 3 : v <= 0xFFFFFFFFLL ? 5 : 9;
    return v >= -32 ? 1 : v >= -127 ? 2 : v >= -32767 ? 3 : v >= -2147483647LL ? 5 : 9;
  }

  static std::size_t Size(const TSimpleMsgPack& aNode) {
    const auto size = aNode.ValueSize();
    switch (aNode.FDataType) {
      case TMsgPackType::mptMap: {
        std::size_t total = ContainerHeaderSize(aNode.FChildren.size());
        for (const auto& child : aNode.FChildren)
          total += TextHeaderSize(child->FName.size()) + child->FName.size() + Size(*child);
        return total;
      }
      case TMsgPackType::mptArray: {
        std::size_t total = ContainerHeaderSize(aNode.FChildren.size());
        for (const auto& child : aNode.FChildren) total += Size(*child);
        return total;
      }
      case TMsgPackType::mptString: {
        const auto length =
            aNode.FAsciiText ? size / 2 : msgpack_text::Utf8LengthOfUtf16Le(aNode.ValueData(), size / 2);
        return TextHeaderSize(length) + length;
      }
      case TMsgPackType::mptInteger:
        return IntegerSize(aNode.AsInteger());
      case TMsgPackType::mptBoolean:
        return 1;
      case TMsgPackType::mptFloat:
      case TMsgPackType::mptDateTime:
        return 9;
      case TMsgPackType::mptSingle:
        return 5;
      case TMsgPackType::mptBinary:
        return BinaryHeaderSize(size) + size;
      default:
        return 1;
    }
  }
};

class TMsgPackReader {
 public:
  // Large byte blocks are shared with aOwner, or with aShareFrom's storage (taken only
  // when such a block turns up); with neither, they are copied.
  TMsgPackReader(std::span<const std::uint8_t> aInput, std::shared_ptr<const void> aOwner, TMsgPackBudget aBudget,
                 const TMemoryStream* aShareFrom = nullptr)
      : FBegin(aInput.data()),
        FCursor(aInput.data()),
        FEnd(aInput.data() + aInput.size()),
        FOwner(std::move(aOwner)),
        FShareFrom(aShareFrom),
        FBudget(MsgPackDecodeBudget(aInput.size(), aBudget)) {}

  std::size_t Consumed() const { return static_cast<std::size_t>(FCursor - FBegin); }
  // The memory counted against the budget so far.
  std::size_t Charged() const { return FCharged; }

  void ReadNode(TSimpleMsgPack& aNode, int aDepth) {
    const auto code = Byte();
    if (code <= 0x7F) return SetInteger(aNode, code);
    if (code >= 0xE0) return SetInteger(aNode, static_cast<std::int64_t>(code) - 256);
    if (code <= 0x8F) return ReadMap(aNode, code - 0x80u, aDepth);
    if (code <= 0x9F) return ReadArray(aNode, code - 0x90u, aDepth);
    if (code <= 0xBF) return ReadText(aNode, code - 0xA0u);
    switch (code) {
      case 0xC0:
        aNode.ResetValue(TMsgPackType::mptNull, 0);
        return;
      case 0xC2:
      case 0xC3:
        aNode.SetAsBoolean(code == 0xC3);
        return;
      case 0xC4:
        return ReadBinary(aNode, Number(1));
      case 0xC5:
        return ReadBinary(aNode, Number(2));
      case 0xC6:
        return ReadBinary(aNode, Number(4));
      case 0xCA: {
        const auto bits = static_cast<std::uint32_t>(Number(4));
        aNode.SetAsSingle(std::bit_cast<float>(bits));
        return;
      }
      case 0xCB:
        aNode.SetAsFloat(std::bit_cast<double>(Number(8)));
        return;
      case 0xCC:
        return SetInteger(aNode, static_cast<std::int64_t>(Number(1)));
      case 0xCD:
        return SetInteger(aNode, static_cast<std::int64_t>(Number(2)));
      case 0xCE:
        return SetInteger(aNode, static_cast<std::int64_t>(Number(4)));
      case 0xCF:
        return SetInteger(aNode, static_cast<std::int64_t>(Number(8)));
      case 0xD0:
        return SetInteger(aNode, static_cast<std::int8_t>(Number(1)));
      case 0xD1:
        return SetInteger(aNode, static_cast<std::int16_t>(Number(2)));
      case 0xD2:
        return SetInteger(aNode, static_cast<std::int32_t>(Number(4)));
      case 0xD3:
        return SetInteger(aNode, static_cast<std::int64_t>(Number(8)));
      case 0xD9:
        return ReadText(aNode, Number(1));
      case 0xDA:
        return ReadText(aNode, Number(2));
      case 0xDB:
        return ReadText(aNode, Number(4));
      case 0xDC:
        return ReadArray(aNode, Number(2), aDepth);
      case 0xDD:
        return ReadArray(aNode, Number(4), aDepth);
      case 0xDE:
        return ReadMap(aNode, Number(2), aDepth);
      case 0xDF:
        return ReadMap(aNode, Number(4), aDepth);
      default:
        // Never-used and extension codes: the code byte alone is passed over and the node
        // keeps what it had.
        return;
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& aWhat) const {
    throw EMsgPackDecodeError("Malformed MessagePack data: " + aWhat + " at byte " + std::to_string(Consumed()));
  }

  std::size_t Left() const { return static_cast<std::size_t>(FEnd - FCursor); }

  // What a child costs: the node and its slot in the parent's list (which may be twice
  // as long as needed while it grows).
  static constexpr std::size_t kChildCost = sizeof(TSimpleMsgPack) + 2 * sizeof(void*);
  // Text up to this many UTF-8 bytes fits the node as it is, names and values alike.
  static constexpr std::size_t kInlineNameBytes = 15;
  static constexpr std::size_t kInlineValueBytes = 24;

  void Charge(std::size_t aBytes) {
    if (aBytes > FBudget - FCharged)
      throw EMsgPackTooWide("MessagePack document too wide: decoding " + std::to_string(Left() + Consumed()) +
                            " bytes would take more than " + std::to_string(FBudget) + " bytes of memory");
    FCharged += aBytes;
  }

  std::uint8_t Byte() {
    if (FCursor == FEnd) Fail("the input ends inside a value");
    return *FCursor++;
  }

  std::uint64_t Number(int aBytes) {
    if (Left() < static_cast<std::size_t>(aBytes)) Fail("the input ends inside a value");
    std::uint64_t value = 0;
    for (int i = 0; i < aBytes; ++i) value = (value << 8) | *FCursor++;
    return value;
  }

  const std::uint8_t* Take(std::uint64_t aLength) {
    if (aLength > Left()) Fail("a length of " + std::to_string(aLength) + " exceeds the bytes left");
    const auto* start = FCursor;
    FCursor += aLength;
    return start;
  }

  static void SetInteger(TSimpleMsgPack& aNode, std::int64_t aValue) { aNode.SetAsInteger(aValue); }

  void ReadText(TSimpleMsgPack& aNode, std::uint64_t aLength) {
    const auto* text = Take(aLength);
    if (aLength > kInlineValueBytes) Charge(2 * aLength);
    aNode.SetAsString(std::string_view(reinterpret_cast<const char*>(text), aLength));
  }

  void ReadBinary(TSimpleMsgPack& aNode, std::uint64_t aLength) {
    const auto* bytes = Take(aLength);
    if (aLength >= kShareThreshold && !FOwner && FShareFrom != nullptr) FOwner = FShareFrom->ShareStorage();
    if (FOwner && aLength >= kShareThreshold) {
      aNode.SetSharedValue(FOwner, bytes, aLength);
    } else {
      if (aLength > 2 * kInlineValueBytes) Charge(aLength);
      aNode.SetValue(TMsgPackType::mptBinary, bytes, aLength);
    }
  }

  void Enter(int aDepth, std::uint64_t aCount, std::uint64_t aBytesPerItem) {
    if (aDepth >= kMsgPackMaxDepth) Fail("containers nest deeper than " + std::to_string(kMsgPackMaxDepth));
    if (aCount > Left() / aBytesPerItem) Fail("a count of " + std::to_string(aCount) + " exceeds the bytes left");
  }

  void ReadMap(TSimpleMsgPack& aNode, std::uint64_t aCount, int aDepth) {
    Enter(aDepth, aCount, 2);
    aNode.ResetValue(TMsgPackType::mptMap, 0);
    aNode.DropChildren();
    aNode.FChildren.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(aCount, 4096)));
    for (std::uint64_t i = 0; i < aCount; ++i) {
      Charge(kChildCost);
      auto& child = aNode.AddChild({});
      ReadKey(child, aDepth + 1);
      ReadNode(child, aDepth + 1);
    }
  }

  // A text key names the child directly. Its text value matters only when the entry's
  // value is a passed-over code, which leaves the key's value in place.
  void ReadKey(TSimpleMsgPack& aChild, int aDepth) {
    if (FCursor == FEnd) Fail("the input ends inside a value");
    const auto code = *FCursor;
    std::uint64_t length = 0;
    if (code >= 0xA0 && code <= 0xBF) {
      ++FCursor;
      length = code - 0xA0u;
    } else if (code >= 0xD9 && code <= 0xDB) {
      ++FCursor;
      length = Number(code == 0xD9 ? 1 : code == 0xDA ? 2 : 4);
    } else {
      ReadNode(aChild, aDepth);
      aChild.SetName(aChild.AsString());
      return;
    }
    const auto* text = Take(length);
    if (length > kInlineNameBytes) Charge(length);
    const std::string_view key(reinterpret_cast<const char*>(text), length);
    aChild.SetName(key);
    if (FCursor < FEnd && IsPassedOver(*FCursor)) aChild.SetAsString(key);
  }

  static bool IsPassedOver(std::uint8_t aCode) {
    return aCode == 0xC1 || (aCode >= 0xC7 && aCode <= 0xC9) || (aCode >= 0xD4 && aCode <= 0xD8);
  }

  void ReadArray(TSimpleMsgPack& aNode, std::uint64_t aCount, int aDepth) {
    Enter(aDepth, aCount, 1);
    aNode.ResetValue(TMsgPackType::mptArray, 0);
    aNode.DropChildren();
    aNode.FChildren.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(aCount, 4096)));
    for (std::uint64_t i = 0; i < aCount; ++i) {
      Charge(kChildCost);
      ReadNode(aNode.AddChild({}), aDepth + 1);
    }
  }

  const std::uint8_t* FBegin;
  const std::uint8_t* FCursor;
  const std::uint8_t* FEnd;
  std::shared_ptr<const void> FOwner;
  const TMemoryStream* FShareFrom;
  const std::size_t FBudget;
  std::size_t FCharged = 0;
};

namespace {
// TMemoryStream is final, so comparing the dynamic type is enough and far cheaper than
// dynamic_cast, which showed in the profile of small documents.
TMemoryStream* AsMemoryStream(TStream& aStream) {
  return typeid(aStream) == typeid(TMemoryStream) ? static_cast<TMemoryStream*>(&aStream) : nullptr;
}
}  // namespace

std::size_t TSimpleMsgPack::EncodedSize() const { return TMsgPackWriter::ExactSize(*this); }

TBytes TSimpleMsgPack::EncodeToBytes() const {
  TBytes out(EncodedSize());
  TMsgPackWriter::Write(*this, out.data());
  return out;
}

void TSimpleMsgPack::EncodeGathered(TBytes& pvScratch, std::vector<std::span<const std::uint8_t>>& oPieces) const {
  // The exact size is an upper bound of what is copied; sized once, so the pieces that
  // point into it stay valid. Left uninitialised where the writer fills it.
  const std::size_t bound = EncodedSize();
  if (pvScratch.size() < bound) pvScratch.resize(bound);
  TMsgPackWriter::TGather gather{pvScratch.data(), oPieces};
  const std::uint8_t* end = TMsgPackWriter::Write(*this, pvScratch.data(), &gather);
  if (end > gather.From) oPieces.emplace_back(gather.From, end);
}

void TSimpleMsgPack::EncodeToStream(TStream& pvStream) const {
  auto* memory = AsMemoryStream(pvStream);
  if (memory != nullptr && memory->Position() == memory->Size()) {
    // Appending: room for the bound at once, then cut back to what was written.
    const auto start = memory->Position();
    auto* begin = memory->Extend(TMsgPackWriter::SizeBound(*this));
    const auto* end = TMsgPackWriter::Write(*this, begin);
    memory->SetSize(start + static_cast<std::uint64_t>(end - begin));
    return;
  }
  const auto bytes = EncodeToBytes();
  pvStream.WriteBuffer(bytes.data(), bytes.size());
}

std::size_t TSimpleMsgPack::DecodeFromBuffer(std::span<const std::uint8_t> pvBytes, TMsgPackBudget aBudget) {
  TMsgPackReader reader(pvBytes, nullptr, aBudget);
  reader.ReadNode(*this, 0);
  return reader.Consumed();
}

void TSimpleMsgPack::DecodeFromBytes(std::span<const std::uint8_t> pvBytes, TMsgPackBudget aBudget) {
  DecodeFromBuffer(pvBytes, aBudget);
}

std::size_t TSimpleMsgPack::DecodeFromStream(TStream& pvStream, TMsgPackBudget aBudget) {
  const auto start = pvStream.Position();
  if (auto* memory = AsMemoryStream(pvStream)) {
    const auto view = memory->View();
    const auto offset = static_cast<std::size_t>(std::min<std::uint64_t>(start, view.size()));
    TMsgPackReader reader(view.subspan(offset), nullptr, aBudget, memory);
    reader.ReadNode(*this, 0);
    memory->SetPosition(offset + reader.Consumed());
    return reader.Charged();
  }
  auto rest = std::make_shared<TBytes>(static_cast<std::size_t>(pvStream.Remaining()));
  rest->resize(pvStream.Read(rest->data(), rest->size()));
  TMsgPackReader reader(*rest, rest, aBudget);
  reader.ReadNode(*this, 0);
  pvStream.SetPosition(start + reader.Consumed());
  return reader.Charged();
}

}  // namespace picserver
