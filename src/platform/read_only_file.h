#pragma once
// A stored file opened for reading by descriptor: positioned reads, and sending a part
// of it to a socket without copying it through user space (sendfile).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "platform/file_identity.h"

namespace picserver {

// Move-only owner of one read-only descriptor. Any thread; one at a time.
class TReadOnlyFile {
 public:
  TReadOnlyFile() = default;
  ~TReadOnlyFile() { Close(); }
  TReadOnlyFile(TReadOnlyFile&& other) noexcept;
  TReadOnlyFile& operator=(TReadOnlyFile&& other) noexcept;
  TReadOnlyFile(const TReadOnlyFile&) = delete;
  TReadOnlyFile& operator=(const TReadOnlyFile&) = delete;

  // Opens the regular file at path. On failure the file stays closed and error says
  // why: no_such_file_or_directory when nothing is there, not_a_regular_file-like
  // errc::invalid_argument for a directory, pipe or device (opened without blocking, so
  // a pipe at the name cannot hold the caller), else the system's reason.
  bool Open(const std::filesystem::path& path, std::error_code& error);
  // The same by the name's bytes, sparing a path's parsing where a name is made per request.
  bool Open(const char* path, std::error_code& error);
  bool IsOpen() const { return FHandle >= 0; }
  // The descriptor, for libraries that read by descriptor; -1 when closed.
  int Handle() const { return FHandle; }
  void Close();
  // The file's identity when it was opened.
  const TFileIdentity& Identity() const { return FIdentity; }
  std::uint64_t Size() const { return static_cast<std::uint64_t>(FIdentity.Size); }

  // Reads up to count bytes at offset, fewer only at the end of the file; raises
  // std::system_error when the read fails.
  std::size_t ReadAt(std::uint64_t offset, char* into, std::size_t count) const;
  // Sends up to count bytes at offset to the non-blocking socket and gives how many it
  // took; 0 without error at the end of the file; error would_block when the socket
  // takes nothing now. When the peer has reset the connection, sendfile raises SIGPIPE
  // on the calling thread, which must block it (BlockBrokenPipeSignal in socket_io.h).
  std::size_t SendTo(int socket, std::uint64_t offset, std::size_t count, std::error_code& error) const;

 private:
  int FHandle = -1;
  TFileIdentity FIdentity;
};

}  // namespace picserver
