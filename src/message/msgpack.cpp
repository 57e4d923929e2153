#include "message/msgpack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#else
// A compiler without the sanitizers' header (MinGW) builds without them.
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

#include "common/text.h"
#include "message/msgpack_text.h"

namespace picserver {

namespace {

constexpr const char* kConvertErrorText = "type to convert not support!。";

bool IsDelimiter(char c) { return c == '.' || c == '/' || c == '\\'; }

// One step of a path walk: the next segment from aCursor. A delimiter that is the
// segment's first character belongs to it; the cursor stops on the delimiter that ends it.
std::string_view NextPathSegment(std::string_view aPath, std::size_t& aCursor) {
  // For "a..b" the first call returns "a" and leaves the cursor at 1. The caller must step over
  // that delimiter itself, so the next call starts at 2 and returns ".b". An empty result means
  // that the cursor was already at the end.
  const auto start = aCursor;
  auto i = start;
  while (i < aPath.size() && !(IsDelimiter(aPath[i]) && i != start)) ++i;
  aCursor = i;
  return aPath.substr(start, i - start);
}

// The last segment of a path matches a name ignoring the case of A to Z only.
bool SameNameIgnoringCase(std::string_view aName, std::string_view aSegment) {
  // Adding 32 turns 'A' (65) into 'a' (97). Bytes outside A to Z are compared as they are, so "É"
  // and "é" stay different names, and two names that match have the same byte length.
  if (aName.size() != aSegment.size()) return false;
  for (std::size_t i = 0; i < aName.size(); ++i) {
    char a = aName[i], b = aSegment[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// Eight bytes a step and no early exit: every name and text of a document passes here,
// and a byte loop was a large part of decoding small ones.
bool IsAscii(std::string_view aText) {
  // The bytes are only ORed together: a non-ASCII byte has its top bit set, and that bit survives
  // in the result. The order in which a word loads its bytes does not matter, because the mask
  // tests the same bit in each of them. An empty text counts as ASCII.
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= aText.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, aText.data() + i, 8);
    bits |= word;
  }
  for (; i < aText.size(); ++i) bits |= static_cast<unsigned char>(aText[i]);
  return (bits & 0x8080808080808080u) == 0;
}

// The caller must have checked that sizeof(Value) bytes are there. memcpy is used because the
// bytes need not be aligned for Value.
template <class Value>
Value LoadLittleEndian(const std::uint8_t* pvBytes) {
  Value value;
  std::memcpy(&value, pvBytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(&value);
    std::reverse(bytes, bytes + sizeof value);
  }
  return value;
}

// Counterpart of LoadLittleEndian: the stored order is the same on every host, so value bytes do
// not depend on the machine that made them.
template <class Value>
void StoreLittleEndian(Value aValue, std::uint8_t* pvBytes) {
  std::memcpy(pvBytes, &aValue, sizeof aValue);
  if constexpr (std::endian::native == std::endian::big) std::reverse(pvBytes, pvBytes + sizeof aValue);
}

}  // namespace

// ---------------------------------------------------------------- TVariant

TVariant::TVariant(bool aValue) : FKind(TVariantKind::Boolean), FInteger(aValue ? 1 : 0) {}
TVariant::TVariant(std::int8_t aValue) : FKind(TVariantKind::Int8), FInteger(aValue) {}
TVariant::TVariant(std::int16_t aValue) : FKind(TVariantKind::Int16), FInteger(aValue) {}
TVariant::TVariant(std::int32_t aValue) : FKind(TVariantKind::Int32), FInteger(aValue) {}
TVariant::TVariant(std::int64_t aValue) : FKind(TVariantKind::Int64), FInteger(aValue) {}
TVariant::TVariant(std::uint8_t aValue) : FKind(TVariantKind::UInt8), FInteger(aValue) {}
TVariant::TVariant(std::uint16_t aValue) : FKind(TVariantKind::UInt16), FInteger(aValue) {}
TVariant::TVariant(std::uint32_t aValue) : FKind(TVariantKind::UInt32), FInteger(aValue) {}
TVariant::TVariant(std::uint64_t aValue) : FKind(TVariantKind::UInt64), FInteger(static_cast<std::int64_t>(aValue)) {}
TVariant::TVariant(float aValue) : FKind(TVariantKind::Single), FFloat(aValue) {}
TVariant::TVariant(double aValue) : FKind(TVariantKind::Double), FFloat(aValue) {}
TVariant::TVariant(std::string aValue) : FKind(TVariantKind::String), FText(std::move(aValue)) {}
TVariant::TVariant(const char* aValue) : FKind(TVariantKind::String), FText(aValue) {}
TVariant::TVariant(TBytes aValue) : FKind(TVariantKind::Bytes), FBytes(std::move(aValue)) {}
TVariant::TVariant(std::vector<TVariant> aValue) : FKind(TVariantKind::Array), FArray(std::move(aValue)) {}

TVariant TVariant::Null() {
  TVariant value;
  value.FKind = TVariantKind::Null;
  return value;
}

// Goes through the double constructor so that FFloat is filled, then changes only the kind.
TVariant TVariant::Date(double aValue) {
  TVariant value(aValue);
  value.FKind = TVariantKind::Date;
  return value;
}

// Keeps both forms: 123456 gives 12.3456 in FFloat for AsDouble, while FInteger holds the exact
// scaled number that operator== compares.
TVariant TVariant::Currency(std::int64_t aScaledValue) {
  TVariant value(static_cast<double>(aScaledValue) / 10000.0);
  value.FKind = TVariantKind::Currency;
  value.FInteger = aScaledValue;
  return value;
}

TVariant TVariant::Object() {
  TVariant value;
  value.FKind = TVariantKind::Object;
  return value;
}

// Both range tests rely on the order of TVariantKind: the four signed kinds, then the four
// unsigned ones, must stay adjacent and in order of size.
bool TVariant::IsSigned() const { return FKind >= TVariantKind::Int8 && FKind <= TVariantKind::Int64; }
bool TVariant::IsUnsigned() const { return FKind >= TVariantKind::UInt8 && FKind <= TVariantKind::UInt64; }

// Kinds must match first, so an Int32 5 and an Int64 5 are not equal.
bool TVariant::operator==(const TVariant& aOther) const {
  if (FKind != aOther.FKind) return false;
  switch (FKind) {
    case TVariantKind::Single:
    case TVariantKind::Double:
    case TVariantKind::Date:
      // NaN is unequal to itself in IEEE arithmetic; the second test makes two NaN values of the
      // same kind equal.
      return FFloat == aOther.FFloat || (std::isnan(FFloat) && std::isnan(aOther.FFloat));
    case TVariantKind::String:
      return FText == aOther.FText;
    case TVariantKind::Bytes:
      return FBytes == aOther.FBytes;
    case TVariantKind::Array:
      return FArray == aOther.FArray;
    // Integers, Boolean and Currency differ only in FInteger. Empty, Null and Object leave it at
    // 0, so two values of one such kind are equal.
    default:
      return FInteger == aOther.FInteger;
  }
}

// ---------------------------------------------------------------- node allocation

namespace {

// Small documents are built and dropped at a high rate, and the general allocator's cost
// per block was the largest part of decoding one. Freed nodes and small child lists
// therefore wait in short per-thread lists for the next ones; a block freed on another
// thread than the one that made it joins the freeing thread's list. Cached blocks are
// poisoned under ASan, so a use after free is still reported.
constexpr std::size_t kCachedBlocks = 64;                   // per kind
// With 8-byte pointers this is 64 bytes. Each shorter list gets a block of this full size, so one
// free list can serve them all.
constexpr std::size_t kChildListBytes = 8 * sizeof(void*);  // lists of up to 8 children

// The link is written into the freed block itself, so the cache needs no memory of its own per
// entry. A cached block must therefore be at least one pointer in size.
struct TFreeBlock {
  TFreeBlock* Next;
};

struct TFreeList {
  TFreeBlock* Head = nullptr;
  std::size_t Count = 0;
};

// Trivially destructible, so it stays usable until the thread ends, after the closer
// below has run (a block freed then goes straight back to the heap).
struct TBlockCache {
  TFreeList Lists[2];   // nodes, child lists
  bool Armed = false;   // the closer is registered for this thread
  bool Closed = false;  // the thread is ending
};
// constinit guarantees static initialization, so the allocation path reads it without a check for
// a pending constructor.
constinit thread_local TBlockCache tBlockCache;

// The block size a request is served with and its list, or -1 for the general heap.
int CacheKind(std::size_t& aBytes) {
  // Raises aBytes to the size really used. Allocation and release must both call this with the
  // requested size: a list of 3 children asks for 24 bytes, is served with 64, and on release 24
  // maps to the same list again.
  if (aBytes == sizeof(TSimpleMsgPack)) return 0;
  if (aBytes <= kChildListBytes) {
    aBytes = kChildListBytes;
    return 1;
  }
  return -1;
}

struct TBlockCacheCloser {
  bool Registered = false;
  ~TBlockCacheCloser() {
    auto& cache = tBlockCache;
    // From here FreeNodeMemory hands blocks straight to the heap. A block cached after the loop
    // below has run would have nobody left to release it.
    cache.Closed = true;
    for (int kind = 0; kind < 2; ++kind) {
      auto& list = cache.Lists[kind];
      const auto bytes = kind == 0 ? sizeof(TSimpleMsgPack) : kChildListBytes;
      while (list.Head != nullptr) {
        auto* block = list.Head;
        // The link sits inside the poisoned block, so the block has to be unpoisoned before Next
        // is read.
        ASAN_UNPOISON_MEMORY_REGION(block, bytes);
        list.Head = block->Next;
        ::operator delete(block);
      }
      list.Count = 0;
    }
  }
};
// Constructed when a thread first touches it, which FreeNodeMemory does when it caches its first
// block. A thread that caches nothing registers no destructor.
thread_local TBlockCacheCloser tBlockCacheCloser;

}  // namespace

// Takes the most recently freed block of the kind. When the list is empty the heap is asked for
// the size CacheKind has rounded up, not the requested one, because the block may later join the
// list and serve a larger request.
void* detail::AllocateNodeMemory(std::size_t aBytes) {
  const int kind = CacheKind(aBytes);
  if (kind < 0 || tBlockCache.Lists[kind].Head == nullptr) return ::operator new(aBytes);
  auto& list = tBlockCache.Lists[kind];
  auto* block = list.Head;
  ASAN_UNPOISON_MEMORY_REGION(block, aBytes);
  list.Head = block->Next;
  --list.Count;
  return block;
}

// aBytes must be the size the block was requested with, as it alone decides which list the block
// joins. A full list, a kind that is not cached or an ending thread sends the block to the heap.
void detail::FreeNodeMemory(void* pvBlock, std::size_t aBytes) noexcept {
  if (pvBlock == nullptr) return;
  auto& cache = tBlockCache;
  const int kind = CacheKind(aBytes);
  if (kind < 0 || cache.Lists[kind].Count >= kCachedBlocks || cache.Closed) {
    ::operator delete(pvBlock);
    return;
  }
  // Armed keeps later calls from touching the closer, whose access may involve a check for its
  // construction.
  if (!cache.Armed) {
    tBlockCacheCloser.Registered = true;  // the first use registers its destructor for this thread
    cache.Armed = true;
  }
  auto& list = cache.Lists[kind];
  auto* block = static_cast<TFreeBlock*>(pvBlock);
  block->Next = list.Head;
  list.Head = block;
  ++list.Count;
  // Poisoning comes last, since writing Next into a poisoned block would itself be reported.
  ASAN_POISON_MEMORY_REGION(block, aBytes);
}

void* TSimpleMsgPack::operator new(std::size_t aSize) { return detail::AllocateNodeMemory(aSize); }

// The destructor is virtual, so aSize is the size of the object's real class. A derived class of
// another size is thus not put into the list of plain nodes.
void TSimpleMsgPack::operator delete(void* pvNode, std::size_t aSize) noexcept {
  detail::FreeNodeMemory(pvNode, aSize);
}

// ---------------------------------------------------------------- node basics

TSimpleMsgPack::TSimpleMsgPack() = default;
// Children go with their owner, so destroying a node destroys its whole subtree, recursing once
// per level.
TSimpleMsgPack::~TSimpleMsgPack() = default;

void TSimpleMsgPack::clear() {
  DropChildren();
  ResetValue(TMsgPackType::mptNull, 0);
}

TSimpleMsgPack& TSimpleMsgPack::Items(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(aIndex) + ")");
  return *FChildren[static_cast<std::size_t>(aIndex)];
}

// The round trip through UTF-16 is what replaces malformed sequences; ASCII names cannot contain
// any and skip it.
void TSimpleMsgPack::SetName(std::string_view aName) {
  // Names keep to well-formed UTF-8, so the encoder never writes a malformed key.
  if (IsAscii(aName))
    FName.assign(aName);
  else
    FName = Utf16ToUtf8(Utf8ToUtf16(aName));
}

void TSimpleMsgPack::DropChildren() { FChildren.clear(); }

void TSimpleMsgPack::AttachChild(std::unique_ptr<TSimpleMsgPack> pvChild) {
  pvChild->FParent = this;
  FChildren.push_back(std::move(pvChild));
  // Any node except an array turns into a map when it gains a child, so a string or null node
  // changes type here. Code that wants an array must set the type before it attaches.
  if (FDataType != TMsgPackType::mptArray) FDataType = TMsgPackType::mptMap;
}

TSimpleMsgPack& TSimpleMsgPack::AddChild(std::string_view pvName) {
  auto child = std::make_unique<TSimpleMsgPack>();
  if (!pvName.empty()) child->SetName(pvName);
  // Taken before the move. The node itself stays where it is when the child list grows, because
  // the list holds only pointers, so the reference remains good.
  auto& result = *child;
  AttachChild(std::move(child));
  return result;
}

TSimpleMsgPack& TSimpleMsgPack::Add(std::string_view pvNameKey, std::string_view pvValue) {
  auto& child = AddChild(pvNameKey);
  child.SetAsString(pvValue);
  return child;
}

// A null pointer is stored as an empty text; building a string_view from null directly would be
// undefined.
TSimpleMsgPack& TSimpleMsgPack::Add(std::string_view pvNameKey, const char* pvValue) {
  return Add(pvNameKey, std::string_view(pvValue == nullptr ? "" : pvValue));
}

TSimpleMsgPack& TSimpleMsgPack::Add(std::string_view pvNameKey, std::int64_t pvValue) {
  auto& child = AddChild(pvNameKey);
  child.SetAsInteger(pvValue);
  return child;
}

TSimpleMsgPack& TSimpleMsgPack::Add(std::string_view pvNameKey, std::span<const std::uint8_t> pvValue) {
  auto& child = AddChild(pvNameKey);
  child.SetAsBytes(pvValue);
  return child;
}

TSimpleMsgPack& TSimpleMsgPack::Add(std::string_view pvNameKey, TBytes&& pvValue) {
  auto& child = AddChild(pvNameKey);
  child.SetAsBytes(std::move(pvValue));
  return child;
}

TSimpleMsgPack& TSimpleMsgPack::Add(std::string_view pvNameKey) { return AddChild(pvNameKey); }

TSimpleMsgPack& TSimpleMsgPack::Add() { return AddChild({}); }

// ---------------------------------------------------------------- value bytes

std::span<const std::uint8_t> TSimpleMsgPack::ValueBytes() const { return {ValueData(), ValueSize()}; }

// The one place that switches storage. Up to 48 bytes go to FInline, more to FValue, and a shared
// buffer is let go first. The old value is lost here, so anything still needed from it must be
// read before the call. The caller must fill all aSize bytes. Children and name are not touched.
std::uint8_t* TSimpleMsgPack::ResetValue(TMsgPackType aType, std::size_t aSize) {
  FDataType = aType;
  FAsciiText = false;
  if (FValueStore == TValueStore::Shared) {
    FValueOwner.reset();
    FValueShared = nullptr;
    FValueSharedSize = 0;
  }
  if (aSize <= sizeof FInline) {
    FValueStore = TValueStore::Inline;
    FInlineSize = static_cast<std::uint8_t>(aSize);
    // clear() keeps the capacity, so a node that alternates between short and long values need not
    // allocate each time.
    FValue.clear();
    return FInline;
  }
  FValueStore = TValueStore::Owned;
  FInlineSize = 0;
  FValue.resize(aSize);
  return FValue.data();
}

void TSimpleMsgPack::SetValue(TMsgPackType aType, const void* pvData, std::size_t aSize) {
  const auto* source = static_cast<const std::uint8_t*>(pvData);
  const auto* own = ValueData();
  // True when the source overlaps the node's current value, as when part of ValueBytes() is passed
  // to SetAsBytes. ResetValue could overwrite or free those bytes before they are copied, so they
  // are saved first.
  if (aSize > 0 && source < own + ValueSize() && source + aSize > own) {
    TBytes copy(source, source + aSize);  // the source is this node's own value
    SetOwnedValue(aType, std::move(copy));
    return;
  }
  auto* target = ResetValue(aType, aSize);
  if (aSize > 0) std::memcpy(target, source, aSize);
}

// Takes over the buffer only above 48 bytes. A smaller value is copied inline, and aValue then
// keeps its content.
void TSimpleMsgPack::SetOwnedValue(TMsgPackType aType, TBytes&& aValue) {
  if (aValue.size() <= sizeof FInline) {
    SetValue(aType, aValue.data(), aValue.size());
    return;
  }
  ResetValue(aType, 0);
  FValueStore = TValueStore::Owned;
  FValue = std::move(aValue);
}

void TSimpleMsgPack::SetSharedValue(std::shared_ptr<const void> aOwner, const std::uint8_t* pvData, std::size_t aSize) {
  ResetValue(TMsgPackType::mptBinary, 0);
  FValue = TBytes();
  FValueStore = TValueStore::Shared;
  FValueOwner = std::move(aOwner);
  FValueShared = pvData;
  FValueSharedSize = aSize;
}

// ---------------------------------------------------------------- paths

TSimpleMsgPack& TSimpleMsgPack::InnerChild(std::string_view pvSegment) {
  // The first exact match is used even when it holds a scalar; such a node becomes a map once a
  // child is attached below it.
  for (auto& child : FChildren)
    if (child->FName == pvSegment) return *child;
  return AddChild(pvSegment);
}

// On an empty node "a/b" adds "a", then "b" below it, turning the root and "a" into maps. "b"
// stays mptUnknown until the caller sets a value.
TSimpleMsgPack* TSimpleMsgPack::ForcePathObject(std::string_view pvPath) {
  TSimpleMsgPack* node = this;
  std::size_t cursor = 0;
  for (;;) {
    const auto segment = NextPathSegment(pvPath, cursor);
    if (segment.empty()) return nullptr;
    // The cursor at the end marks the last segment, where the looser name match applies. A
    // trailing delimiter leaves the cursor before the end, so the next round gets an empty segment
    // instead.
    if (cursor >= pvPath.size()) {
      for (auto& child : node->FChildren)
        if (SameNameIgnoringCase(child->FName, segment)) return child.get();
      return &node->AddChild(segment);
    }
    ++cursor;
    node = &node->InnerChild(segment);
  }
}

namespace {
struct TPathHit {
  TSimpleMsgPack* Parent = nullptr;
  int Index = -1;
};
}  // namespace

// With a child "Doc" holding "Title", "Doc/TITLE" finds the node but "doc/Title" does not, since
// the inner segment must match exactly.
TSimpleMsgPack* TSimpleMsgPack::GetO(std::string_view pvPath) const {
  const TSimpleMsgPack* node = this;
  std::size_t cursor = 0;
  for (;;) {
    const auto segment = NextPathSegment(pvPath, cursor);
    if (segment.empty()) return nullptr;
    const bool last = cursor >= pvPath.size();
    const TSimpleMsgPack* next = nullptr;
    for (auto& child : node->FChildren)
      if (last ? SameNameIgnoringCase(child->FName, segment) : child->FName == segment) {
        next = child.get();
        break;
      }
    if (next == nullptr) return nullptr;
    if (last) return const_cast<TSimpleMsgPack*>(next);
    ++cursor;
    node = next;
  }
}

TSimpleMsgPack* TSimpleMsgPack::SetO(std::string_view pvPath, std::unique_ptr<TSimpleMsgPack> pvValue) {
  if (!pvValue) return nullptr;
  TSimpleMsgPack* node = this;
  std::size_t cursor = 0;
  for (;;) {
    const auto segment = NextPathSegment(pvPath, cursor);
    if (segment.empty()) return nullptr;
    if (cursor >= pvPath.size()) {
      // The name from the path replaces whatever name the value had, so the placed node can be
      // found again under the same path.
      pvValue->SetName(segment);
      pvValue->FParent = node;
      auto* placed = pvValue.get();
      for (auto& child : node->FChildren)
        if (SameNameIgnoringCase(child->FName, segment)) {
          // The move assignment destroys the old child, so pointers to it or into its subtree end
          // here. Its position in the list is kept.
          child = std::move(pvValue);
          return placed;
        }
      node->AttachChild(std::move(pvValue));
      return placed;
    }
    ++cursor;
    node = &node->InnerChild(segment);
  }
}

bool TSimpleMsgPack::DeleteObject(std::string_view pvPath) {
  auto* node = GetO(pvPath);
  if (node == nullptr || node->FParent == nullptr) return false;
  auto& siblings = node->FParent->FChildren;
  // Searches by address rather than name, because siblings may share a name. Erasing moves later
  // siblings down by one index.
  const auto it = std::find_if(siblings.begin(), siblings.end(), [node](auto& child) { return child.get() == node; });
  if (it == siblings.end()) return false;
  siblings.erase(it);
  return true;
}

std::string TSimpleMsgPack::GetS(std::string_view pvPath) const {
  const auto* node = GetO(pvPath);
  return node != nullptr ? node->AsString() : std::string();
}

std::int64_t TSimpleMsgPack::GetI(std::string_view pvPath) const {
  const auto* node = GetO(pvPath);
  return node != nullptr ? node->AsInteger() : 0;
}

bool TSimpleMsgPack::GetB(std::string_view pvPath) const {
  const auto* node = GetO(pvPath);
  return node != nullptr && node->AsBoolean();
}

double TSimpleMsgPack::GetD(std::string_view pvPath) const {
  const auto* node = GetO(pvPath);
  return node != nullptr ? node->AsFloat() : 0.0;
}

void TSimpleMsgPack::SetS(std::string_view pvPath, std::string_view aValue) {
  if (auto* node = ForcePathObject(pvPath)) node->SetAsString(aValue);
}

void TSimpleMsgPack::SetI(std::string_view pvPath, std::int64_t aValue) {
  if (auto* node = ForcePathObject(pvPath)) node->SetAsInteger(aValue);
}

void TSimpleMsgPack::SetB(std::string_view pvPath, bool aValue) {
  if (auto* node = ForcePathObject(pvPath)) node->SetAsBoolean(aValue);
}

void TSimpleMsgPack::SetD(std::string_view pvPath, double aValue) {
  if (auto* node = ForcePathObject(pvPath)) node->SetAsFloat(aValue);
}

// ---------------------------------------------------------------- conversions

namespace {
// A text as a boolean: a decimal number is true when not 0; else "True" / "False" in any
// letter case; anything else is false.
bool TextAsBoolean(const std::string& aText) {
  if (auto number = msgpack_text::ParseDecimal(aText)) return *number != 0;
  return SameTextAscii(aText, "true");
}
}  // namespace

std::string TSimpleMsgPack::AsString() const {
  const auto* data = ValueData();
  const auto size = ValueSize();
  switch (FDataType) {
    case TMsgPackType::mptString:
      // The value size is in bytes and each UTF-16 unit takes two, so "abc" has size 6 and is read
      // as 3 units.
      return msgpack_text::Utf16LeToUtf8(data, size / 2);
    case TMsgPackType::mptInteger:
      return size == 8 ? std::to_string(LoadLittleEndian<std::int64_t>(data)) : "0";
    case TMsgPackType::mptBoolean:
      return AsBoolean() ? "True" : "False";
    case TMsgPackType::mptFloat:
      return msgpack_text::FormatGeneral(AsFloat(), 15);
    case TMsgPackType::mptSingle:
      return msgpack_text::FormatGeneral(AsSingle(), 7);
    case TMsgPackType::mptDateTime:
      return msgpack_text::FormatDateTime(AsDateTime());
    case TMsgPackType::mptBinary:
      return HexUpper(std::string_view(reinterpret_cast<const char*>(data), size));
    default:
      return {};
  }
}

// Reads only an integer node: the text "42" or a float 3.7 gives 0 here, while AsFloat gives 42
// for that text. The size test keeps the load within the value.
std::int64_t TSimpleMsgPack::AsInteger() const {
  if (FDataType != TMsgPackType::mptInteger || ValueSize() != 8) return 0;
  return LoadLittleEndian<std::int64_t>(ValueData());
}

bool TSimpleMsgPack::AsBoolean() const {
  switch (FDataType) {
    case TMsgPackType::mptString:
      return TextAsBoolean(AsString());
    case TMsgPackType::mptInteger:
      return AsInteger() != 0;
    case TMsgPackType::mptBoolean:
      return ValueSize() >= 1 && ValueData()[0] != 0;
    default:
      return false;
  }
}

// Integers beyond 2^53 may be rounded, as a double cannot hold each of them. Map, array, null and
// binary nodes read 0.0.
double TSimpleMsgPack::AsFloat() const {
  const auto* data = ValueData();
  const auto size = ValueSize();
  switch (FDataType) {
    case TMsgPackType::mptString:
      return msgpack_text::ParseDecimal(AsString()).value_or(0.0);
    case TMsgPackType::mptInteger:
      return static_cast<double>(AsInteger());
    case TMsgPackType::mptBoolean:
      return AsBoolean() ? 1.0 : 0.0;
    case TMsgPackType::mptFloat:
    case TMsgPackType::mptDateTime:
      return size == 8 ? LoadLittleEndian<double>(data) : 0.0;
    case TMsgPackType::mptSingle:
      return size == 4 ? LoadLittleEndian<float>(data) : 0.0;
    default:
      return 0.0;
  }
}

float TSimpleMsgPack::AsSingle() const {
  if (FDataType == TMsgPackType::mptSingle) return ValueSize() == 4 ? LoadLittleEndian<float>(ValueData()) : 0.0f;
  return static_cast<float>(AsFloat());
}

// Numbers are taken as days, so the integer 2 means 1900-01-01. Booleans and byte blocks read 0.0.
double TSimpleMsgPack::AsDateTime() const {
  switch (FDataType) {
    case TMsgPackType::mptString:
      return msgpack_text::ParseDateTime(AsString()).value_or(0.0);
    case TMsgPackType::mptInteger:
    case TMsgPackType::mptFloat:
    case TMsgPackType::mptDateTime:
    case TMsgPackType::mptSingle:
      return AsFloat();
    default:
      return 0.0;
  }
}

TBytes TSimpleMsgPack::AsBytes() const {
  const auto* data = ValueData();
  return TBytes(data, data + ValueSize());
}

void TSimpleMsgPack::SetAsString(std::string_view aValue) {
  if (IsAscii(aValue)) {
    auto* target = ResetValue(TMsgPackType::mptString, aValue.size() * 2);
    // Each ASCII byte becomes one unit with a zero high byte: "A" is stored as 41 00. Up to 24
    // characters fit inline; 25 need 50 bytes and move to FValue.
    for (std::size_t i = 0; i < aValue.size(); ++i) {
      target[2 * i] = static_cast<std::uint8_t>(aValue[i]);
      target[2 * i + 1] = 0;
    }
    // Must follow ResetValue, which clears the flag. The non-ASCII branch below leaves it false.
    FAsciiText = true;
    return;
  }
  const auto units = Utf8ToUtf16(aValue);
  auto* target = ResetValue(TMsgPackType::mptString, units.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Low byte first whatever the host order: U+20AC is stored as AC 20. Characters above U+FFFF
    // arrive as two units and take four bytes.
    target[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
    target[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
  }
}

// The size is 8 bytes for any number, which AsInteger and AsString rely on.
void TSimpleMsgPack::SetAsInteger(std::int64_t aValue) {
  StoreLittleEndian(aValue, ResetValue(TMsgPackType::mptInteger, 8));
}

void TSimpleMsgPack::SetAsBoolean(bool aValue) { ResetValue(TMsgPackType::mptBoolean, 1)[0] = aValue ? 1 : 0; }

void TSimpleMsgPack::SetAsFloat(double aValue) { StoreLittleEndian(aValue, ResetValue(TMsgPackType::mptFloat, 8)); }

void TSimpleMsgPack::SetAsSingle(float aValue) { StoreLittleEndian(aValue, ResetValue(TMsgPackType::mptSingle, 4)); }

void TSimpleMsgPack::SetAsDateTime(double aValue) {
  StoreLittleEndian(aValue, ResetValue(TMsgPackType::mptDateTime, 8));
}

void TSimpleMsgPack::SetAsBytes(std::span<const std::uint8_t> aValue) {
  SetValue(TMsgPackType::mptBinary, aValue.data(), aValue.size());
}

void TSimpleMsgPack::SetAsBytes(TBytes&& aValue) { SetOwnedValue(TMsgPackType::mptBinary, std::move(aValue)); }

void TSimpleMsgPack::SetAsSharedBytes(std::shared_ptr<const void> aOwner, std::span<const std::uint8_t> aValue) {
  SetSharedValue(std::move(aOwner), aValue.data(), aValue.size());
}

// Children are converted recursively and their names are dropped, so a map yields a plain array of
// values. One unknown or null node anywhere below makes the whole conversion throw. A single comes
// back as a Double variant.
TVariant TSimpleMsgPack::AsVariant() const {
  switch (FDataType) {
    case TMsgPackType::mptMap:
    case TMsgPackType::mptArray: {
      std::vector<TVariant> items;
      items.reserve(FChildren.size());
      for (auto& child : FChildren) items.push_back(child->AsVariant());
      return TVariant(std::move(items));
    }
    case TMsgPackType::mptString:
      return TVariant(AsString());
    case TMsgPackType::mptInteger:
      return TVariant(AsInteger());
    case TMsgPackType::mptBoolean:
      return TVariant(AsBoolean());
    case TMsgPackType::mptFloat:
    case TMsgPackType::mptSingle:
      return TVariant(AsFloat());
    case TMsgPackType::mptDateTime:
      return TVariant::Date(AsDateTime());
    case TMsgPackType::mptBinary:
      return TVariant(AsBytes());
    default:
      throw EMsgPackConvertError(kConvertErrorText);
  }
}

// Empty, Null and Object variants throw and leave the node unchanged, since the kind is checked
// before anything is set.
void TSimpleMsgPack::SetAsVariant(const TVariant& aValue) {
  switch (aValue.Kind()) {
    case TVariantKind::Bytes:
      SetAsBytes(aValue.AsBytes());
      return;
    case TVariantKind::Array: {
      // Check every element first, so an unsupported one leaves the node as it was.
      std::vector<std::unique_ptr<TSimpleMsgPack>> items;
      items.reserve(aValue.AsArray().size());
      for (const auto& element : aValue.AsArray()) {
        auto item = std::make_unique<TSimpleMsgPack>();
        item->SetAsVariant(element);
        items.push_back(std::move(item));
      }
      // The type is set before attaching because AttachChild would turn any other type into a map.
      // A node that is already a map stays one, and its new children have no names.
      if (FDataType != TMsgPackType::mptMap) FDataType = TMsgPackType::mptArray;
      DropChildren();
      for (auto& item : items) AttachChild(std::move(item));
      return;
    }
    case TVariantKind::Int8:
    case TVariantKind::Int16:
    case TVariantKind::Int32:
    case TVariantKind::Int64:
    case TVariantKind::UInt8:
    case TVariantKind::UInt16:
    case TVariantKind::UInt32:
    case TVariantKind::UInt64:
      SetAsInteger(aValue.AsInt64());
      return;
    case TVariantKind::Single:
    case TVariantKind::Double:
    // Currency must use AsDouble: its integer field holds the scaled number, so AsInt64 would give
    // 123456 for 12.3456.
    case TVariantKind::Currency:
      SetAsFloat(aValue.AsDouble());
      return;
    case TVariantKind::Date:
      SetAsDateTime(aValue.AsDouble());
      return;
    case TVariantKind::String:
      SetAsString(aValue.AsText());
      return;
    case TVariantKind::Boolean:
      SetAsBoolean(aValue.AsBool());
      return;
    default:
      throw EMsgPackConvertError(kConvertErrorText);
  }
}

// ---------------------------------------------------------------- byte blocks

void TSimpleMsgPack::LoadBinaryFromStream(TStream& pvStream, std::uint32_t pvLen) {
  if (pvLen == 0) {
    pvStream.SetPosition(0);
    TBytes content(static_cast<std::size_t>(pvStream.Size()));
    const auto got = pvStream.Read(content.data(), content.size());
    // Size() is only the expected length; the value shrinks to what was read, and a short read
    // raises nothing in this branch.
    content.resize(got);
    SetOwnedValue(TMsgPackType::mptBinary, std::move(content));
    return;
  }
  TBytes content(pvLen);
  const auto got = pvStream.Read(content.data(), content.size());
  // The value is stored before the count is checked, so the node has already changed when the
  // exception leaves.
  SetOwnedValue(TMsgPackType::mptBinary, std::move(content));
  if (got != pvLen) throw EStreamReadError("Stream read error");
}

void TSimpleMsgPack::SaveBinaryToStream(TStream& pvStream) const { pvStream.WriteBuffer(ValueData(), ValueSize()); }

// The error_code form reports a failed lookup as not existing instead of throwing, and the node
// then keeps its value. An existing empty file makes it an empty byte block.
void TSimpleMsgPack::LoadBinaryFromFile(const std::filesystem::path& pvFileName) {
  std::error_code error;
  if (!std::filesystem::exists(pvFileName, error)) return;
  TFileStream file(pvFileName, TFileMode::OpenRead);
  LoadBinaryFromStream(file, 0);
}

// Writes the raw value bytes, not an encoded document: a text node produces its UTF-16LE bytes,
// and children are not written.
void TSimpleMsgPack::SaveBinaryToFile(const std::filesystem::path& pvFileName) const {
  if (std::filesystem::exists(pvFileName)) std::filesystem::remove(pvFileName);
  TFileStream file(pvFileName, TFileMode::Create);
  SaveBinaryToStream(file);
}

}  // namespace picserver
