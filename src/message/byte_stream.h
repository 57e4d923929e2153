#pragma once
// Seekable byte streams: what the document model, the frame codec and the byte-sum
// helpers read from and write to. A stream is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace picserver {

using TBytes = std::vector<std::uint8_t>;

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The stream delivered fewer bytes than were asked for.
class EStreamReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// The stream took fewer bytes than were given.
class EStreamWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFileOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFileCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class TStream {
 public:
  virtual ~TStream() = default;

  // Copies up to aCount bytes from the position on and moves the position behind them;
  // returns how many were copied (fewer than aCount only at the end of the stream).
  virtual std::size_t Read(void* pvBuffer, std::size_t aCount) = 0;
  // Writes at the position, growing the stream as needed; returns how many were written.
  virtual std::size_t Write(const void* pvBuffer, std::size_t aCount) = 0;
  virtual std::uint64_t Size() const = 0;
  // The position is kept unless it would lie past the new end, then it moves to the end.
  virtual void SetSize(std::uint64_t aSize) = 0;
  virtual std::uint64_t Position() const = 0;
  // May lie past the end: a later write there fills the gap with zeros.
  virtual void SetPosition(std::uint64_t aPosition) = 0;

  // Exactly aCount bytes or EStreamReadError; what was read before the shortfall stays read.
  void ReadBuffer(void* pvBuffer, std::size_t aCount);
  // Exactly aCount bytes or EStreamWriteError.
  void WriteBuffer(const void* pvBuffer, std::size_t aCount);
  // Bytes between the position and the end (0 when the position lies past the end).
  std::uint64_t Remaining() const;
};

namespace detail {
// Leaves new elements uninitialised on resize, so growing a buffer that is about to be
// overwritten does not clear it first.
template <class Element>
struct TUninitializedAllocator : std::allocator<Element> {
  template <class Other>
  struct rebind {
    using other = TUninitializedAllocator<Other>;
  };
  TUninitializedAllocator() = default;
  template <class Other>
  TUninitializedAllocator(const TUninitializedAllocator<Other>&) noexcept {}
  template <class Value>
  void construct(Value* pvPlace) noexcept {
    ::new (static_cast<void*>(pvPlace)) Value;
  }
  template <class Value, class... Arguments>
  void construct(Value* pvPlace, Arguments&&... aArguments) {
    ::new (static_cast<void*>(pvPlace)) Value(std::forward<Arguments>(aArguments)...);
  }

  // Blocks of 64 KiB and more start half a page into a page. `rep movsb` (what glibc's
  // memcpy and the kernel's copies to and from user space use on CPUs with fast short
  // moves) runs two to ten times slower when its target lies 1 to 63 bytes ahead of its
  // source within a 4 KiB page. The bytes such blocks trade with mostly start at or just
  // behind a page start: page-cache pages, a socket's buffer pages behind a 10-byte frame
  // header, a sender's page-aligned or freshly malloc'd buffer. Where the heap put a
  // block used to decide the distance: a 1 MiB frame received in 4 KiB pieces landed 22
  // bytes ahead and ran at a seventh of the speed. A block on the page start itself is no
  // better on the sending side: a reply sent behind its frame header lands 10 bytes ahead
  // of itself in the socket's pages, which halved the download rate. Half a page away
  // from both, every such copy runs at full speed. The block is taken from the ordinary
  // heap with a page more (the heap's own aligned allocation made both kinds of
  // receiving ten times slower here), its real start kept in the word before it.
  static constexpr std::size_t kPageAlignedFrom = 64 * 1024;
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kOffsetInPage = kPage / 2;
  Element* allocate(std::size_t aCount) {
    const std::size_t bytes = aCount * sizeof(Element);
    if (bytes < kPageAlignedFrom) return std::allocator<Element>::allocate(aCount);
    auto* const raw = static_cast<std::byte*>(::operator new(bytes + kPage));
    const auto address = reinterpret_cast<std::uintptr_t>(raw);
    const auto start = ((address + sizeof(void*) + kPage - 1 - kOffsetInPage) & ~(kPage - 1)) + kOffsetInPage;
    auto* const block = raw + (start - address);
    reinterpret_cast<void**>(block)[-1] = raw;
    return reinterpret_cast<Element*>(block);
  }
  void deallocate(Element* pvBlock, std::size_t aCount) noexcept {
    if (aCount * sizeof(Element) < kPageAlignedFrom) return std::allocator<Element>::deallocate(pvBlock, aCount);
    ::operator delete(reinterpret_cast<void**>(pvBlock)[-1]);
  }
};
}  // namespace detail

// A stream in memory. Its storage can be shared read-only (ShareStorage) with values
// decoded from it, so a large byte block is not copied out of a received payload; any
// later change to the stream first gives the stream a storage of its own, so whoever
// holds a share never sees the change.
class TMemoryStream final : public TStream {
 public:
  using TStorage = std::vector<std::uint8_t, detail::TUninitializedAllocator<std::uint8_t>>;

  TMemoryStream();
  // A copy of aContent, positioned at 0.
  explicit TMemoryStream(std::span<const std::uint8_t> aContent);
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;

  std::size_t Read(void* pvBuffer, std::size_t aCount) override;
  std::size_t Write(const void* pvBuffer, std::size_t aCount) override;
  std::uint64_t Size() const override;
  void SetSize(std::uint64_t aSize) override;
  std::uint64_t Position() const override;
  void SetPosition(std::uint64_t aPosition) override;

  // Empties the stream and rewinds it.
  void Clear();
  void Reserve(std::size_t aCapacity);
  // Bytes the stream holds room for without growing its storage.
  std::size_t Capacity() const;
  // The whole content; valid until the stream is next changed.
  std::span<const std::uint8_t> View() const;
  const std::uint8_t* Data() const;
  // Makes aCount bytes writable at the position (growing the stream when needed), moves
  // the position behind them and returns their start. The caller fills all of them.
  std::uint8_t* Extend(std::size_t aCount);
  // The storage for holders that keep slices of it alive; see the class comment.
  std::shared_ptr<const TStorage> ShareStorage() const;

 private:
  TStorage& Unique();

  std::shared_ptr<TStorage> FStorage;
  std::size_t FPosition = 0;
};

enum class TFileMode {
  OpenRead,       // an existing file, read only
  OpenReadWrite,  // an existing file, read and write
  Create,         // a new file, or an existing one emptied; read and write
};

// A file on disk. Construction raises EFileOpenError (OpenRead, OpenReadWrite) or
// EFileCreateError (Create) with the path in the message.
class TFileStream final : public TStream {
 public:
  TFileStream(const std::filesystem::path& aFileName, TFileMode aMode);
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  std::size_t Read(void* pvBuffer, std::size_t aCount) override;
  std::size_t Write(const void* pvBuffer, std::size_t aCount) override;
  std::uint64_t Size() const override;
  void SetSize(std::uint64_t aSize) override;
  std::uint64_t Position() const override;
  void SetPosition(std::uint64_t aPosition) override;

 private:
  std::filesystem::path FFileName;
  TFileMode FMode;
  mutable std::filebuf FFile;
  std::uint64_t FPosition = 0;
};

}  // namespace picserver
