#pragma once
// The browsing service: an HTTP/1.1 server on one port that answers the GET routes
// under /GetImage/ with stored pictures and catalogue rows. It reads the catalogue
// through TQueryHelp (the pool must be installed before requests arrive) and the
// archive under the StorageDir snapshot taken for each request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "browse/thumbnails.h"
#include "common/address_list.h"
#include "common/tls_context.h"

namespace picserver {

class TBrowseLogin;
class TOpsRoutes;

struct THttpServerOptions {
  // The local address to listen on ("127.0.0.1", "::1", "192.0.2.7"); empty: every
  // address, IPv6 and IPv4.
  std::string ListenAddress;
  // Threads that accept, read and write; 0 picks a number from the machine's cores.
  int IoThreads = 0;
  // New connections go to whichever of the first half of the I/O threads holds fewest,
  // and one more thread joins them whenever each holds this many; 0 deals connections
  // to all the threads in turn. A thread with a handful of busy connections sleeps
  // between nearly every request, and each wake-up costs the client's side too.
  int ConnectionsPerThread = 16;
  // Threads that run the lookups (catalogue and file work); each holds one pooled
  // catalogue connection while it works. 0 picks 4, below the pool's 5 ready ones.
  int WorkerThreads = 0;
  // A request whose header or body exceeds its limit is answered 431 or 413 and closed.
  std::size_t HeaderLimit = 8 * 1024;
  std::size_t BodyLimit = 64 * 1024;
  // Time allowed for a whole request to arrive; time a reply may make no progress
  // (the client takes no byte) before the connection is closed.
  std::chrono::milliseconds ReadTimeout{30'000};
  std::chrono::milliseconds WriteTimeout{60'000};
  // Connections held at once; one more is answered 503 and closed. 0: half the
  // descriptor limit in force at Start (the upload port shares the other half).
  std::size_t MaxConnections = 0;
  // Stored pictures of at least this many bytes go to the socket from their file
  // (sendfile) instead of being read into memory.
  std::uint64_t SendFileFrom = 4 * 1024;
  // Where thumbnails are kept (the host gives HOME/thumbnails); empty: made on every
  // request and kept nowhere.
  std::filesystem::path ThumbnailDir;
  // /GetImage/all replies streamed at once (each reads the catalogue a page at a time
  // until its client has taken the last); one more is answered 503 with Retry-After.
  int AllScans = 2;
  // Stored pictures by their first bytes' type rather than "image/jpg" (TWebSettings).
  bool PictureTypeByContent = false;
  // The largest picture a thumbnail is made of, and how many bytes of thumbnails are kept
  // (browse/thumbnails.h).
  TThumbnailLimits Thumbnails;
  // Threads that make thumbnails, apart from the workers, so that pictures being decoded
  // never hold up a lookup; 0 picks as many as there are workers. Beyond 64 thumbnails
  // waiting for them, one more is answered 503.
  int ThumbnailThreads = 0;
  // A keep-alive connection with no request in progress is closed after this long.
  std::chrono::milliseconds IdleTimeout{60'000};
  // Proxies whose connections begin with a PROXY protocol header (v1 or v2) naming the
  // client they relay; the routes, the limits and the logs see that client. A connection
  // from them without a whole, valid header within ReadTimeout is closed. Others' bytes
  // are HTTP from the first: a PROXY line from them is a malformed request (400).
  TAddressList ProxyFrom;
  // /healthz, /metrics and the request counts (browse/ops_routes.h); none: both
  // routes are unknown and nothing is counted.
  std::shared_ptr<TOpsRoutes> Ops;
  // HTTPS: a second listener, on the same address, serving the same routes inside TLS
  // with the same threads, limits and timeouts (MaxConnections counts both ports; a
  // handshake must end within ReadTimeout). The PROXY header of a trusted proxy comes
  // before TLS, as HAProxy sends it. With TlsFiles.ClientCA, the client's certificate
  // names it (TWebRequest::CertName). None: no second listener; 0: a free port.
  std::optional<std::uint16_t> TlsPort;
  TTlsFiles TlsFiles;
  // The login that the page and the routes may ask for (browse_login.h); none: every
  // route is open, as without [Access] BrowseLogin.
  std::shared_ptr<TBrowseLogin> Login;
};

// Forgets what the browsing service of this process keeps for a digest whose content
// left the store (deleted, expired, or replaced by a filing): its known place and its
// thumbnails in thumbnailDir (THttpServerOptions::ThumbnailDir; empty: none kept). Any
// thread, with or without a server running.
void ForgetStoredContent(const std::string& digest, const std::filesystem::path& thumbnailDir);

// What the server has refused or cut off since it was made; any thread may read it.
struct THttpServerCounters {
  std::uint64_t RefusedConnections = 0;  // over MaxConnections
  std::uint64_t AcceptErrors = 0;        // accept failed (e.g. out of descriptors) and was retried
  std::uint64_t WriteTimeouts = 0;       // a reply made no progress for WriteTimeout
};

// Raised by Start when the server cannot listen (the port is in use, not permitted,
// or the server is already active); what() names the port and the reason.
class THttpServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Not thread-safe: Start, Stop and the destructor belong to one controlling thread
// (the host's); Active and Port may be read from any thread.
class THttpServer {
 public:
  explicit THttpServer(THttpServerOptions options = {});
  // Stops the server when it is still active.
  ~THttpServer();

  // Listens on ListenAddress, or on all local addresses (IPv6 and IPv4 where the machine
  // has both), at port, and at TlsPort when set; 0 asks the system for a free port, which
  // Port (TlsPort) then gives. Raises THttpServerError and stays inactive when it cannot
  // listen or the TLS files cannot be used.
  void Start(std::uint16_t port);
  bool Active() const;
  // Stops listening, closes every connection and waits for requests in progress to end.
  // A no-op when inactive; the server may be started again afterwards.
  void Stop();
  // The port it listens on; after Stop the last one it listened on; 0 before any start.
  std::uint16_t Port() const;
  // The HTTPS port while active; 0 without one.
  std::uint16_t TlsPort() const;
  // Reads files (THttpServerOptions::TlsFiles) again for the next start and, while
  // active, for the TLS connections accepted from now on; those open keep theirs. Raises
  // std::runtime_error naming the file and changes nothing when they cannot be used.
  // Any thread.
  void ReloadTls(const TTlsFiles& files);
  THttpServerCounters Counters() const;
  // The connections each I/O thread holds now, in the order the threads are filled;
  // empty while inactive. For the controlling thread, like Start and Stop.
  std::vector<int> IoThreadConnections() const;

  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

}  // namespace picserver
