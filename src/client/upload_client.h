#pragma once
// A client of the upload port: one connection, one call per command, synchronous, every
// step bounded by a deadline. Frames and documents go through the message subsystem, so
// the client speaks exactly what the server decodes. One object per thread; it may be
// moved between threads between calls.
//
// Errors: every failure raises EClientError (or a subclass); nothing fails silently.
// A server refusal raises EServerError carrying the server's own text. A connection that
// breaks or times out mid-call raises EConnectionError, after which the object is
// unusable (Connected() false): make a new one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace picserver::client {

class EClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The host could not be reached, or the connection broke, timed out or carried bytes
// that are not a reply.
class EConnectionError : public EClientError {
 public:
  using EClientError::EClientError;
};
// The server answered "__result.result" false; what() is its "__result.msg".
class EServerError : public EClientError {
 public:
  using EClientError::EClientError;
};
// A local file could not be read or written.
class ELocalFileError : public EClientError {
 public:
  using EClientError::EClientError;
};
// The file on the server after an upload does not match what was sent.
class EVerifyError : public EClientError {
 public:
  using EClientError::EClientError;
};

inline constexpr std::uint16_t kDefaultUploadPort = 9983;
inline constexpr std::size_t kDefaultBlockSize = 64 * 1024;
// An upload block travels with its fields in one frame of at most 10485760 bytes.
inline constexpr std::size_t kMaxBlockSize = 10485760 - 4096;

struct TConnectOptions {
  std::string Host = "127.0.0.1";
  std::uint16_t Port = kDefaultUploadPort;
  std::chrono::milliseconds ConnectTimeout{10'000};
  // For each send and each reply, by the rule of client/progress_clock.h: a step fails
  // when it moves less than 1 KiB in this long. A reply to a checksum over a large file
  // is silent longest.
  std::chrono::milliseconds IoTimeout{60'000};
  // The frames inside TLS (1.2 or 1.3), to the server's TLS port. The server's
  // certificate must be valid for Host (or ServerName) and signed by an authority in
  // CaFile, or in the system's store when CaFile is empty. Blocks SIGPIPE on the thread
  // that connects (and must use the client): a reset connection is then an
  // EConnectionError, not the end of the program.
  bool Tls = false;
  std::filesystem::path CaFile;
  // A client certificate and its key (PEM), for a server that asks for one.
  std::filesystem::path CertFile;
  std::filesystem::path KeyFile;
  // The name the certificate must carry when it is not Host (a server reached by address).
  std::string ServerName;
};

struct TFileInfo {
  bool Exists = false;
  std::uint64_t Size = 0;
  // With the checksum only.
  std::optional<std::uint32_t> ByteSum;
  std::string Sha1;  // 40 upper-case hexadecimal digits, or empty
};

struct TUploadOptions {
  std::size_t BlockSize = kDefaultBlockSize;  // 1 .. kMaxBlockSize
  // After the last block, ask for the stored file's SHA-1 and compare it with the bytes
  // sent; a difference raises EVerifyError.
  bool Verify = true;
  // Called after each block the server took, with the bytes taken of this file so far.
  std::function<void(std::uint64_t)> Progress;
  // Bytes per second this connection may send, 0 for no limit.
  std::uint64_t RateLimit = 0;
  // Called once with the file's first block as read, before it is sent (a look at what
  // the file holds that costs no read of its own).
  std::function<void(std::span<const std::uint8_t>)> FirstBlock;
};

struct TUploadResult {
  std::uint64_t Size = 0;
  std::string Sha1;  // of the bytes sent; empty without Verify
};

class TUploadClient {
 public:
  // Connects; EConnectionError names the host and port when that fails.
  explicit TUploadClient(const TConnectOptions& aOptions);
  ~TUploadClient();
  TUploadClient(TUploadClient&&) noexcept;
  TUploadClient& operator=(TUploadClient&&) noexcept;

  bool Connected() const;
  const TConnectOptions& Options() const;

  // The empty command: a round trip that touches nothing.
  void Ping();
  // File info (command 3); a missing file is Exists false, not an error.
  TFileInfo Info(const std::string& aCatalog, const std::string& aFileName, bool aChecksum = false);
  // The infos of several names in one round trip (the requests travel together), in
  // their order. A name the server refuses gets its text in Error instead of raising.
  struct TInfoReply {
    TFileInfo Info;
    std::string Error;
  };
  std::vector<TInfoReply> InfoMany(const std::vector<std::pair<std::string, std::string>>& aCatalogAndNames);
  // Uploads a local file in blocks (command 2) under catalog and name. The blocks before
  // the last may travel ahead of their replies; the last one ("eof", which makes the
  // stored name appear) goes only when all before it were taken, so a failed block never
  // leaves a stored file with a gap.
  TUploadResult Upload(const std::filesystem::path& aLocalFile, const std::string& aCatalog,
                       const std::string& aFileName, const TUploadOptions& aOptions = {});
  // Downloads a stored file in the server's blocks (command 1) into aLocalFile + ".part",
  // renamed to aLocalFile only when complete (an earlier file there is replaced).
  // Returns its size. aProgress gets the bytes received so far. Takes exactly the size
  // the first reply announces: a reply with more bytes, a size that changes, or a size
  // beyond the free space raises, and the part is removed.
  std::uint64_t Download(const std::string& aCatalog, const std::string& aFileName,
                         const std::filesystem::path& aLocalFile,
                         const std::function<void(std::uint64_t, std::uint64_t)>& aProgress = {});
  // Delete (command 4): removes the stored file and the catalogue rows of the digest.
  void Delete(const std::string& aCatalog, const std::string& aFileName, const std::string& aSha1);
  // Copy (command 5) within the catalog; an existing target is replaced.
  void Copy(const std::string& aCatalog, const std::string& aFileName, const std::string& aNewFileName);

  struct TTrashItem {
    std::string Id;        // what TrashRestore takes
    std::string Original;  // below the storage directory
    std::string Reason;    // "delete" or "replace"
    std::string Time;      // UTC
    bool HasFile = false;
    std::int64_t Rows = 0;
    std::string Hash;  // of its first row
  };
  // The server's trash ("cmd.trash" "list"), oldest first. A server without a trash raises
  // EClientError.
  std::vector<TTrashItem> TrashList();
  // Puts a trash entry back ("cmd.trash" "restore"); its name below the storage directory.
  std::string TrashRestore(const std::string& aId);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// "host:port", the host in brackets when it is an IPv6 address.
std::string HostPort(const std::string& aHost, std::uint16_t aPort);

// Raises ELocalFileError when aBytes, announced by a server, would not fit in the space
// free where aFile is to be written; does nothing when that space cannot be learnt.
void CheckLocalRoom(const std::filesystem::path& aFile, std::uint64_t aBytes);

// SHA-1 of a local file's content, 40 upper-case hexadecimal digits. ELocalFileError.
std::string LocalFileSha1(const std::filesystem::path& aFile);

}  // namespace picserver::client
