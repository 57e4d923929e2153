/*
 * Implements the seekable streams over memory and over a file. Read and Write may move fewer bytes
 * than asked, and ReadBuffer and WriteBuffer turn such a shortfall into an exception. The memory
 * stream copies on write: its storage is a shared_ptr, and each change first checks whether
 * someone else holds it. The file stream keeps its own position and seeks to it before every
 * transfer, so the file buffer's position carries no meaning between calls.
 */
#include "message/byte_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace picserver {

void TStream::ReadBuffer(void* pvBuffer, std::size_t aCount) {
  if (Read(pvBuffer, aCount) != aCount) throw EStreamReadError("Stream read error");
}

void TStream::WriteBuffer(const void* pvBuffer, std::size_t aCount) {
  if (Write(pvBuffer, aCount) != aCount) throw EStreamWriteError("Stream write error");
}

std::uint64_t TStream::Remaining() const {
  const auto size = Size();
  const auto position = Position();
  // The comparison comes first because the unsigned difference would wrap to a huge number for a
  // position past the end.
  return position < size ? size - position : 0;
}

// ---------------------------------------------------------------- TMemoryStream

TMemoryStream::TMemoryStream() : FStorage(std::make_shared<TStorage>()) {}

TMemoryStream::TMemoryStream(std::span<const std::uint8_t> aContent)
    : FStorage(std::make_shared<TStorage>(aContent.begin(), aContent.end())) {}

// Copies the whole content, which suits Reserve. Extend, SetSize and Clear detach on their own, so
// that they allocate and copy only what they need.
TMemoryStream::TStorage& TMemoryStream::Unique() {
  // A share handed out by ShareStorage must never see a change: move to a copy first.
  if (FStorage.use_count() > 1) FStorage = std::make_shared<TStorage>(*FStorage);
  return *FStorage;
}

std::size_t TMemoryStream::Read(void* pvBuffer, std::size_t aCount) {
  const auto size = FStorage->size();
  // A position past the end is allowed and must return before the subtraction below. With 10
  // bytes, position 7 and a request for 5, the count is 3.
  if (FPosition >= size || aCount == 0) return 0;
  const auto count = std::min(aCount, size - FPosition);
  std::memcpy(pvBuffer, FStorage->data() + FPosition, count);
  FPosition += count;
  return count;
}

std::size_t TMemoryStream::Write(const void* pvBuffer, std::size_t aCount) {
  if (aCount == 0) return 0;
  // Extend may move the storage before the copy runs, so pvBuffer must not point into this stream.
  std::memcpy(Extend(aCount), pvBuffer, aCount);
  return aCount;
}

std::uint8_t* TMemoryStream::Extend(std::size_t aCount) {
  const auto oldSize = FStorage->size();
  if (FStorage.use_count() > 1) {
    // Copy only what survives: the bytes before the write and those behind it.
    auto fresh = std::make_shared<TStorage>();
    // Reserving the final size makes this the only allocation; the resizes below fit into it.
    fresh->reserve(std::max(oldSize, FPosition + aCount));
    fresh->assign(FStorage->begin(), FStorage->end());
    FStorage = std::move(fresh);
  }
  auto& storage = *FStorage;
  // With size 4, position 6 and aCount 3, the storage grows to 6, bytes 4 and 5 are zeroed, it
  // grows to 9, and the start returned is byte 6. The zeroing is needed because this allocator
  // leaves new elements uninitialised.
  if (FPosition > oldSize) {
    storage.resize(FPosition);
    std::memset(storage.data() + oldSize, 0, FPosition - oldSize);
  }
  if (FPosition + aCount > storage.size()) storage.resize(FPosition + aCount);
  // Taken after the resizes, which may move the block, and valid only until the storage next
  // changes.
  auto* start = storage.data() + FPosition;
  FPosition += aCount;
  return start;
}

std::uint64_t TMemoryStream::Size() const { return FStorage->size(); }

void TMemoryStream::SetSize(std::uint64_t aSize) {
  const auto oldSize = FStorage->size();
  if (aSize == oldSize) return;
  // When shared, only the bytes that remain after the change are copied, and the holders keep the
  // old block.
  if (FStorage.use_count() > 1) {
    auto fresh =
        std::make_shared<TStorage>(FStorage->begin(), FStorage->begin() + std::min<std::uint64_t>(aSize, oldSize));
    FStorage = std::move(fresh);
  }
  auto& storage = *FStorage;
  storage.resize(aSize);
  if (aSize > oldSize) std::memset(storage.data() + oldSize, 0, aSize - oldSize);
  FPosition = std::min<std::uint64_t>(FPosition, aSize);
}

std::uint64_t TMemoryStream::Position() const { return FPosition; }

void TMemoryStream::SetPosition(std::uint64_t aPosition) { FPosition = aPosition; }

void TMemoryStream::Clear() {
  // A shared block is left to its holders; an unshared one is emptied but keeps its capacity for
  // reuse.
  if (FStorage.use_count() > 1)
    FStorage = std::make_shared<TStorage>();
  else
    FStorage->clear();
  FPosition = 0;
}

void TMemoryStream::Reserve(std::size_t aCapacity) {
  if (aCapacity > FStorage->capacity()) Unique().reserve(aCapacity);
}

std::size_t TMemoryStream::Capacity() const { return FStorage->capacity(); }

std::span<const std::uint8_t> TMemoryStream::View() const { return {FStorage->data(), FStorage->size()}; }

const std::uint8_t* TMemoryStream::Data() const { return FStorage->data(); }

// The returned pointer raises the use count that the changing methods test, and it keeps the block
// alive even after the stream is gone.
std::shared_ptr<const TMemoryStream::TStorage> TMemoryStream::ShareStorage() const { return FStorage; }

// ---------------------------------------------------------------- TFileStream

TFileStream::TFileStream(const std::filesystem::path& aFileName, TFileMode aMode) : FFileName(aFileName), FMode(aMode) {
  // Without trunc, in and out together open only an existing file; adding trunc creates a missing
  // one or empties it.
  std::ios::openmode mode = std::ios::binary | std::ios::in;
  if (aMode == TFileMode::OpenReadWrite) mode |= std::ios::out;
  if (aMode == TFileMode::Create) mode |= std::ios::out | std::ios::trunc;
  std::error_code error;
  // Some platforms let a directory be opened for reading, so it is refused explicitly. If the
  // check itself fails it yields false, and the open decides.
  const bool directory = std::filesystem::is_directory(aFileName, error);
  if (directory || !FFile.open(aFileName, mode)) {
    if (aMode == TFileMode::Create) throw EFileCreateError("Cannot create file \"" + aFileName.string() + "\"");
    throw EFileOpenError("Cannot open file \"" + aFileName.string() + "\"");
  }
}

std::size_t TFileStream::Read(void* pvBuffer, std::size_t aCount) {
  if (aCount == 0) return 0;
  // A filebuf has one position for reading and writing, which Size moves to the end; the seek also
  // makes switching between the two valid.
  FFile.pubseekpos(static_cast<std::streamoff>(FPosition));
  const auto count = FFile.sgetn(static_cast<char*>(pvBuffer), static_cast<std::streamsize>(aCount));
  const auto done = count > 0 ? static_cast<std::size_t>(count) : 0;
  FPosition += done;
  return done;
}

std::size_t TFileStream::Write(const void* pvBuffer, std::size_t aCount) {
  if (aCount == 0 || FMode == TFileMode::OpenRead) return 0;
  const auto size = Size();
  // Growing the file up to the position fills the gap with zeros and leaves FPosition as it is.
  if (FPosition > size) SetSize(FPosition);
  FFile.pubseekpos(static_cast<std::streamoff>(FPosition));
  const auto count = FFile.sputn(static_cast<const char*>(pvBuffer), static_cast<std::streamsize>(aCount));
  const auto done = count > 0 ? static_cast<std::size_t>(count) : 0;
  FPosition += done;
  return done;
}

std::uint64_t TFileStream::Size() const {
  // Seeking writes out pending output first, so buffered bytes count towards the size. It also
  // moves the buffer's position, hence the mutable FFile.
  const auto end = FFile.pubseekoff(0, std::ios::end);
  return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

void TFileStream::SetSize(std::uint64_t aSize) {
  // Write returns 0 on a read-only stream, whereas this throws.
  if (FMode == TFileMode::OpenRead)
    throw EStreamWriteError("File \"" + FFileName.string() + "\" is open for reading only");
  // resize_file works on the path, behind the buffer's back, so pending bytes must reach the file
  // before its size changes.
  FFile.pubsync();
  std::error_code error;
  std::filesystem::resize_file(FFileName, aSize, error);
  if (error) throw EStreamWriteError("Cannot resize file \"" + FFileName.string() + "\": " + error.message());
  FPosition = std::min(FPosition, aSize);
}

std::uint64_t TFileStream::Position() const { return FPosition; }

void TFileStream::SetPosition(std::uint64_t aPosition) { FPosition = aPosition; }

}  // namespace picserver
