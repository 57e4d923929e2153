// End-to-end: the rules that keep names, sizes and clients within bounds, tried against
// the real picserverd in temp homes on free loopback ports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <msgpack.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "daemon_process.h"
#include "picture_bombs.h"

namespace picserver::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> Args(const fs::path& home, std::initializer_list<std::string> more = {}) {
  std::vector<std::string> args{"-d", "--home", home.string(), "--upload-port", "0", "--browse-port", "0"};
  args.insert(args.end(), more);
  return args;
}

std::string Picture(int seed, std::size_t size = 5000) { return PictureBytes(seed, size); }

// The URL form of a path segment: every byte but the unreserved ones percent-encoded.
std::string UrlSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A ":" is an ordinary character of a name: the upload commands take it, the scanner
// files it, the browsing service serves it and the cleaner removes file and row alike.
// Names that could escape or that hold control characters are refused everywhere, and
// the refusal quotes the whole name.
TEST(Limits, ColonNamesAgreeAcrossUploadScannerBrowseAndCleaner) {
  TTempDir dir("colon");
  const fs::path home = dir / "home";
  const fs::path storage = dir / "storage";
  // 40000.5 is a day in 2009, so the cleaner below finds these pictures expired.
  struct TCase {
    std::string Catalog, FileName;
    bool Uploaded;  // through the upload port, or placed on disk for the scanner
  };
  const std::vector<TCase> filed = {
      {"S0:1-U07\\A-K:1", "40000.5.jpg", true},
      {"S01-U:07\\A:B-K1", "40000.25.jpg", true},
      {"S0:2-U1\\A:B-K:3", "40000.75.jpg", false},
  };
  for (std::size_t i = 0; i < filed.size(); ++i)
    if (!filed[i].Uploaded) {
      fs::path path = storage;
      for (const auto& part : {filed[i].Catalog.substr(0, filed[i].Catalog.find('\\')),
                               filed[i].Catalog.substr(filed[i].Catalog.find('\\') + 1), filed[i].FileName})
        path /= part;
      WriteFile(path, Picture(static_cast<int>(i)));
    }
  // A control character in a name on disk: the browsing service could not serve it, so
  // the scanner does not file it.
  WriteFile(storage / "S03-U1" / "A-K\x01" / "40000.5.jpg", Picture(99));

  {
    TDaemon daemon(DaemonPath(), Args(home, {"--storage", storage.string(), "--scan-interval-ms", "100"}),
                   dir / "filing.txt");
    ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
    for (std::size_t i = 0; i < filed.size(); ++i)
      if (filed[i].Uploaded) {
        const TUploadReply reply =
            UploadFile(daemon.UploadPort(), filed[i].Catalog, filed[i].FileName, Picture(static_cast<int>(i)));
        EXPECT_TRUE(reply.Result) << filed[i].Catalog << " " << reply.Message;
      }
    // A ":" in the file name itself is taken too (the scanner cannot file it, as its
    // name is no date stamp, but that is the layout's rule, not the path rule's).
    const TUploadReply clock = UploadFile(daemon.UploadPort(), "S01-U07\\A-K9", "12:30.jpg", Picture(50));
    EXPECT_TRUE(clock.Result) << clock.Message;
    EXPECT_EQ(ReadFile(storage / "S01-U07" / "A-K9" / "12:30.jpg"), Picture(50));

    // Refused names: the whole name in the text, control characters escaped.
    const struct {
      std::string Catalog, FileName, Message;
    } refused[] = {
        {"S01-U07\\A-K\x01", "40000.5.jpg", "(S01-U07\\A-K\\x01)文件路径不合法!"},
        {"S01-U07\\A-K1", std::string("ab\0c.jpg", 8), "(ab\\x00c.jpg)文件路径不合法!"},
        {"S01-U07\\A-K1", "C:x.jpg", "(C:x.jpg)文件路径不合法!"},
        {"S01-U07\\A-K1", "..\\..\\x.jpg", "(..\\..\\x.jpg)文件路径不合法!"},
        {"/etc", "x.jpg", "(/etc)文件路径不合法!"},
        {"S:01-U07\\A-K1", "x.jpg", "(S:01-U07\\A-K1)文件路径不合法!"},  // a drive letter
        {"S:01-U07\\\\A-K1", "x.jpg", "(S:01-U07\\\\A-K1)文件路径不合法!"},
    };
    for (const auto& r : refused) {
      const TUploadReply reply = UploadFile(daemon.UploadPort(), r.Catalog, r.FileName, "x");
      EXPECT_FALSE(reply.Result) << r.Message;
      EXPECT_EQ(reply.Message, r.Message);
    }

    for (std::size_t i = 0; i < filed.size(); ++i) {
      const std::string& catalog = filed[i].Catalog;
      const fs::path archived = storage / "uploaded" / catalog.substr(0, catalog.find('\\')) /
                                catalog.substr(catalog.find('\\') + 1) / filed[i].FileName;
      for (int wait = 0; wait < 300 && !fs::exists(archived); ++wait) std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(fs::exists(archived)) << archived << "\n" << daemon.Output();
    }
    // The rows are saved before the files move; the browsing service serves each picture.
    for (std::size_t i = 0; i < filed.size(); ++i) {
      const std::string bytes = Picture(static_cast<int>(i));
      const THttpReply byHash = HttpGet(daemon.BrowsePort(), "/GetImage/hash/" + Sha1Upper(bytes));
      EXPECT_EQ(byHash.Status, 200) << filed[i].Catalog << " " << byHash.Body;
      EXPECT_TRUE(byHash.Body == bytes) << filed[i].Catalog;
      const THttpReply byName = HttpGet(daemon.BrowsePort(), "/GetImage/fullname/" + UrlSegment(filed[i].FileName));
      EXPECT_EQ(byName.Status, 200) << filed[i].FileName << " " << byName.Body;
    }
    const THttpReply rows = HttpGet(daemon.BrowsePort(), "/GetImage/key/" + UrlSegment("K:1") + "/A");
    EXPECT_EQ(rows.Status, 200);
    EXPECT_NE(rows.Body.find(Sha1Upper(Picture(0))), std::string::npos) << rows.Body;

    EXPECT_TRUE(daemon.WaitForLine("文件路径不合法:", 10s)) << daemon.Output();
    EXPECT_TRUE(fs::exists(storage / "S03-U1" / "A-K\x01" / "40000.5.jpg"));
    EXPECT_FALSE(fs::exists(storage / "uploaded" / "S03-U1")) << daemon.Output();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
  }

  TDaemon cleaning(DaemonPath(), Args(home, {"--storage", storage.string(), "--clean-at-start", "--expire-days", "30"}),
                   dir / "cleaning.txt");
  ASSERT_TRUE(cleaning.WaitReady()) << cleaning.Output();
  ASSERT_TRUE(cleaning.WaitForLine("----过期文件处理结束-----", 60s)) << cleaning.Output();
  for (std::size_t i = 0; i < filed.size(); ++i) {
    const std::string& catalog = filed[i].Catalog;
    EXPECT_FALSE(fs::exists(storage / "uploaded" / catalog.substr(0, catalog.find('\\')) /
                            catalog.substr(catalog.find('\\') + 1) / filed[i].FileName))
        << catalog << "\n"
        << cleaning.Output();
    EXPECT_EQ(HttpGet(cleaning.BrowsePort(), "/GetImage/hash/" + Sha1Upper(Picture(static_cast<int>(i)))).Status, 404);
  }
  EXPECT_EQ(cleaning.Stop(), 0) << cleaning.Output();
}

// The value of a metric on /metrics (labels aside), as text; empty when it is missing.
std::string MetricValue(std::uint16_t port, const std::string& name) {
  const std::string body = HttpGet(port, "/metrics").Body;
  std::smatch match;
  if (!std::regex_search(body, match, std::regex("\n" + name + "(\\{[^}]*\\})? ([0-9.e+]+)\n"))) return {};
  return match[2];
}

std::uint64_t ResidentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// One legal frame of 10.4 MB holding a map of 5.2 million entries would take about a
// gigabyte decoded: it is answered with an error, three at once, and the memory the
// attempts took goes back to the system.
TEST(Limits, WideDocumentIsAnErrorAndItsMemoryIsReturned) {
  TTempDir dir("wide");
  // Under AddressSanitizer freed memory waits in a quarantine and its allocator keeps
  // pages unless told otherwise; the server's own release is what is measured here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan ? asan : "";
  ::setenv("ASAN_OPTIONS",
           (saved + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=100")
               .c_str(),
           1);
  TDaemon daemon(DaemonPath(), Args(dir / "home"), dir / "out.txt");
  if (asan)
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else
    ::unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  constexpr std::uint32_t kEntries = 5'200'000;
  std::string payload{'\xDF', static_cast<char>(kEntries >> 24), static_cast<char>(kEntries >> 16),
                      static_cast<char>(kEntries >> 8), static_cast<char>(kEntries)};
  payload.reserve(payload.size() + 2 * kEntries);
  for (std::uint32_t i = 0; i < kEntries; ++i) payload.append("\xA0\x00", 2);

  // A first ordinary request, so that the figure to come back to includes what any
  // request sets up once.
  EXPECT_TRUE(UploadFile(daemon.UploadPort(), "S01-U07\\A-K1", "43466.5.jpg", Picture(1)).Result);
  const std::uint64_t before = ResidentBytes(daemon.Pid());
  for (int round = 0; round < 2; ++round) {
    std::vector<TUploadReply> replies(3);
    std::vector<std::thread> clients;
    for (auto& reply : replies) clients.emplace_back([&] { reply = SendRequest(daemon.UploadPort(), payload); });
    for (auto& client : clients) client.join();
    for (const auto& reply : replies) {
      EXPECT_FALSE(reply.Result);
      EXPECT_NE(reply.Message.find("too wide"), std::string::npos) << reply.Message;
    }
  }
  EXPECT_TRUE(UploadFile(daemon.UploadPort(), "S01-U07\\A-K1", "43467.5.jpg", Picture(2)).Result);
  EXPECT_TRUE(daemon.WaitForLine("请求文档过宽:", 5s)) << daemon.Output();
  EXPECT_EQ(MetricValue(daemon.BrowsePort(), "picserver_upload_too_wide_documents_total"), "6");
  // Back near the start: within a few tens of MiB (a gigabyte per document before the
  // budget; half a gigabyte kept with the budget alone). AddressSanitizer's allocator
  // keeps more at hand; it gives free pages back only when it is used again or told to,
  // which the server does after a large document, as it trims glibc's heap.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uint64_t kNear = 128 * 1024 * 1024;
#else
  constexpr std::uint64_t kNear = 64 * 1024 * 1024;
#endif
  std::uint64_t after = ResidentBytes(daemon.Pid());
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       after >= before + kNear && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    after = ResidentBytes(daemon.Pid());
  }
  EXPECT_LT(after, before + kNear) << "resident " << before / 1024 << " KiB before, " << after / 1024 << " KiB after";
  std::printf("resident: %llu KiB before, %llu KiB after\n", static_cast<unsigned long long>(before / 1024),
              static_cast<unsigned long long>(after / 1024));
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
}

// The highest resident memory of a process while it is sampled.
class TPeakResident {
 public:
  explicit TPeakResident(pid_t pid)
      : FPid(pid), FPeak(ResidentBytes(pid)), FSampler([this] {
          while (!FDone) {
            FPeak = std::max<std::uint64_t>(FPeak, ResidentBytes(FPid));
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~TPeakResident() { Stop(); }
  std::uint64_t Stop() {
    FDone = true;
    if (FSampler.joinable()) FSampler.join();
    return FPeak;
  }

 private:
  const pid_t FPid;
  std::atomic<bool> FDone{false};
  std::atomic<std::uint64_t> FPeak;
  std::thread FSampler;
};

// Decompression bombs uploaded and filed like any picture: progressive JPEGs and
// interlaced PNGs of 20000 x 20000 (800 and 400 MB decoded, from 190 bytes and 48 KB)
// and one JPEG of 50000 x 50000 (5 GB). Asked as thumbnails, one and then sixteen at
// once, each is answered 422 within bounded memory, a lookup is answered meanwhile, and
// after a restart the refusals come from the marks kept on disk.
TEST(Limits, ThumbnailBombsAreRefusedInBoundedMemory) {
  TTempDir dir("bombs");
  const fs::path home = dir / "home";
  TDaemon daemon(DaemonPath(), Args(home, {"--scan-interval-ms", "100"}), dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  std::vector<std::string> bombs;
  bombs.push_back(bombs::ProgressiveJpeg(50000, 50000, "big"));
  for (int i = 0; i < 16; ++i)
    bombs.push_back(i % 2 ? bombs::InterlacedPng(20000, 20000, std::to_string(i))
                          : bombs::ProgressiveJpeg(20000, 20000, std::to_string(i)));
  const std::string plain = Picture(7);
  for (std::size_t i = 0; i < bombs.size(); ++i)
    ASSERT_TRUE(
        UploadFile(daemon.UploadPort(), "S01-U07\\A-K1", std::to_string(43466 + i) + ".5.jpg", bombs[i]).Result);
  ASSERT_TRUE(UploadFile(daemon.UploadPort(), "S01-U07\\A-K1", "43400.5.jpg", plain).Result);
  // Never asked before the bombs, so that its lookup goes to the catalogue on a worker.
  const std::string looked = Picture(8);
  ASSERT_TRUE(UploadFile(daemon.UploadPort(), "S01-U07\\A-K1", "43401.5.jpg", looked).Result);
  // Filed once the last of them is catalogued (the scanner may take them in several passes).
  auto filed = [&] {
    const std::string rows = HttpGet(daemon.BrowsePort(), "/GetImage/keyid/K1").Body;
    return rows.find(Sha1Upper(looked)) != std::string::npos && rows.find(Sha1Upper(plain)) != std::string::npos &&
           std::all_of(bombs.begin(), bombs.end(),
                       [&](const std::string& bomb) { return rows.find(Sha1Upper(bomb)) != std::string::npos; });
  };
  for (auto waited = 0ms; waited < 30s && !filed(); waited += 100ms) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(filed()) << daemon.Output();
  ASSERT_EQ(HttpGet(daemon.BrowsePort(), "/GetImage/hash/" + Sha1Upper(plain)).Status, 200) << daemon.Output();

  const std::uint64_t before = ResidentBytes(daemon.Pid());
  std::uint64_t peakOne = 0;
  {
    TPeakResident peak(daemon.Pid());
    const THttpReply one = HttpGet(daemon.BrowsePort(), "/GetImage/hash/" + Sha1Upper(bombs[0]) + "?w=160");
    EXPECT_EQ(one.Status, 422) << one.Body;
    EXPECT_NE(one.Body.find("too large"), std::string::npos) << one.Body;
    peakOne = peak.Stop();
  }
  TPeakResident peak(daemon.Pid());
  std::vector<int> statuses(16);
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([&, i] {
      statuses[i] = HttpGet(daemon.BrowsePort(), "/GetImage/hash/" + Sha1Upper(bombs[i + 1]) + "?w=320").Status;
    });
  // The lookup runs on a thread of its own, so that a server that never answers fails
  // the test rather than holding it.
  struct TLookup {
    std::atomic<bool> Done{false};
    THttpReply Reply;
    std::chrono::steady_clock::duration Took{};
  };
  auto lookup = std::make_shared<TLookup>();
  std::thread([lookup, port = daemon.BrowsePort(), target = "/GetImage/hash/" + Sha1Upper(looked)] {
    const auto started = std::chrono::steady_clock::now();
    lookup->Reply = HttpGet(port, target);
    lookup->Took = std::chrono::steady_clock::now() - started;
    lookup->Done = true;
  }).detach();
  for (auto& client : clients) client.join();
  const std::uint64_t peakMany = peak.Stop();
  for (auto waited = 0ms; !lookup->Done && waited < 60s; waited += 10ms) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(lookup->Done) << "no lookup answered within 60 s";
  EXPECT_EQ(lookup->Reply.Status, 200);
  EXPECT_TRUE(lookup->Reply.Body == looked);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(statuses[i], 422) << i;
  // Each bomb alone held 0.4 to 5 GB before the limit. AddressSanitizer's allocator keeps
  // more at hand.
  constexpr std::uint64_t kBound = 256ull * 1024 * 1024;
  EXPECT_LT(peakOne, before + kBound) << "resident " << before / 1024 << " KiB before, " << peakOne / 1024
                                      << " KiB peak";
  EXPECT_LT(peakMany, before + kBound) << "resident " << before / 1024 << " KiB before, " << peakMany / 1024
                                       << " KiB peak";
  std::printf(
      "resident: %llu KiB before, peak %llu KiB with one bomb, %llu KiB with 16 at once; a lookup meanwhile "
      "took %.1f ms\n",
      static_cast<unsigned long long>(before / 1024), static_cast<unsigned long long>(peakOne / 1024),
      static_cast<unsigned long long>(peakMany / 1024),
      std::chrono::duration<double, std::milli>(lookup->Took).count());
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();

  // Started afresh, the server finds the marks and answers without a try.
  std::size_t marks = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home / "thumbnails" / "too-large"))
    marks += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(marks, bombs.size());
  TDaemon again(DaemonPath(), Args(home), dir / "again.txt");
  ASSERT_TRUE(again.WaitReady()) << again.Output();
  EXPECT_EQ(HttpGet(again.BrowsePort(), "/GetImage/hash/" + Sha1Upper(bombs[0]) + "?w=640").Status, 422);
  EXPECT_EQ(again.Stop(), 0) << again.Output();
}

// A request document of the upload port: "cmd.index" and the given fields.
std::string RequestPayload(int command, const std::vector<std::pair<std::string, std::string>>& texts,
                           const std::string& data = {}) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> pk(buffer);
  pk.pack_map(static_cast<std::uint32_t>(texts.size() + (command == 2 ? 4 : 1)));
  pk.pack(std::string("cmd"));
  pk.pack_map(1);
  pk.pack(std::string("index"));
  pk.pack(command);
  for (const auto& [key, value] : texts) {
    pk.pack(key);
    pk.pack(value);
  }
  if (command == 2) {
    pk.pack(std::string("start"));
    pk.pack(0);
    pk.pack(std::string("data"));
    pk.pack_bin(static_cast<std::uint32_t>(data.size()));
    pk.pack_bin_body(data.data(), static_cast<std::uint32_t>(data.size()));
    pk.pack(std::string("eof"));
    pk.pack(true);
  }
  return std::string(buffer.data(), buffer.size());
}

void WriteConfig(const fs::path& home, const std::string& lines) {
  WriteFile(home / "picserverd.ini", "[Server]\n" + lines);
}

// A TCP connection to address:port, left open; -1 when it is not taken.
int ConnectTo(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
  ::close(fd);
  return -1;
}

// Whether a TCP connection to address:port is taken.
bool Connects(const std::string& address, std::uint16_t port) {
  const int fd = ConnectTo(address, port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// UploadAllow: a client outside the list is closed before any request is read; one
// inside is served. The browsing port does not follow the list.
TEST(Limits, UploadAllowClosesClientsOutsideTheList) {
  TTempDir dir("allow");
  const fs::path home = dir / "home";
  WriteConfig(home, "UploadAllow=127.0.0.2, 10.0.0.0/8\n");
  TDaemon daemon(DaemonPath(), Args(home), dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  const std::string upload = RequestPayload(2, {{"catalog", "S01-U07\\A-K1"}, {"fileName", "43466.5.jpg"}}, Picture(3));
  EXPECT_THROW(SendRequest(daemon.UploadPort(), upload, "127.0.0.1"), std::exception);
  EXPECT_TRUE(daemon.WaitForLine("拒绝连接:127.0.0.1", 10s)) << daemon.Output();
  EXPECT_EQ(MetricValue(daemon.BrowsePort(), "picserver_upload_refused_peers_total"), "1");
  EXPECT_FALSE(fs::exists(home / "ServerPhoto" / "S01-U07"));
  const TUploadReply allowed = SendRequest(daemon.UploadPort(), upload, "127.0.0.2");
  EXPECT_TRUE(allowed.Result) << allowed.Message;
  EXPECT_EQ(ReadFile(home / "ServerPhoto" / "S01-U07" / "A-K1" / "43466.5.jpg"), Picture(3));
  EXPECT_EQ(HttpGet(daemon.BrowsePort(), "/GetImage/all").Status, 200);
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();

  // A list that cannot be read is reported and lets no one in, rather than everyone.
  WriteConfig(home, "UploadAllow=127.0.0.2, 10.0.0.0/33\n");
  TDaemon closed(DaemonPath(), Args(home), dir / "closed.txt");
  ASSERT_TRUE(closed.WaitReady()) << closed.Output();
  EXPECT_TRUE(closed.WaitForLine("UploadAllow: '10.0.0.0/33'", 5s)) << closed.Output();
  EXPECT_THROW(SendRequest(closed.UploadPort(), upload, "127.0.0.2"), std::exception);
  EXPECT_EQ(closed.Stop(), 0) << closed.Output();
}

// The settings of the limits reach both ports, and what they refuse shows on /metrics:
// a decode budget too small for a small upload refuses it, and a browsing
// connection past MaxConnections is answered 503 and counted.
TEST(Limits, BudgetAndConnectionSettingsReachThePortsAndTheirCounters) {
  TTempDir dir("settings");
  const fs::path home = dir / "home";
  WriteConfig(home, "MaxConnections=1\nDocumentBudgetFactor=1\nDocumentBudgetAllowanceKiB=0\n");
  TDaemon daemon(DaemonPath(), Args(home), dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  // A frame of a hundred bytes or so decodes into nodes of far more; large byte blocks
  // would be shared with the frame and cost little.
  const TUploadReply refused = UploadFile(daemon.UploadPort(), "S01-U07\\A-K1", "43466.5.jpg", Picture(6, 10));
  EXPECT_FALSE(refused.Result);
  EXPECT_NE(refused.Message.find("MessagePack document too wide"), std::string::npos) << refused.Message;
  EXPECT_FALSE(fs::exists(home / "ServerPhoto" / "S01-U07" / "A-K1" / "43466.5.jpg"));

  const int held = ConnectTo("127.0.0.1", daemon.BrowsePort());
  ASSERT_GE(held, 0);
  EXPECT_EQ(HttpGet(daemon.BrowsePort(), "/GetImage/all").Status, 503);
  ::close(held);
  // The held connection's end reaches the server a moment later.
  std::string value;
  for (auto until = std::chrono::steady_clock::now() + 10s; value.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms))
    value = MetricValue(daemon.BrowsePort(), "picserver_http_refused_connections_total");
  ASSERT_FALSE(value.empty()) << daemon.Output();
  EXPECT_GE(std::stod(value), 1) << value;
  EXPECT_EQ(MetricValue(daemon.BrowsePort(), "picserver_upload_too_wide_documents_total"), "1");
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
}

// ReadOnly: upload, delete and copy are refused with a clear error and touch nothing;
// downloads, file info and the browsing service answer.
TEST(Limits, ReadOnlyRefusesChangesAndServesReads) {
  TTempDir dir("readonly");
  const fs::path home = dir / "home";
  const fs::path stored = home / "ServerPhoto" / "S01-U07" / "A-K1" / "43466.5.jpg";
  WriteFile(stored, Picture(4));
  WriteConfig(home, "ReadOnly=1\n");
  TDaemon daemon(DaemonPath(), Args(home), dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  const std::vector<std::pair<std::string, std::string>> names{{"catalog", "S01-U07\\A-K1"},
                                                               {"fileName", "43466.5.jpg"}};
  auto withNew = names;
  withNew.emplace_back("newFile", "copy.jpg");
  auto withHash = names;
  withHash.emplace_back("filehash", Sha1Upper(Picture(4)));
  for (const std::string& request :
       {RequestPayload(2, names, Picture(5)), RequestPayload(4, withHash), RequestPayload(5, withNew)}) {
    const TUploadReply reply = SendRequest(daemon.UploadPort(), request);
    EXPECT_FALSE(reply.Result);
    EXPECT_EQ(reply.Message, "(43466.5.jpg)服务器只读,不接受上传、删除和复制!");
  }
  EXPECT_EQ(ReadFile(stored), Picture(4));
  EXPECT_FALSE(fs::exists(stored.parent_path() / "copy.jpg"));
  EXPECT_TRUE(SendRequest(daemon.UploadPort(), RequestPayload(1, names)).Result);
  EXPECT_TRUE(SendRequest(daemon.UploadPort(), RequestPayload(3, names)).Result);
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
}

// --listen (or [Server] Listen) binds both services to the one address: another
// loopback address of this machine is not served.
TEST(Limits, ListenBindsBothServicesToOneAddress) {
  TTempDir dir("listen");
  {
    TDaemon everywhere(DaemonPath(), Args(dir / "one"), dir / "one.txt");
    ASSERT_TRUE(everywhere.WaitReady()) << everywhere.Output();
    EXPECT_TRUE(Connects("127.0.0.2", everywhere.UploadPort()));
    EXPECT_TRUE(Connects("127.0.0.2", everywhere.BrowsePort()));
    EXPECT_EQ(everywhere.Stop(), 0) << everywhere.Output();
  }
  TDaemon one(DaemonPath(), Args(dir / "two", {"--listen", "127.0.0.1"}), dir / "two.txt");
  ASSERT_TRUE(one.WaitReady()) << one.Output();
  EXPECT_TRUE(Connects("127.0.0.1", one.UploadPort()));
  EXPECT_TRUE(Connects("127.0.0.1", one.BrowsePort()));
  EXPECT_FALSE(Connects("127.0.0.2", one.UploadPort()));
  EXPECT_FALSE(Connects("127.0.0.2", one.BrowsePort()));
  EXPECT_TRUE(UploadFile(one.UploadPort(), "S01-U07\\A-K1", "43466.5.jpg", Picture(6)).Result);
  EXPECT_EQ(one.Stop(), 0) << one.Output();

  WriteConfig(dir / "three", "Listen=127.0.0.2\n");
  TDaemon configured(DaemonPath(), Args(dir / "three"), dir / "three.txt");
  ASSERT_TRUE(configured.WaitReady()) << configured.Output();
  EXPECT_TRUE(Connects("127.0.0.2", configured.UploadPort()));
  EXPECT_FALSE(Connects("127.0.0.1", configured.UploadPort()));
  EXPECT_FALSE(Connects("127.0.0.1", configured.BrowsePort()));
  EXPECT_EQ(configured.Stop(), 0) << configured.Output();

  auto [code, output] = RunDaemon(DaemonPath(), Args(dir / "four", {"--listen", "localhost"}), dir / "four.txt");
  EXPECT_NE(code, 0) << output;
  EXPECT_NE(output.find("not an IP address"), std::string::npos) << output;
}

// Fills the file system of dir with one file; its path.
fs::path FillUp(const fs::path& dir) {
  const fs::path filler = dir / "filler";
  std::ofstream out(filler, std::ios::binary);
  const std::string block(64 * 1024, 'f');
  for (int i = 0; i < 100000 && out; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  out.close();
  // What the stream could not take may still fit in smaller pieces.
  std::FILE* rest = std::fopen(filler.c_str(), "ab");
  while (rest && std::fputc('f', rest) != EOF && std::fflush(rest) == 0) {
  }
  if (rest) std::fclose(rest);
  return filler;
}

// A full disk under storage and home (a small tmpfs, mounted by the test as root): the
// upload fails with the cause in words and a storage-relative name, the log's failed
// writes are counted instead of ending the process, and once space returns the service
// goes on by itself, the log telling how many lines it lost.
TEST(Limits, FullDiskFailsUploadsClearlyAndServiceResumes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the full disk needs root";
  TTempDir dir("full");
  const fs::path mount = dir / "small";
  fs::create_directories(mount);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct TUnmount {
    fs::path Path;
    ~TUnmount() { ::umount2(Path.c_str(), MNT_DETACH); }
  } unmount{mount};
  const fs::path home = mount / "home";
  TDaemon daemon(DaemonPath(), Args(home, {"--scan-interval-ms", "100"}), dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  ASSERT_TRUE(UploadFile(daemon.UploadPort(), "S01-U07\\A-K1", "43466.5.jpg", Picture(1, 100000)).Result);
  ASSERT_TRUE(daemon.WaitForLine("处理单子成功:", 30s)) << daemon.Output();

  const fs::path filler = FillUp(mount);
  // Each of these logs the stored picture's path: far more than the log file's last page
  // holds, so the log's writes fail too.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(HttpGet(daemon.BrowsePort(), "/GetImage/hash/test").Status, 200);
  for (int i = 0; i < 3; ++i) {
    const TUploadReply full = UploadFile(daemon.UploadPort(), "S01-U07\\A-K1", "43467.5.jpg", Picture(2, 200000));
    EXPECT_FALSE(full.Result);
    EXPECT_NE(full.Message.find("No space left on device"), std::string::npos) << full.Message;
    EXPECT_NE(full.Message.find("\"S01-U07\\A-K1\\43467.5.jpg.temp\""), std::string::npos) << full.Message;
    EXPECT_EQ(full.Message.find(mount.string()), std::string::npos) << full.Message;
  }
  EXPECT_EQ(HttpGet(daemon.BrowsePort(), "/GetImage/all").Status, 200);
  EXPECT_FALSE(daemon.WaitExit(0s)) << "the process goes on\n" << daemon.Output();

  fs::remove(filler);
  const TUploadReply again = UploadFile(daemon.UploadPort(), "S01-U07\\A-K1", "43467.5.jpg", Picture(2, 200000));
  EXPECT_TRUE(again.Result) << again.Message;
  // The scanner (every 100 ms) may have filed it already: then it is in the archive.
  std::string stored = ReadFile(home / "ServerPhoto" / "S01-U07" / "A-K1" / "43467.5.jpg");
  if (stored.empty()) stored = ReadFile(home / "ServerPhoto" / "uploaded" / "S01-U07" / "A-K1" / "43467.5.jpg");
  EXPECT_EQ(stored, Picture(2, 200000));
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
  std::string logged;
  for (const auto& f : fs::directory_iterator(home / "log")) logged += ReadFile(f.path());
  EXPECT_NE(logged.find("日志写入失败,丢失 "), std::string::npos) << "the log resumed and told its loss";
  EXPECT_NE(logged.find("服务已停止"), std::string::npos)
      << logged.substr(logged.size() > 2000 ? logged.size() - 2000 : 0);
}

}  // namespace
}  // namespace picserver::e2e
