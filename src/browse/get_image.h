#pragma once
// GetImage: the lookup methods behind the browsing routes. One instance serves one
// call and is then dropped; it keeps that call's reply settings and nothing else.
// Methods run on a worker thread (they block on the catalogue and the disk) and
// raise TClientError with a text for the client (a file named below the storage
// directory, "catalogue query failed"), TCatalogueError for the catalogue's own
// failures, or whatever a library raises; the caller turns an error into the error
// reply (FailureReply).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "browse/thumbnails.h"
#include "browse/web_message.h"
#include "catalogue/catalogue.h"
#include "platform/read_only_file.h"

namespace picserver {

// The reply settings a method may choose for its call. ResponseContent, when set,
// replaces the whole reply body (sent with ResponseContentType).
struct TInvocationMetadata {
  std::string ResponseContentType;
  std::optional<std::string> ResponseContent;
};

// A stored picture found for a call: read whole into Bytes when it is small, else left
// open in File so that its body can go to the socket straight from the file.
struct TStoredPicture {
  TReadOnlyFile File;
  TPictureBytes Bytes;
  std::uint64_t Size = 0;
  // By the picture's first bytes (see PictureContentType); a static string.
  const char* ContentType = "application/octet-stream";
};

// A thumbnail asked for: kept already (Kept), or still to be made from Source, the stored
// picture open.
struct TThumbnailFound {
  std::string Digest;  // upper-case
  std::optional<TStoredPicture> Kept;
  TReadOnlyFile Source;
};

// A row leads to no picture: its file is gone, or holds other bytes than the row names
// (by size). what() gives the reason with the file below the storage directory; the
// client gets 404 and the log the reason.
class TPictureGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every streamed listing slot is held: the client is to ask again shortly (503).
class TScansBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The content type that a picture's first bytes announce (see TStoredPicture).
const char* PictureContentType(std::string_view head);

// Pictures of at least this many bytes are sent from their file rather than read into
// memory. Measured on loopback with 256 connections (bench/http, HTTP_BENCH_SENDFILE_FROM),
// the header sent with MSG_MORE and then sendfile against one read into memory and one
// write of header and body, CPU per request: 2 KB 18.1 against 17.3 us, 8 KB 19.9
// against 20.5, 20 KB 22.0 against 24.3 (the read copies the picture twice, into
// memory and out of it, where sendfile hands the socket the file's cached pages).
constexpr std::uint64_t kDefaultSendFileFrom = 4 * 1024;

struct TNamedDataSet {
  std::string Name;
  TDataPacket Packet;
};
// Named data sets in the order they were added.
using TDataSetList = std::vector<TNamedDataSet>;

// How many streamed catalogue listings (/GetImage/all) may run at once; one more is
// answered 503 at once. Any thread.
class TScanSlots {
 public:
  explicit TScanSlots(int most) : FMost(most), FHeld(std::make_shared<std::atomic<int>>(0)) {}

  // One slot, given back when the holder goes; it may outlive the TScanSlots.
  class TSlot {
   public:
    TSlot() = default;
    explicit TSlot(std::shared_ptr<std::atomic<int>> held) : FHeld(std::move(held)) {}
    TSlot(TSlot&&) = default;
    TSlot& operator=(TSlot&& other) noexcept {
      Release();
      FHeld = std::move(other.FHeld);
      return *this;
    }
    ~TSlot() { Release(); }

   private:
    void Release() {
      if (FHeld) FHeld->fetch_sub(1, std::memory_order_acq_rel);
      FHeld.reset();
    }
    std::shared_ptr<std::atomic<int>> FHeld;
  };

  // A slot, or nothing when all are held.
  std::optional<TSlot> TryTake() {
    int held = FHeld->load(std::memory_order_relaxed);
    do {
      if (held >= FMost) return std::nullopt;
    } while (!FHeld->compare_exchange_weak(held, held + 1, std::memory_order_acq_rel));
    return TSlot(FHeld);
  }
  int Held() const { return FHeld->load(std::memory_order_relaxed); }

 private:
  const int FMost;
  std::shared_ptr<std::atomic<int>> FHeld;
};

// Streamed listings at once by default: half the browsing workers, so that lookups keep
// the others.
constexpr int kDefaultAllScans = 2;

class GetImage {
 public:
  explicit GetImage(std::uint64_t sendFileFrom = kDefaultSendFileFrom) : FSendFileFrom(sendFileFrom) {}

  // The stored picture of a digest (either letter case; the catalogue holds them
  // upper-case); nothing when no row carries the digest. "test" (exact case) serves
  // the catalogue's first row and logs the stored path. A digest's picture is the file
  // of its first row that is there with the row's F_Size, so that a file replaced under
  // its row is never sent as the digest's content; raises TPictureGone when no row's
  // file is (and, for "test", when the file is gone).
  std::optional<TStoredPicture> hash(const std::string& aHashValue);
  // The stored picture of a digest only when it is known without asking the catalogue
  // (asked for a moment ago and its file unchanged); nothing otherwise. Touches only the
  // stored file, never the catalogue, so a caller that must not wait on it may call it.
  // aDigest is upper-case, as the catalogue holds it. The calling thread keeps a table
  // of its own of the places it finds, unless sharedOnly (for threads that seldom ask).
  std::optional<TStoredPicture> hashKnown(const std::string& aDigest, bool sharedOnly = false);
  // A kept thumbnail of a digest (upper-case) whose row was confirmed a moment ago;
  // nothing otherwise (the thumbnail route then asks the catalogue and may make it).
  std::optional<TStoredPicture> thumbnailKnown(const std::string& aDigest, int width, const TThumbnailCache& cache);
  // The thumbnail of a digest's picture at one of kThumbnailWidths: kept in the cache,
  // or its stored picture opened for makeThumbnail; nothing when no row carries the
  // digest. Raises TThumbnailUnreadable (TThumbnailTooLarge) for a picture remembered as
  // one that cannot be made small.
  std::optional<TThumbnailFound> thumbnail(const std::string& aHashValue, int width, const TThumbnailCache& cache);
  // Makes the thumbnail found, keeps it in the cache and gives it: decodes the picture,
  // so it runs on a thumbnail thread. Raises as TThumbnailCache::Make.
  static TStoredPicture makeThumbnail(const TThumbnailFound& found, int width, const TThumbnailCache& cache);
  // The stored picture by stored file name; nothing when no row carries the name.
  // Raises TPictureGone when the file is gone.
  std::optional<TStoredPicture> fullname(const std::string& aFullName);
  // The rows of a bill under the name "key"; a bill without rows gives an empty list
  // and sets ResponseContent to "未找到单子".
  TDataSetList key(const std::string& akeyid, const std::string& aAction);
  TDataSetList keyid(const std::string& akeyid);
  // Every row under the name "all", also when there are none, as the JSON body of
  // DataSetListJson made a page of rows at a time (in F_AUTOID order), so that a reply
  // holds one page whatever the catalogue's size. The first page is read here (a failure
  // raises, as for the other methods); the stream holds one of scans until it goes.
  // Raises TScansBusy when every slot is held.
  std::unique_ptr<TBodyStream> all(TScanSlots& scans);

  const TInvocationMetadata& Metadata() const { return FMetadata; }

  // Forgets where a digest's picture (upper-case) was last found, so that the next
  // request asks the catalogue. Any thread.
  static void ForgetKnownPlace(const std::string& aDigest);

 private:
  // Raises TClientError when the catalogue could not be read (no packet).
  TDataSetList BillRows(std::optional<TDataPacket> packet);
  struct TFound;
  // The first row of the digest (upper-case) whose file is there with the row's size,
  // the file open and unread; nothing without a row. Raises TPictureGone naming every
  // row's reason when none is.
  std::optional<TFound> FindByDigest(const std::string& aDigest);
  // keepOpen: the file is left open and unread, for a reader of its own.
  // opened, when given, receives the path of the file opened.
  TStoredPicture OpenStoredPicture(const std::string& aBaseDir, const std::string& aFullName, bool logPath,
                                   bool keepOpen = false, std::filesystem::path* opened = nullptr);
  // Reads a small file into Bytes (closing it) or keeps it open, and finds its type;
  // knownType, when given, is the type of this very file found before, so a file kept
  // open is not read for it again. what and name: the file as a client may see it
  // ("thumbnail of " and a digest, or nothing and a stored name), put together only for
  // an error.
  void LoadPicture(TStoredPicture& picture, std::string_view what, std::string_view name,
                   const char* knownType = nullptr);

  std::uint64_t FSendFileFrom;
  TInvocationMetadata FMetadata;
};

}  // namespace picserver
