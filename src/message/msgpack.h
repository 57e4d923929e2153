#pragma once
// The document model of the upload service: a tree of named, typed nodes addressed by
// dotted paths, with its MessagePack encoding.
//
// Paths: segments separated by ".", "/" or "\" (all alike); a delimiter that is the first
// character of a segment belongs to it, so "a..b" is "a" then ".b". Inner segments match
// a child's name exactly; the last segment ignores the case of A to Z. The first match
// wins. Array elements cannot be reached by path.
//
// Texts enter and leave as UTF-8 and are held as UTF-16LE value bytes; malformed UTF-8
// becomes U+FFFD. A document is used by one thread at a time; nothing here locks.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "message/byte_stream.h"

namespace picserver {

namespace detail {
// Node and child-list memory (see msgpack.cpp): small blocks are recycled per thread.
void* AllocateNodeMemory(std::size_t aBytes);
void FreeNodeMemory(void* pvBlock, std::size_t aBytes) noexcept;

template <class T>
struct TNodeAllocator {
  using value_type = T;
  TNodeAllocator() = default;
  template <class U>
  TNodeAllocator(const TNodeAllocator<U>&) {}
  T* allocate(std::size_t aCount) { return static_cast<T*>(AllocateNodeMemory(aCount * sizeof(T))); }
  void deallocate(T* pvBlock, std::size_t aCount) noexcept { FreeNodeMemory(pvBlock, aCount * sizeof(T)); }
  template <class U>
  bool operator==(const TNodeAllocator<U>&) const {
    return true;
  }
};
}  // namespace detail

enum class TMsgPackType : std::uint8_t {
  mptUnknown,  // created, no value yet
  mptNull,
  mptMap,
  mptArray,
  mptString,
  mptInteger,  // signed 64-bit
  mptBoolean,
  mptFloat,     // IEEE-754 double
  mptSingle,    // IEEE-754 single
  mptDateTime,  // OLE date (days since 1899-12-30) as a double
  mptBinary,
};

// Malformed or truncated MessagePack input: the input ends inside a value, a count or
// length claims more than the bytes left, or containers nest deeper than
// kMsgPackMaxDepth. What was decoded before the fault stays in the node.
class EMsgPackDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A variant of a kind that a node cannot hold, or a node that cannot become a variant.
// Message: "type to convert not support!。".
class EMsgPackConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A document wider than its decode budget (MsgPackDecodeBudget).
class EMsgPackTooWide : public EMsgPackDecodeError {
 public:
  using EMsgPackDecodeError::EMsgPackDecodeError;
};

inline constexpr int kMsgPackMaxDepth = 256;

// The memory a decoded document may take: this many bytes per input byte plus a fixed
// allowance. A node costs far more than its smallest encoding (two bytes for a map entry),
// so without a bound one frame of a few megabytes could ask for gigabytes; a request of
// the protocol stays far below it. A wider document raises EMsgPackDecodeError.
inline constexpr std::size_t kMsgPackBudgetPerInputByte = 8;
inline constexpr std::size_t kMsgPackBudgetAllowance = 256 * 1024;
// The two terms of the budget, for a caller that sets its own (the upload server's
// options); the defaults are the constants above.
struct TMsgPackBudget {
  std::size_t PerInputByte = kMsgPackBudgetPerInputByte;
  std::size_t Allowance = kMsgPackBudgetAllowance;
};
// Saturates rather than wraps, so that a large factor cannot turn into a small budget.
inline constexpr std::size_t MsgPackDecodeBudget(std::size_t aInputBytes, TMsgPackBudget aBudget = {}) {
  constexpr std::size_t kMax = static_cast<std::size_t>(-1);
  if (aBudget.PerInputByte != 0 && aInputBytes > (kMax - aBudget.Allowance) / aBudget.PerInputByte) return kMax;
  return aBudget.PerInputByte * aInputBytes + aBudget.Allowance;
}

enum class TVariantKind : std::uint8_t {
  Empty,
  Null,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Single,
  Double,
  Currency,  // fixed point, four decimals, held as value * 10000
  Date,      // OLE date
  String,    // UTF-8
  Boolean,
  Bytes,   // array of bytes
  Array,   // array of variants
  Object,  // an object reference: never convertible
};

// A tagged dynamic value, the counterpart of AsVariant.
class TVariant {
 public:
  TVariant() = default;  // Empty
  TVariant(bool aValue);
  TVariant(std::int8_t aValue);
  TVariant(std::int16_t aValue);
  TVariant(std::int32_t aValue);
  TVariant(std::int64_t aValue);
  TVariant(std::uint8_t aValue);
  TVariant(std::uint16_t aValue);
  TVariant(std::uint32_t aValue);
  TVariant(std::uint64_t aValue);
  TVariant(float aValue);
  TVariant(double aValue);
  TVariant(std::string aValue);
  TVariant(const char* aValue);
  TVariant(TBytes aValue);
  TVariant(std::vector<TVariant> aValue);
  static TVariant Null();
  static TVariant Date(double aValue);
  static TVariant Currency(std::int64_t aScaledValue);
  static TVariant Object();

  TVariantKind Kind() const { return FKind; }
  bool IsSigned() const;
  bool IsUnsigned() const;
  std::int64_t AsInt64() const { return FInteger; }
  std::uint64_t AsUInt64() const { return static_cast<std::uint64_t>(FInteger); }
  double AsDouble() const { return FFloat; }  // Single, Double, Date; Currency / 10000
  bool AsBool() const { return FInteger != 0; }
  const std::string& AsText() const { return FText; }
  const TBytes& AsBytes() const { return FBytes; }
  const std::vector<TVariant>& AsArray() const { return FArray; }

  bool operator==(const TVariant& aOther) const;

 private:
  TVariantKind FKind = TVariantKind::Empty;
  std::int64_t FInteger = 0;
  double FFloat = 0;
  std::string FText;
  TBytes FBytes;
  std::vector<TVariant> FArray;
};

// One node of a document. A node owns its children; Parent() is a back reference.
// Pointers and references to a node stay valid until the node is destroyed by its
// parent (destruction, clear, DeleteObject, replacement by SetO, a map or array decode
// into the parent) or by its owner.
class TSimpleMsgPack {
 public:
  TSimpleMsgPack();
  virtual ~TSimpleMsgPack();
  TSimpleMsgPack(const TSimpleMsgPack&) = delete;
  TSimpleMsgPack& operator=(const TSimpleMsgPack&) = delete;
  // Nodes come from a small per-thread cache of freed ones before the general heap; any
  // thread may free a node that another made.
  static void* operator new(std::size_t aSize);
  static void operator delete(void* pvNode, std::size_t aSize) noexcept;

  // Destroys the children, makes the node mptNull with no value; keeps the name.
  void clear();
  int Count() const { return static_cast<int>(FChildren.size()); }
  // std::out_of_range outside 0 .. Count() - 1.
  TSimpleMsgPack& Items(int aIndex) const;
  TSimpleMsgPack& operator[](int aIndex) const { return Items(aIndex); }

  TMsgPackType DataType() const { return FDataType; }
  const std::string& Name() const { return FName; }
  void SetName(std::string_view aName);
  TSimpleMsgPack* Parent() const { return FParent; }

  // Each appends one new child (no check for an existing name) and returns it.
  TSimpleMsgPack& Add(std::string_view pvNameKey, std::string_view pvValue);
  TSimpleMsgPack& Add(std::string_view pvNameKey, const char* pvValue);
  TSimpleMsgPack& Add(std::string_view pvNameKey, std::int64_t pvValue);
  TSimpleMsgPack& Add(std::string_view pvNameKey, std::span<const std::uint8_t> pvValue);
  TSimpleMsgPack& Add(std::string_view pvNameKey, TBytes&& pvValue);
  TSimpleMsgPack& Add(std::string_view pvNameKey);
  TSimpleMsgPack& Add();

  // The node at the path, creating missing nodes; nullptr when the path has no last
  // segment (empty, or ending in a delimiter), though its inner segments were created.
  TSimpleMsgPack* ForcePathObject(std::string_view pvPath);
  // The node at the path or nullptr; creates nothing.
  TSimpleMsgPack* GetO(std::string_view pvPath) const;
  // Places pvValue at the path under the last segment's name, replacing (and destroying)
  // a matching child in its position, or appending. Returns the placed node, or nullptr
  // when the path has no last segment (pvValue is then destroyed).
  TSimpleMsgPack* SetO(std::string_view pvPath, std::unique_ptr<TSimpleMsgPack> pvValue);
  // Getters read "", 0, false, 0.0 when there is no node. Setters are ForcePathObject and
  // the matching As setter; a path without a last segment sets nothing.
  std::string GetS(std::string_view pvPath) const;
  std::int64_t GetI(std::string_view pvPath) const;
  bool GetB(std::string_view pvPath) const;
  double GetD(std::string_view pvPath) const;
  void SetS(std::string_view pvPath, std::string_view aValue);
  void SetI(std::string_view pvPath, std::int64_t aValue);
  void SetB(std::string_view pvPath, bool aValue);
  void SetD(std::string_view pvPath, double aValue);
  // Removes and destroys the node at the path; false when there is none.
  bool DeleteObject(std::string_view pvPath);

  // Getters convert from the stored type and never raise (AsVariant aside); setters
  // replace type and value and leave name and children alone.
  std::string AsString() const;
  std::int64_t AsInteger() const;
  bool AsBoolean() const;
  double AsFloat() const;
  float AsSingle() const;
  double AsDateTime() const;
  TVariant AsVariant() const;  // EMsgPackConvertError for mptUnknown / mptNull
  TBytes AsBytes() const;      // a copy of the value bytes, whatever the type
  void SetAsString(std::string_view aValue);
  void SetAsInteger(std::int64_t aValue);
  void SetAsBoolean(bool aValue);
  void SetAsFloat(double aValue);
  void SetAsSingle(float aValue);
  void SetAsDateTime(double aValue);
  void SetAsVariant(const TVariant& aValue);  // EMsgPackConvertError for unsupported kinds
  void SetAsBytes(std::span<const std::uint8_t> aValue);
  void SetAsBytes(TBytes&& aValue);
  // A byte block of aValue's bytes without a copy, kept alive by aOwner: nothing may
  // change those bytes while this node, or a document made from it, refers to them.
  void SetAsSharedBytes(std::shared_ptr<const void> aOwner, std::span<const std::uint8_t> aValue);

  // The raw value bytes without a copy; valid until the node's value next changes.
  std::span<const std::uint8_t> ValueBytes() const;

  // Byte-block operations. LoadBinaryFromStream makes the node mptBinary; with pvLen 0
  // it rewinds the stream and takes its whole content, otherwise the next pvLen bytes
  // (EStreamReadError when the stream has fewer; the value then has pvLen bytes with
  // a zero tail). SaveBinaryToStream writes the value bytes at the position.
  void LoadBinaryFromStream(TStream& pvStream, std::uint32_t pvLen);
  void SaveBinaryToStream(TStream& pvStream) const;
  // A missing file loads nothing; one that cannot be opened raises EFileOpenError.
  void LoadBinaryFromFile(const std::filesystem::path& pvFileName);
  // Replaces the file (std::filesystem::filesystem_error when it cannot be deleted,
  // EFileCreateError when it cannot be created).
  void SaveBinaryToFile(const std::filesystem::path& pvFileName) const;

  // Encoding: one MessagePack value at the stream's position; the stream is neither
  // rewound nor truncated. Raises only what the stream raises.
  void EncodeToStream(TStream& pvStream) const;
  TBytes EncodeToBytes() const;
  // Exact size of EncodeToBytes(), without encoding.
  std::size_t EncodedSize() const;
  // The encoding as pieces to write one after another (a gathered write): the large byte
  // blocks set by SetAsSharedBytes are pieces of their own that point at the caller's
  // bytes, not copied; everything else is encoded into pvScratch, which the other pieces
  // point into. The pieces are valid while the document and pvScratch are unchanged.
  void EncodeGathered(TBytes& pvScratch, std::vector<std::span<const std::uint8_t>>& oPieces) const;
  // Decoding: one value from the position into this node; the stream is left just behind
  // it. EMsgPackDecodeError on malformed input (the stream position is then unspecified)
  // and on a document wider than MsgPackDecodeBudget of the bytes from the position on
  // (EMsgPackTooWide). From a TMemoryStream, large byte blocks share the stream's storage
  // instead of being copied (see TMemoryStream). Returns the memory the decoded nodes
  // take, as counted against the budget.
  std::size_t DecodeFromStream(TStream& pvStream, TMsgPackBudget aBudget = {});
  // Decodes from the whole array, within the budget of its size; bytes behind the first
  // value are ignored.
  void DecodeFromBytes(std::span<const std::uint8_t> pvBytes, TMsgPackBudget aBudget = {});
  // As DecodeFromBytes; returns the number of bytes the value took.
  std::size_t DecodeFromBuffer(std::span<const std::uint8_t> pvBytes, TMsgPackBudget aBudget = {});

 private:
  friend class TMsgPackReader;
  friend class TMsgPackWriter;

  enum class TValueStore : std::uint8_t { Inline, Owned, Shared };

  void AttachChild(std::unique_ptr<TSimpleMsgPack> pvChild);
  TSimpleMsgPack& AddChild(std::string_view pvName);
  // The child an inner path segment names (exact case), made when missing.
  TSimpleMsgPack& InnerChild(std::string_view pvSegment);
  void SetValue(TMsgPackType aType, const void* pvData, std::size_t aSize);
  void SetOwnedValue(TMsgPackType aType, TBytes&& aValue);
  void SetSharedValue(std::shared_ptr<const void> aOwner, const std::uint8_t* pvData, std::size_t aSize);
  // Makes room for aSize value bytes of the given type and returns them to be filled.
  std::uint8_t* ResetValue(TMsgPackType aType, std::size_t aSize);
  void DropChildren();
  // Inline: the encoder asks for them once or twice per node.
  const std::uint8_t* ValueData() const {
    return FValueStore == TValueStore::Inline  ? FInline
           : FValueStore == TValueStore::Owned ? FValue.data()
                                               : FValueShared;
  }
  std::size_t ValueSize() const {
    return FValueStore == TValueStore::Inline  ? FInlineSize
           : FValueStore == TValueStore::Owned ? FValue.size()
                                               : FValueSharedSize;
  }

  TSimpleMsgPack* FParent = nullptr;
  // Well-formed UTF-8; a path's last segment is compared with it ignoring the case of A to Z.
  std::string FName;
  // The value bytes live in FInline (scalars and texts of up to 24 UTF-16 units), in FValue, or, for large byte blocks
  // decoded from a memory stream, in a buffer shared with it that FValueOwner keeps alive.
  TValueStore FValueStore = TValueStore::Inline;
  std::uint8_t FInlineSize = 0;
  TMsgPackType FDataType = TMsgPackType::mptUnknown;
  bool FAsciiText = false;   // an mptString value known to be ASCII only, so each unit is one UTF-8 byte
  std::uint8_t FInline[48];  // only the first FInlineSize bytes are meaningful
  TBytes FValue;
  std::shared_ptr<const void> FValueOwner;
  const std::uint8_t* FValueShared = nullptr;
  std::size_t FValueSharedSize = 0;
  std::vector<std::unique_ptr<TSimpleMsgPack>, detail::TNodeAllocator<std::unique_ptr<TSimpleMsgPack>>> FChildren;
};

}  // namespace picserver
