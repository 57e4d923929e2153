// Load driver and reference peers for the upload service.
//
//   upload_bench serve-ours DIR      our server on a free port, storage DIR
//   upload_bench serve-raw DIR       the reference: raw loopback receive-and-store and send
//   upload_bench drive OURS_PORT OURS_PID RAW_PORT RAW_PID OURS_DIR RAW_DIR
//   upload_bench write-tree DIR      the pictures as files in the storage layout (bench/client)
//   upload_bench drive-upload PORT   one timed upload of them by this driver (bench/client)
//   upload_bench drive-tls PORT TLS_PORT CA TREE [PID]   the client library uploading
//                                    TREE (write-tree's) over the TLS port against the
//                                    plain port of the same server (figure
//                                    upload_store_tls); with the server's PID, the CPU
//                                    of server and driver per round of either side too
//   upload_bench profile-upload PORT DIR BYTES COUNT TIMES   uploads to ours, for profiling
//   upload_bench compare-ours PORT_A PID_A DIR_A PORT_B PID_B DIR_B BYTES COUNT ROUNDS
//                                    two of our servers (two builds) in alternating rounds
//   upload_bench drive-nginx OURS_PORT OURS_PID NGINX_PORT NGINX_PID OURS_DIR NGINX_DIR WORKERS
//                                    ours against nginx's WebDAV PUT of the same pictures
//                                    (200 KB and 2 MB) into NGINX_DIR, nginx with WORKERS
//                                    worker processes (figures upload-nginx-...)
//
// UPLOAD_BENCH_TLS=DIR gives serve-ours a TLS listener with DIR/server.pem and
// DIR/server.key; it prints "tlsport N" before "port N".
//
// UPLOAD_BENCH_SYNC=1 makes both servers durable before acknowledging: ours with Sync
// on, the raw receiver flushing each picture's data and its directory after the last
// block; the figures then carry "_sync" in their names.
//
// Servers print "port N" and run until SIGTERM or SIGINT. The raw protocol is as
// small as a block transfer can be: per block an 8-byte header (length, then flags:
// bit 0 first block, bit 1 last block, bits 2.. the picture number) and the bytes,
// answered by one byte; a download asks with 8 bytes (picture number, offset) and gets
// a 4-byte length and up to 1 MiB.

#include <utility>

#include <boost/asio.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/upload_client.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_dir.h"
#include "upload/testing/test_client.h"
#include "upload/upload_server.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using picserver::wire::Bytes;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPictures = 2000;
constexpr std::size_t kPictureSize = 200 * 1024;
constexpr std::size_t kUploadBlock = 64 * 1024;
constexpr std::size_t kDownloadBlock = 1 << 20;
constexpr int kTransferConnections = 16;

void WaitForSignal() {
  asio::io_context io;
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([](const boost::system::error_code&, int) {});
  io.run();
}

std::uint32_t Le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24); }
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool SyncWanted() {
  const char* sync = std::getenv("UPLOAD_BENCH_SYNC");
  return sync && std::string(sync) == "1";
}

int ServeOurs(const fs::path& dir) {
  fs::create_directories(dir);
  picserver::PublishStorageDir(picserver::Utf8FromPath(dir) + "/");
  picserver::TUploadServerConfig config{.FileCommands = {.Sync = SyncWanted()}, .InternalLogDirectory = dir / "log"};
  // Its log lines go to a file, as the service's do.
  picserver::TSafeLogger::Instance().SetFileOutput(dir / "log");
  if (const char* tls = std::getenv("UPLOAD_BENCH_TLS"))
    config.Tls = {.Port = 0, .Files = {fs::path(tls) / "server.pem", fs::path(tls) / "server.key", {}}};
  picserver::TCoderTcpServer server(std::move(config));
  server.Start(0);
  if (server.TlsPort() != 0) std::cout << "tlsport " << server.TlsPort() << std::endl;
  std::cout << "port " << server.Port() << std::endl;
  WaitForSignal();
  server.SafeStop();
  return 0;
}

// The raw receiver's picture file: plain descriptor writes into a part beside the final
// name, which the last block renames into place, flushed as ours flushes (data, rename,
// directory).
// Flushes the entries of the directory that holds path.
void FlushDirectoryOf(const fs::path& path) {
  const int directory = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0 || ::fsync(directory) != 0) throw std::runtime_error("directory flush failed");
  ::close(directory);
}

class TRawPicture {
 public:
  ~TRawPicture() { Close(); }
  // The directories are made when the part cannot be created without them, and with
  // sync their entries flushed in their parents, as ours does.
  void Open(const fs::path& file, bool sync) {
    Close();
    FFinal = file;
    FPart = file;
    FPart += ".temp";
    FFile = ::open(FPart.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (FFile < 0 && errno == ENOENT) {
      std::error_code ignored;
      fs::create_directories(file.parent_path(), ignored);
      if (sync) {
        FlushDirectoryOf(file.parent_path());
        FlushDirectoryOf(file.parent_path().parent_path());
      }
      FFile = ::open(FPart.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (FFile < 0) throw std::runtime_error("cannot create " + FPart.string());
  }
  void Write(const std::uint8_t* bytes, std::size_t length) {
    while (length > 0) {
      const ssize_t written = ::write(FFile, bytes, length);
      if (written <= 0) throw std::runtime_error("write failed");
      bytes += written;
      length -= static_cast<std::size_t>(written);
    }
  }
  void Finish(bool sync) {
    if (sync && ::fdatasync(FFile) != 0) throw std::runtime_error("fdatasync failed");
    Close();
    if (::rename(FPart.c_str(), FFinal.c_str()) != 0) throw std::runtime_error("rename failed");
    if (sync) FlushDirectoryOf(FFinal);
  }

 private:
  void Close() {
    if (FFile >= 0) ::close(FFile);
    FFile = -1;
  }
  int FFile = -1;
  fs::path FPart, FFinal;
};

// Where the raw peer keeps a picture: the same 50 bill directories as ours (Catalog), so
// that both flush directories of the same sizes and as many of them.
fs::path RawPicturePath(const fs::path& dir, int picture) {
  return dir / "S01-U07" / ("A-K" + std::to_string(picture % 50)) / (std::to_string(picture) + ".jpg");
}

void RawSession(tcp::socket socket, fs::path dir) {
  try {
    std::vector<std::uint8_t> block(kDownloadBlock + 4);
    const bool sync = SyncWanted();
    TRawPicture out;
    for (;;) {
      std::uint8_t header[8];
      asio::read(socket, asio::buffer(header));
      const std::uint32_t length = Le32(header);
      const std::uint32_t flags = Le32(header + 4);
      if (length == 0xFFFFFFFFu) {  // download: flags is the picture, then the offset
        std::uint8_t offset[4];
        asio::read(socket, asio::buffer(offset));
        std::ifstream in(RawPicturePath(dir, static_cast<int>(flags)), std::ios::binary);
        in.seekg(Le32(offset));
        in.read(reinterpret_cast<char*>(block.data() + 4), kDownloadBlock);
        const auto got = static_cast<std::uint32_t>(in.gcount());
        PutLe32(block.data(), got);
        asio::write(socket, asio::buffer(block.data(), got + 4));
        continue;
      }
      if (block.size() < length) block.resize(length);
      asio::read(socket, asio::buffer(block.data(), length));
      if (flags & 1) out.Open(RawPicturePath(dir, static_cast<int>(flags >> 2)), sync);
      out.Write(block.data(), length);
      if (flags & 2) out.Finish(sync);
      std::uint8_t ack = 1;
      asio::write(socket, asio::buffer(&ack, 1));
    }
  } catch (const std::exception&) {
    // the driver closed the connection
  }
}

int ServeRaw(const fs::path& dir) {
  fs::create_directories(dir);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  std::thread acceptLoop([&] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      std::thread(RawSession, std::move(socket), dir).detach();
    }
  });
  WaitForSignal();
  // The accept loop and the sessions block in system calls; nothing of theirs needs
  // an orderly end.
  std::fflush(stdout);
  std::_Exit(0);
}

Bytes Picture(int index) {
  Bytes out(kPictureSize);
  std::mt19937 generator(static_cast<unsigned>(index));
  for (auto& b : out) b = static_cast<std::uint8_t>(generator());
  // Begins like a JPEG, as the pictures of a real tree do (picctl warns of any other).
  const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0};
  std::copy(std::begin(jpeg), std::end(jpeg), out.begin());
  return out;
}

// Runs body(connection) on n threads and returns the seconds taken.
template <class Body>
double Timed(int n, Body body) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { body(i); });
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

tcp::socket RawConnect(asio::io_context& io, int port) {
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  socket.set_option(tcp::no_delay(true));
  return socket;
}

std::string Catalog(int picture) { return "S01-U07\\A-K" + std::to_string(picture % 50); }

// A lean client for the timed runs, so that the driver's own work does not weigh on one
// side only (it shares the machine with the servers): request documents are packed around
// the picture bytes into a reused buffer and written with the frame header in one
// gathered write; replies are read into one reused buffer and unpacked into a reused zone
// without copying byte blocks.
class TFastClient {
 public:
  explicit TFastClient(int port) : FSocket(RawConnect(FIo, port)) {}

  // One upload block; the data's byte sum is given, computed before the clock runs.
  void UploadBlock(const std::string& catalog, const std::string& name, std::size_t start, const std::uint8_t* data,
                   std::size_t n, std::uint32_t dataSum, bool eof) {
    FPrefix.clear();
    msgpack::packer<msgpack::sbuffer> packer(FPrefix);
    packer.pack_map(6);
    packer.pack(std::string("cmd"));
    packer.pack_map(1);
    packer.pack(std::string("index"));
    packer.pack(2);
    packer.pack(std::string("catalog"));
    packer.pack(catalog);
    packer.pack(std::string("fileName"));
    packer.pack(name);
    packer.pack(std::string("start"));
    packer.pack(static_cast<std::int64_t>(start));
    packer.pack(std::string("eof"));
    packer.pack(eof);
    packer.pack(std::string("data"));
    packer.pack_bin(static_cast<std::uint32_t>(n));
    const auto* head = reinterpret_cast<const std::uint8_t*>(FPrefix.data());
    const std::uint32_t sum = picserver::wire::ByteSum({head, FPrefix.size()}) + dataSum;
    const auto length = static_cast<std::uint32_t>(FPrefix.size() + n);
    const auto header = picserver::wire::HeaderBytes(sum, length);
    std::array<asio::const_buffer, 3> buffers{asio::buffer(header), asio::buffer(FPrefix.data(), FPrefix.size()),
                                              asio::buffer(data, n)};
    asio::write(FSocket, buffers);
    const msgpack::object reply = Receive();
    if (!picserver::wire::Ok(reply))
      throw std::runtime_error("upload block failed: " + picserver::wire::Message(reply));
  }

  void Send(const Bytes& frame) { asio::write(FSocket, asio::buffer(frame)); }

  // The next reply, valid until the next call (its byte blocks point into the client's
  // buffer). A small reply comes in with its header in one read.
  msgpack::object Receive() {
    if (FBuffer.size() < 4096) FBuffer.resize(4096);
    std::size_t have = 0;
    while (have < 10) have += FSocket.read_some(asio::buffer(FBuffer.data() + have, FBuffer.size() - have));
    const std::size_t length = (std::uint32_t{FBuffer[6]} << 24) | (FBuffer[7] << 16) | (FBuffer[8] << 8) | FBuffer[9];
    if (have > 10 + length) throw std::runtime_error("a reply came that was not asked for");
    if (FBuffer.size() < 10 + length) FBuffer.resize(10 + length);
    if (have < 10 + length) asio::read(FSocket, asio::buffer(FBuffer.data() + have, 10 + length - have));
    const msgpack::unpack_limit limit(1000, 1000, 1 << 20, 11 << 20, 1 << 20, 16);
    FZone.clear();
    std::size_t offset = 0;
    return msgpack::unpack(
        FZone, reinterpret_cast<const char*>(FBuffer.data() + 10), length, offset,
        [](msgpack::type::object_type, std::size_t, void*) { return true; }, nullptr, limit);
  }

 private:
  asio::io_context FIo;
  tcp::socket FSocket;
  std::vector<std::uint8_t> FBuffer;
  msgpack::sbuffer FPrefix{256};
  msgpack::zone FZone;
};

// Byte sums of a picture's upload blocks.
std::vector<std::uint32_t> BlockSums(std::span<const std::uint8_t> content) {
  std::vector<std::uint32_t> out;
  for (std::size_t start = 0; start < content.size(); start += kUploadBlock)
    out.push_back(picserver::wire::ByteSum(content.subspan(start, std::min(kUploadBlock, content.size() - start))));
  return out;
}

void OursUpload(TFastClient& client, int picture, const Bytes& content, const std::vector<std::uint32_t>& sums) {
  const std::string name = std::to_string(picture) + ".jpg";
  const std::string catalog = Catalog(picture);
  for (std::size_t start = 0, block = 0; start < content.size(); start += kUploadBlock, ++block) {
    const std::size_t n = std::min(kUploadBlock, content.size() - start);
    client.UploadBlock(catalog, name, start, content.data() + start, n, sums[block], start + n == content.size());
  }
}

void RawUpload(tcp::socket& socket, int picture, const Bytes& content) {
  for (std::size_t start = 0; start < content.size(); start += kUploadBlock) {
    const std::size_t n = std::min(kUploadBlock, content.size() - start);
    std::uint8_t header[8];
    PutLe32(header, static_cast<std::uint32_t>(n));
    PutLe32(header + 4, (static_cast<std::uint32_t>(picture) << 2) | (start == 0 ? 1u : 0u) |
                            (start + n == content.size() ? 2u : 0u));
    std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(content.data() + start, n)};
    asio::write(socket, buffers);
    std::uint8_t ack;
    asio::read(socket, asio::buffer(&ack, 1));
  }
}

// User plus system CPU seconds of this process so far, all threads.
double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User plus system CPU seconds of a process so far.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches of all of a process's threads so far (voluntary and not). Only
// for our server: the raw peer's session threads end with their connections, and
// their counts go with them.
long ContextSwitches(int pid) {
  long total = 0;
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

long RssKiB(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

void Figure(const std::string& name, double ours, double reference, const std::string& unit) {
  std::printf("%s: ours %.1f %s, reference %.1f %s, ratio %.2f\n", name.c_str(), ours, unit.c_str(), reference,
              unit.c_str(), ours / reference);
}

// Empties a server's store (untimed), so that every upload round stores new files as
// the first one did instead of replacing those of the round before.
void EmptyStore(const fs::path& dir) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored))
    if (entry.path().filename() != "log") fs::remove_all(entry.path(), ignored);
}

int Drive(int oursPort, int oursPid, int rawPort, int rawPid, const fs::path& oursDir, const fs::path& rawDir) {
  std::vector<Bytes> pictures;
  pictures.reserve(kPictures);
  std::vector<std::vector<std::uint32_t>> sums;
  for (int i = 0; i < kPictures; ++i) {
    pictures.push_back(Picture(i));
    sums.push_back(BlockSums(pictures.back()));
  }
  const double megabytes = static_cast<double>(kPictures) * kPictureSize / 1e6;
  const int perConnection = kPictures / kTransferConnections;

  // Each phase runs kRounds times, the two sides alternating which goes first, so that
  // the machine's load falls on both; the figures are the medians.
  const int rounds =
      std::getenv("UPLOAD_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("UPLOAD_BENCH_ROUNDS"))) : 5;
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  };
  // What a server spent in a phase, summed over its rounds.
  struct TSpent {
    double Cpu = 0;
    long Switches = 0;
    double DriverCpu = 0;
  };
  auto report = [&](const char* phase, const std::vector<double>& ours, const std::vector<double>& raw,
                    std::pair<TSpent, TSpent> spent) {
    std::printf(
        "%s, %d rounds: ours %.3f s (%.3f-%.3f), raw %.3f s (%.3f-%.3f); server per round: ours %.2f s cpu, "
        "%ld context switches; raw %.2f s cpu; driver cpu %.2f s with ours, %.2f s with raw\n",
        phase, rounds, median(ours), *std::min_element(ours.begin(), ours.end()),
        *std::max_element(ours.begin(), ours.end()), median(raw), *std::min_element(raw.begin(), raw.end()),
        *std::max_element(raw.begin(), raw.end()), spent.first.Cpu / rounds, spent.first.Switches / rounds,
        spent.second.Cpu / rounds, spent.first.DriverCpu / rounds, spent.second.DriverCpu / rounds);
  };
  // Runs both sides of a phase; returns what each server spent in it.
  auto alternate = [&](auto runOurs, auto runRaw, std::vector<double>& ours, std::vector<double>& raw,
                       bool freshStores) {
    TSpent oursSpent, rawSpent;
    auto measured = [&](int pid, auto run, std::vector<double>& times, TSpent& total) {
      if (freshStores) EmptyStore(pid == oursPid ? oursDir : rawDir);
      const double cpu = CpuSeconds(pid);
      const long switches = ContextSwitches(pid);
      const double driverCpu = CpuSeconds(getpid());
      times.push_back(run());
      total.DriverCpu += CpuSeconds(getpid()) - driverCpu;
      total.Cpu += CpuSeconds(pid) - cpu;
      total.Switches += ContextSwitches(pid) - switches;
    };
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        measured(rawPid, runRaw, raw, rawSpent);
        measured(oursPid, runOurs, ours, oursSpent);
      } else {
        measured(oursPid, runOurs, ours, oursSpent);
        measured(rawPid, runRaw, raw, rawSpent);
      }
    }
    return std::pair(oursSpent, rawSpent);
  };
  // UPLOAD_BENCH_PHASES picks phases when profiling one of them: "upload", "download"
  // (which needs the pictures of the upload phase), "small", "memory".
  const std::string phases = std::getenv("UPLOAD_BENCH_PHASES") ? std::getenv("UPLOAD_BENCH_PHASES") : "";
  auto wanted = [&](const std::string& phase) { return phases.empty() || phases.find(phase) != std::string::npos; };

  double oursUp = 0, rawUp = 0, oursDown = 0, rawDown = 0, infoRate = 0, emptyRate = 0;
  std::atomic<int> mismatches{0};
  if (wanted("upload")) {
    // Uploads; later rounds replace the pictures of earlier ones.
    std::vector<double> oursUps, rawUps;
    const auto upCpu = alternate(
        [&] {
          return Timed(kTransferConnections, [&](int c) {
            TFastClient client(oursPort);
            for (int i = c * perConnection; i < (c + 1) * perConnection; ++i)
              OursUpload(client, i, pictures[i], sums[i]);
          });
        },
        [&] {
          return Timed(kTransferConnections, [&](int c) {
            asio::io_context io;
            auto socket = RawConnect(io, rawPort);
            for (int i = c * perConnection; i < (c + 1) * perConnection; ++i) RawUpload(socket, i, pictures[i]);
          });
        },
        oursUps, rawUps, true);
    std::printf("upload: %d pictures of %zu bytes in %zu-byte blocks over %d connections\n", kPictures, kPictureSize,
                kUploadBlock, kTransferConnections);
    report("upload", oursUps, rawUps, upCpu);
    oursUp = median(oursUps);
    rawUp = median(rawUps);
  }
  if (wanted("download")) {
    // Downloads of the same pictures, checked byte for byte.
    std::vector<double> oursDowns, rawDowns;
    const auto downCpu = alternate(
        [&] {
          return Timed(kTransferConnections, [&](int c) {
            TFastClient client(oursPort);
            for (int i = c * perConnection; i < (c + 1) * perConnection; ++i) {
              client.Send(picserver::wire::Frame(picserver::wire::Encode(picserver::wire::Request(
                  1,
                  {{"catalog", Catalog(i)}, {"fileName", std::to_string(i) + ".jpg"}, {"start", std::int64_t{0}}}))));
              const msgpack::object reply = client.Receive();
              const auto* data = picserver::wire::Find(reply, "data");
              if (!data || data->type != msgpack::type::BIN || data->via.bin.size != kPictureSize ||
                  std::memcmp(data->via.bin.ptr, pictures[i].data(), kPictureSize) != 0)
                ++mismatches;
            }
          });
        },
        [&] {
          return Timed(kTransferConnections, [&](int c) {
            asio::io_context io;
            auto socket = RawConnect(io, rawPort);
            Bytes block(kDownloadBlock);
            for (int i = c * perConnection; i < (c + 1) * perConnection; ++i) {
              std::uint8_t request[12];
              PutLe32(request, 0xFFFFFFFFu);
              PutLe32(request + 4, static_cast<std::uint32_t>(i));
              PutLe32(request + 8, 0);
              asio::write(socket, asio::buffer(request));
              std::uint8_t length[4];
              asio::read(socket, asio::buffer(length));
              asio::read(socket, asio::buffer(block.data(), Le32(length)));
              if (Le32(length) != kPictureSize || std::memcmp(block.data(), pictures[i].data(), kPictureSize) != 0)
                ++mismatches;
            }
          });
        },
        oursDowns, rawDowns, false);
    std::printf("download: the same pictures in blocks of up to %zu bytes, mismatches %d\n", kDownloadBlock,
                mismatches.load());
    report("download", oursDowns, rawDowns, downCpu);
    oursDown = median(oursDowns);
    rawDown = median(rawDowns);
  }
  if (wanted("small")) {
    // Small requests: file info without checksum against the empty command, 64 connections.
    auto requestsPerSecond = [&](const picserver::wire::Map& request) {
      std::atomic<long> count{0};
      const auto until = Clock::now() + std::chrono::seconds(3);
      const double seconds = Timed(64, [&](int) {
        TFastClient client(oursPort);
        const Bytes frame = picserver::wire::Frame(picserver::wire::Encode(request));
        long n = 0;
        while (Clock::now() < until) {
          client.Send(frame);
          client.Receive();
          ++n;
        }
        count += n;
      });
      return static_cast<double>(count) / seconds;
    };
    infoRate =
        requestsPerSecond(picserver::wire::Request(3, {{"catalog", Catalog(7)}, {"fileName", std::string("7.jpg")}}));
    emptyRate = requestsPerSecond(picserver::wire::Request(6));
    std::printf("small requests, 64 connections: file info %.0f/s, empty command %.0f/s\n", infoRate, emptyRate);
  }
  if (wanted("memory")) {
    // Memory of our server: 1000 idle connections, then 200 uploading at once.
    const long baseline = RssKiB(oursPid, "VmRSS:");
    long idle = 0;
    {
      std::vector<std::unique_ptr<picserver::wire::Client>> clients;
      for (int i = 0; i < 1000; ++i) {
        clients.push_back(std::make_unique<picserver::wire::Client>(oursPort));
        clients.back()->Call(picserver::wire::Request(6));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      idle = RssKiB(oursPid, "VmRSS:");
    }
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), RssKiB(oursPid, "VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    Timed(200, [&](int c) {
      TFastClient client(oursPort);
      for (int i = 0; i < 10; ++i) {
        const int picture = (c * 10 + i) % kPictures;
        OursUpload(client, picture, pictures[picture], sums[picture]);
      }
    });
    sampling = false;
    sampler.join();
    std::printf(
        "server memory: %.1f MB at rest, %.1f MB with 1000 idle connections, %.1f MB peak with 200 "
        "connections uploading\n",
        baseline / 1024.0, idle / 1024.0, peak / 1024.0);
  }
  const std::string suffix = SyncWanted() ? "_sync" : "";
  if (wanted("upload")) Figure("upload_store" + suffix, megabytes / oursUp, megabytes / rawUp, "MB/s");
  if (wanted("download")) Figure("upload_fetch" + suffix, megabytes / oursDown, megabytes / rawDown, "MB/s");
  if (wanted("small")) Figure("upload_small_requests", infoRate, emptyRate, "req/s");
  return mismatches == 0 ? 0 : 1;
}

// A process and its children (nginx's master and workers).
std::vector<int> WithChildren(int pid) {
  std::vector<int> pids{pid};
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (int child; in >> child;) pids.push_back(child);
  return pids;
}

// The pictures of one size for the comparison with nginx: windows into one random buffer
// at distinct offsets, so that pictures of 2 MB need no gigabytes of the driver's memory,
// with the byte sums of their upload blocks.
struct TPictureSet {
  TPictureSet(std::size_t aSize, int aCount) : Size(aSize), Count(aCount), Pool(aSize + 64 * aCount) {
    std::mt19937 generator(static_cast<unsigned>(aSize));
    for (auto& b : Pool) b = static_cast<std::uint8_t>(generator());
    for (int i = 0; i < aCount; ++i) Sums.push_back(BlockSums(Picture(i)));
  }
  std::span<const std::uint8_t> Picture(int i) const { return {Pool.data() + 64 * i, Size}; }
  std::size_t Size;
  int Count;
  Bytes Pool;
  std::vector<std::vector<std::uint32_t>> Sums;
};

// One keep-alive connection to nginx putting whole pictures: the request head and the
// body in one gathered write, the reply head read into a reused buffer.
class TPutClient {
 public:
  explicit TPutClient(int port) : FSocket(RawConnect(FIo, port)) {}
  void Put(const std::string& target, std::span<const std::uint8_t> body) {
    FHead =
        "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::array<asio::const_buffer, 2> buffers{asio::buffer(FHead), asio::buffer(body.data(), body.size())};
    asio::write(FSocket, buffers);
    const std::size_t headEnd = asio::read_until(FSocket, FReply, "\r\n\r\n");
    std::string head(asio::buffers_begin(FReply.data()), asio::buffers_begin(FReply.data()) + headEnd);
    FReply.consume(headEnd);
    if (head.rfind("HTTP/1.1 201", 0) != 0 && head.rfind("HTTP/1.1 204", 0) != 0)
      throw std::runtime_error("nginx refused a PUT: " + head.substr(0, head.find('\r')));
    std::size_t length = 0;
    const auto at = head.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    if (FReply.size() < length) asio::read(FSocket, FReply, asio::transfer_exactly(length - FReply.size()));
    FReply.consume(length);
  }

 private:
  asio::io_context FIo;
  tcp::socket FSocket;
  std::string FHead;
  asio::streambuf FReply;
};

// The set uploaded to ours over 16 connections; the seconds taken.
double UploadSet(int port, const TPictureSet& set) {
  const int perConnection = set.Count / kTransferConnections;
  return Timed(kTransferConnections, [&](int c) {
    TFastClient client(port);
    for (int i = c * perConnection; i < (c + 1) * perConnection; ++i) {
      const auto content = set.Picture(i);
      const std::string name = std::to_string(i) + ".jpg";
      const std::string catalog = Catalog(i);
      for (std::size_t start = 0, block = 0; start < set.Size; start += kUploadBlock, ++block) {
        const std::size_t n = std::min(kUploadBlock, set.Size - start);
        client.UploadBlock(catalog, name, start, content.data() + start, n, set.Sums[i][block], start + n == set.Size);
      }
    }
  });
}

// For profiling a server: COUNT pictures of BYTES uploaded TIMES over, the store DIR
// emptied before each time; prints the seconds of each.
int ProfileUpload(int port, const fs::path& dir, std::size_t bytes, int count, int times) {
  const TPictureSet set(bytes, count);
  for (int i = 0; i < times; ++i) {
    EmptyStore(dir);
    std::printf("%.6f\n", UploadSet(port, set));
  }
  return 0;
}

// Two of our servers (say two builds, for before and after figures) taking the same
// pictures in alternating rounds: seconds and CPU per picture of each, medians and
// ranges.
int CompareOurs(int portA, int pidA, const fs::path& dirA, int portB, int pidB, const fs::path& dirB, std::size_t bytes,
                int count, int rounds) {
  const TPictureSet set(bytes, count);
  struct TSide {
    int Port, Pid;
    fs::path Dir;
    std::vector<double> Seconds, Cpu;
    long Switches = 0;
  };
  TSide sides[2] = {{portA, pidA, dirA, {}, {}}, {portB, pidB, dirB, {}, {}}};
  for (auto& side : sides) {
    EmptyStore(side.Dir);
    UploadSet(side.Port, set);
  }
  for (int round = 0; round < rounds; ++round)
    for (int k = 0; k < 2; ++k) {
      TSide& side = sides[(round + k) % 2];
      EmptyStore(side.Dir);
      const double cpu = CpuSeconds(side.Pid);
      const long switches = ContextSwitches(side.Pid);
      side.Seconds.push_back(UploadSet(side.Port, set));
      side.Cpu.push_back((CpuSeconds(side.Pid) - cpu) / count * 1000);
      side.Switches += ContextSwitches(side.Pid) - switches;
    }
  for (auto& side : sides) {
    auto seconds = side.Seconds, cpu = side.Cpu;
    std::sort(seconds.begin(), seconds.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%s: %.3f s (%.3f-%.3f), CPU per picture %.3f ms (%.3f-%.3f), %.1f context switches per picture\n",
                &side == &sides[0] ? "A" : "B", seconds[seconds.size() / 2], seconds.front(), seconds.back(),
                cpu[cpu.size() / 2], cpu.front(), cpu.back(), static_cast<double>(side.Switches) / (count * rounds));
  }
  EmptyStore(dirA);
  EmptyStore(dirB);
  return 0;
}

// Ours against nginx's WebDAV PUT of the same pictures, 16 connections, rounds with the
// sides alternating: the rate, and the CPU per picture of each server (all threads; for
// nginx the master and its workers) from /proc, with the ratios of single rounds.
int DriveNginx(int oursPort, int oursPid, int nginxPort, int nginxPid, const fs::path& oursDir,
               const fs::path& nginxDir, const std::string& workers) {
  const int rounds =
      std::getenv("UPLOAD_BENCH_NGINX_ROUNDS") ? std::max(1, std::atoi(std::getenv("UPLOAD_BENCH_NGINX_ROUNDS"))) : 7;
  const std::vector<int> nginxPids = WithChildren(nginxPid);
  auto cpu = [](const std::vector<int>& pids) {
    double total = 0;
    for (const int pid : pids) total += CpuSeconds(pid);
    return total;
  };
  auto switches = [](const std::vector<int>& pids) {
    long total = 0;
    for (const int pid : pids) total += ContextSwitches(pid);
    return total;
  };
  struct TSide {
    std::vector<double> Seconds, Cpu;
    long Switches = 0;
  };
  auto range = [](const std::vector<double>& a, const std::vector<double>& b, bool inverse) {
    double lo = 0, hi = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const double r = inverse ? b[i] / a[i] : a[i] / b[i];
      if (i == 0 || r < lo) lo = r;
      if (i == 0 || r > hi) hi = r;
    }
    return std::pair(lo, hi);
  };
  auto sum = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  for (const auto& [size, count, label] : {std::tuple<std::size_t, int, std::string>{kPictureSize, kPictures, "200k"},
                                           std::tuple<std::size_t, int, std::string>{2 << 20, 320, "2m"}}) {
    const TPictureSet set(size, count);
    const int perConnection = count / kTransferConnections;
    auto runOurs = [&] { return UploadSet(oursPort, set); };
    auto runNginx = [&] {
      return Timed(kTransferConnections, [&](int c) {
        TPutClient client(nginxPort);
        for (int i = c * perConnection; i < (c + 1) * perConnection; ++i)
          client.Put("/S01-U07/A-K" + std::to_string(i % 50) + "/" + std::to_string(i) + ".jpg", set.Picture(i));
      });
    };
    TSide ours, nginx;
    auto measured = [&](const std::vector<int>& pids, const fs::path& dir, auto run, TSide& side) {
      EmptyStore(dir);
      const double before = cpu(pids);
      const long switchesBefore = switches(pids);
      side.Seconds.push_back(run());
      side.Cpu.push_back(cpu(pids) - before);
      side.Switches += switches(pids) - switchesBefore;
    };
    // A first untimed pass of each, so that both meet the rounds warm.
    runOurs();
    runNginx();
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        measured(nginxPids, nginxDir, runNginx, nginx);
        measured({oursPid}, oursDir, runOurs, ours);
      } else {
        measured({oursPid}, oursDir, runOurs, ours);
        measured(nginxPids, nginxDir, runNginx, nginx);
      }
    }
    const auto [rateLo, rateHi] = range(ours.Seconds, nginx.Seconds, true);
    const auto [cpuLo, cpuHi] = range(ours.Cpu, nginx.Cpu, false);
    const double oursRate = count / median(ours.Seconds), nginxRate = count / median(nginx.Seconds);
    const double pictures = static_cast<double>(count) * rounds;
    const double oursCpu = sum(ours.Cpu) / pictures * 100, nginxCpu = sum(nginx.Cpu) / pictures * 100;
    std::printf(
        "upload against nginx (%s workers), %d pictures of %zu bytes over %d connections, %d rounds: ours %.3f s "
        "(%.3f-%.3f), nginx %.3f s (%.3f-%.3f); rate ratio of single rounds %.2f to %.2f; server CPU per 100 "
        "pictures ours %.4f s, nginx %.4f s, ratio of single rounds %.2f to %.2f; context switches per picture ours "
        "%.1f, nginx %.1f\n",
        workers.c_str(), count, size, kTransferConnections, rounds, median(ours.Seconds),
        *std::min_element(ours.Seconds.begin(), ours.Seconds.end()),
        *std::max_element(ours.Seconds.begin(), ours.Seconds.end()), median(nginx.Seconds),
        *std::min_element(nginx.Seconds.begin(), nginx.Seconds.end()),
        *std::max_element(nginx.Seconds.begin(), nginx.Seconds.end()), rateLo, rateHi, oursCpu, nginxCpu, cpuLo, cpuHi,
        ours.Switches / pictures, nginx.Switches / pictures);
    std::fflush(stdout);
    const std::string suffix = label + "-w" + workers;
    Figure("upload-nginx-" + suffix, oursRate, nginxRate, "pictures/s");
    std::printf("upload-nginx-cpu-%s: ours %.4f s/100 pictures, reference %.4f s/100 pictures, ratio %.2f\n",
                suffix.c_str(), oursCpu, nginxCpu, oursCpu / nginxCpu);
    std::fflush(stdout);
    EmptyStore(oursDir);
    EmptyStore(nginxDir);
  }
  return 0;
}

}  // namespace

// For the client benchmark (bench/client): the same pictures as files in the storage
// layout, named by stamps, and one timed upload of them by this driver.
int WriteTree(const fs::path& dir) {
  for (int i = 0; i < kPictures; ++i) {
    const fs::path bill = dir / "S01-U07" / ("A-K" + std::to_string(i % 50));
    fs::create_directories(bill);
    const Bytes content = Picture(i);
    std::ofstream(bill / (std::to_string(40000 + i) + ".jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  return 0;
}

int DriveUpload(int port) {
  std::vector<Bytes> pictures;
  std::vector<std::vector<std::uint32_t>> sums;
  for (int i = 0; i < kPictures; ++i) {
    pictures.push_back(Picture(i));
    sums.push_back(BlockSums(pictures.back()));
  }
  const int perConnection = kPictures / kTransferConnections;
  const double cpuBefore = OwnCpuSeconds();
  const double seconds = Timed(kTransferConnections, [&](int c) {
    TFastClient client(port);
    for (int i = c * perConnection; i < (c + 1) * perConnection; ++i) OursUpload(client, i, pictures[i], sums[i]);
  });
  // Seconds, then the CPU seconds the timed part took of this process.
  std::printf("%.6f %.6f\n", seconds, OwnCpuSeconds() - cpuBefore);
  return 0;
}

// The same client library, the same server and files: only the port differs.
int DriveTls(int port, int tlsPort, const fs::path& ca, const fs::path& tree, int serverPid) {
  const int rounds =
      std::getenv("UPLOAD_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("UPLOAD_BENCH_ROUNDS"))) : 5;
  const int perConnection = kPictures / kTransferConnections;
  auto run = [&](bool tls) {
    return Timed(kTransferConnections, [&](int c) {
      picserver::client::TConnectOptions options;
      options.Port = static_cast<std::uint16_t>(tls ? tlsPort : port);
      options.Tls = tls;
      options.CaFile = ca;
      picserver::client::TUploadClient client(options);
      picserver::client::TUploadOptions upload;
      upload.Verify = false;
      for (int i = c * perConnection; i < (c + 1) * perConnection; ++i) {
        const std::string bill = "A-K" + std::to_string(i % 50);
        client.Upload(tree / "S01-U07" / bill / (std::to_string(40000 + i) + ".jpg"), "S01-U07\\" + bill,
                      std::to_string(40000 + i) + ".jpg", upload);
      }
    });
  };
  std::vector<double> plain, tls;
  // CPU seconds of the server and of the driver over all rounds of each side.
  double serverCpu[2] = {0, 0}, driverCpu[2] = {0, 0};
  auto measured = [&](bool secure) {
    const double server = serverPid > 0 ? CpuSeconds(serverPid) : 0, driver = CpuSeconds(getpid());
    (secure ? tls : plain).push_back(run(secure));
    if (serverPid > 0) serverCpu[secure] += CpuSeconds(serverPid) - server;
    driverCpu[secure] += CpuSeconds(getpid()) - driver;
  };
  for (int round = 0; round < rounds; ++round) {
    measured(round % 2 != 0);
    measured(round % 2 == 0);
  }
  if (serverPid > 0)
    std::printf(
        "upload over TLS, cpu per round: server %.2f s with TLS, %.2f s plain; driver %.2f s with TLS, %.2f s plain\n",
        serverCpu[1] / rounds, serverCpu[0] / rounds, driverCpu[1] / rounds, driverCpu[0] / rounds);
  std::sort(plain.begin(), plain.end());
  std::sort(tls.begin(), tls.end());
  const double megabytes = static_cast<double>(kPictures) * kPictureSize / 1e6;
  std::printf("upload over TLS, %d rounds: TLS %.3f s (%.3f-%.3f), plain %.3f s (%.3f-%.3f)\n", rounds,
              tls[tls.size() / 2], tls.front(), tls.back(), plain[plain.size() / 2], plain.front(), plain.back());
  Figure("upload_store_tls", megabytes / tls[tls.size() / 2], megabytes / plain[plain.size() / 2], "MB/s");
  return 0;
}

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve-ours" && argc == 3) return ServeOurs(argv[2]);
    if (mode == "serve-raw" && argc == 3) return ServeRaw(argv[2]);
    if (mode == "write-tree" && argc == 3) return WriteTree(argv[2]);
    if (mode == "drive-upload" && argc == 3) return DriveUpload(std::stoi(argv[2]));
    if (mode == "drive-tls" && (argc == 6 || argc == 7))
      return DriveTls(std::stoi(argv[2]), std::stoi(argv[3]), argv[4], argv[5], argc == 7 ? std::stoi(argv[6]) : 0);
    if (mode == "profile-upload" && argc == 7)
      return ProfileUpload(std::stoi(argv[2]), argv[3], std::stoul(argv[4]), std::stoi(argv[5]), std::stoi(argv[6]));
    if (mode == "compare-ours" && argc == 11)
      return CompareOurs(std::stoi(argv[2]), std::stoi(argv[3]), argv[4], std::stoi(argv[5]), std::stoi(argv[6]),
                         argv[7], std::stoul(argv[8]), std::stoi(argv[9]), std::stoi(argv[10]));
    if (mode == "drive-nginx" && argc == 9)
      return DriveNginx(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]), argv[6],
                        argv[7], argv[8]);
    if (mode == "drive" && argc == 8)
      return Drive(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]), argv[6], argv[7]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: upload_bench serve-ours DIR | serve-raw DIR | drive OURS_PORT OURS_PID RAW_PORT RAW_PID "
               "OURS_DIR RAW_DIR | write-tree DIR | drive-upload PORT\n");
  return 2;
}
