#pragma once
// picserverd's own settings: the [Server] section of "picserverd.ini" in the home.
// The desktop's Server.ini keeps the operator's five settings under the window's control
// names; what an operator of a Linux server sets lives here, under plain key names.
// Read by the one rule of every settings file (common/settings_file.h): a missing file or
// key keeps the default; an unknown key or a value that cannot be read is reported in
// LoadServerConfig's warnings, and such a value keeps the default. Each subsystem receives these
// values through its own options struct and never reads this file itself.

#include <filesystem>
#include <string>
#include <vector>

namespace picserver {

inline constexpr const char* kServerConfigFile = "picserverd.ini";
inline constexpr const char* kServerConfigSection = "Server";

struct TServerConfig {
  // One field per key, each with its meaning and default; the loader reads each under the
  // key named in its comment.
  // Metrics: whether the browsing port serves /healthz and /metrics and counts its
  // requests. Default true.
  bool Metrics = true;
  // MetricsAllow: addresses and networks (CIDR) that may ask /healthz and /metrics,
  // separated by commas or spaces; others get 403. Default loopback.
  std::string MetricsAllow = "127.0.0.1, ::1";
  // NodeName: this server's name among the nodes of a cluster, in its log file's name and
  // in /healthz and /metrics; letters, digits, ".", "-" and "_", at most 64. Default: the
  // host name.
  std::string NodeName;
  // Sync: 1 flushes each upload's last block, its name and directory to disk before the
  // reply, and the archive's directories before a bill is reported filed; 0 leaves that
  // to the system (faster, but a power cut can lose acknowledged pictures). Default 1.
  bool Sync = true;
  // MaxConnections: connections held at once on each port (upload and browse); one more
  // is refused (HTTP: 503). 0 (default): from the open-descriptor limit.
  int MaxConnections = 0;
  // Listen: the local address both services listen on ("127.0.0.1", "::1"); picserverd's
  // --listen takes its place. Default empty: every address.
  std::string Listen;
  // UploadAllow: addresses and networks (CIDR) whose clients may connect to the upload
  // port, separated by commas or spaces; others are closed at once. A list that cannot
  // be read lets no one in. Default empty: everyone.
  std::string UploadAllow;
  // ProxyFrom: addresses and networks (CIDR) of proxies trusted to name the client they
  // relay by a PROXY protocol header (v1 or v2), on both ports; a connection from them
  // must begin with one, and the client it names is the one UploadAllow, MetricsAllow
  // and the logs see. A list that cannot be read trusts no one. Default empty: no one.
  std::string ProxyFrom;
  // ReadOnly: the upload port refuses upload, delete and copy with an error reply;
  // downloads and file info answer. Default false.
  bool ReadOnly = false;
  // TrashDays: days a deleted picture, or an archived one replaced, is kept in the
  // storage directory's trash/ with its rows before the cleaner removes it; 0 removes
  // at once, as before there was a trash. 0 to 3650, default 7.
  int TrashDays = 7;
  // MaxFileSize: the largest file an upload may make, in bytes, from 1 to 2147483647
  // (what the catalogue's F_Size holds); checksums, copies and the scanner take only
  // files within it. Default 1073741824 (1 GiB).
  long long MaxFileSize = 1LL << 30;
  // RowPerBill: content filed again in a later bill gets a row of its own there, and the
  // earlier bill keeps its row; off (default): the earlier row moves to the later bill.
  bool RowPerBill = false;

  // UploadMaxSendQueueMiB: MiB of replies that may wait for one upload connection; the
  // connection is not read meanwhile, and one whose replies would pass it is closed.
  // Default 32.
  int UploadMaxSendQueueMiB = 32;
  // UploadSendTimeout: seconds an upload connection may take none of its waiting replies'
  // bytes before it is closed; 0: never. Default 60.
  int UploadSendTimeout = 60;
  // HttpSendTimeout: seconds a browsing reply may make no progress (the client takes none
  // of its bytes) before its connection is closed, from 1 to 86400. Default 60.
  int HttpSendTimeout = 60;
  // AllScans: /GetImage/all replies that may stream the catalogue at once, from 1 to 64;
  // one more is answered 503 with Retry-After. Default 2.
  int AllScans = 2;
  // UploadFrameTimeout: seconds a begun frame may get no byte before it is dropped with
  // its connection; 0: never. Default 60.
  int UploadFrameTimeout = 60;
  // UploadIdleTimeout: seconds an upload connection with nothing under way stays open;
  // 0 (default): for ever.
  int UploadIdleTimeout = 0;
  // UploadKeepAlive: TCP keepalive on upload connections, so that a vanished client is
  // noticed within minutes. Default true.
  bool UploadKeepAlive = true;
  // DocumentBudgetFactor: bytes of memory a request's document may take decoded per byte
  // of its frame on the upload port, from 1 to 1024; a wider one gets an error reply.
  // Default 8.
  int DocumentBudgetFactor = 8;
  // DocumentBudgetAllowanceKiB: KiB a document may take decoded beyond that, from 0 to
  // 1048576. Default 256.
  int DocumentBudgetAllowanceKiB = 256;
  // PictureContentType: "document" sends stored pictures (/GetImage/hash, /GetImage/fullname,
  // the test word) as "image/jpg", as existing clients expect; "content" sends the type
  // their first bytes announce. Thumbnails, the page and the JSON routes keep their own
  // types either way. Default "document" (false here).
  bool PictureTypeByContent = false;
  // RequireCatalogueAtStart: picserverd ends at start (status 1) when the catalogue cannot
  // be used, rather than opening its ports and filing once the catalogue answers. Default
  // false.
  bool RequireCatalogueAtStart = false;

  // ThumbnailMaxPixels: the largest picture a thumbnail is made of, in pixels as its
  // header declares them, from 1000 to 2000000000; a progressive JPEG, an interlaced PNG,
  // a GIF or a HEIF picture (decoded whole) counts four times its pixels. Larger ones
  // are answered 422 and never decoded. Also the pixels being decoded at once. Default
  // 100000000.
  int ThumbnailMaxPixels = 100'000'000;
  // ThumbnailCacheMB: MiB of thumbnails HOME/thumbnails may hold; past it the oldest made
  // are removed. 0 (default): no bound.
  int ThumbnailCacheMB = 0;

  // UploadTlsPort: the port of a second upload listener carrying the same frames inside
  // TLS; 0 (default): none.
  int UploadTlsPort = 0;
  // BrowseTlsPort: the port of HTTPS for the browsing service, the same routes inside
  // TLS with the same [Tls] files; 0 (default): none.
  int BrowseTlsPort = 0;
  // [Tls] Certificate, PrivateKey, ClientCA: PEM files (relative names below the home):
  // the server's certificate and chain, its key (refused unless only its owner may read
  // it), and the authorities whose client certificates are asked for and accepted
  // (empty: none asked for). Read at start and again on SIGHUP.
  std::string TlsCertificate;
  std::string TlsPrivateKey;
  std::string TlsClientCA;

  // [Access] BrowseLogin: the web page, its files and its /api/ routes ask for a login by
  // a user of HOME/browse-users.ini (browse/browse_login.h). Default false: open to all.
  bool BrowseLogin = false;
  // [Access] LegacyLogin: the /GetImage/ routes ask for one too. Default false: they stay
  // open, as the existing clients expect.
  bool LegacyLogin = false;
  // [Access] LoginOverHttp: passwords (Basic or the login form) are taken over plain HTTP
  // too, where they travel in the clear. Default false: over HTTPS only.
  bool LoginOverHttp = false;
  // [Access] SessionMinutes: how long a login of the page lasts, from 1 to 43200. Default
  // 480.
  int SessionMinutes = 480;
};

struct TServerConfigLoad {
  TServerConfig Config;
  // One line per unknown name or unreadable value ("key: reason"), as TSettingsFile words them.
  std::vector<std::string> Warnings;
};

// Reads the [Server] section of file; a missing file gives the defaults and no warning.
TServerConfigLoad LoadServerConfig(const std::filesystem::path& file);

}  // namespace picserver
