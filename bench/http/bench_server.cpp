// The browsing service alone, for load tests: makes a home with a SQLite catalogue,
// files COUNT random pictures of each SIZE into the archive, catalogues them, writes
// the request paths for both servers under the work directory, and serves until
// SIGINT or SIGTERM.
//
//   http_bench_server WORKDIR RESOURCES PORT COUNT SIZE[:COUNT]... [thumbs:COUNT]
//   http_bench_server --vips-loop THREADS LISTFILE
//
// thumbs:COUNT files COUNT real JPEGs of about 2 MB for the thumbnail figures:
// WORKDIR/paths-thumbs.hash  "/GetImage/hash/{digest}?w=320" per line
// WORKDIR/paths-thumbs.file  "/thumbs/320/XX/{digest}", the cached thumbnail for nginx
// WORKDIR/paths-thumbs.src   the stored pictures' paths, for --vips-loop
// --vips-loop makes a 320-wide thumbnail of every file in LISTFILE with THREADS threads,
// the way the server does, and prints "thumbnails/s".
//
// WORKDIR/paths-SIZE.hash  one "/GetImage/hash/{digest}" per line
// WORKDIR/paths-SIZE.file  the same pictures as paths under the archive (for nginx)
// WORKDIR/ready            written once the server listens
//
// HTTP_BENCH_TLS_PORT, HTTP_BENCH_TLS_CERT, HTTP_BENCH_TLS_KEY: also HTTPS on that port
// with that certificate and key (PEM).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include <vips/vips.h>
#include "browse/ops_routes.h"

#include "browse/http_server.h"
#include "browse/thumbnails.h"
#include "catalogue/catalogue.h"
#include "catalogue/db_pool.h"
#include "common/ini_file.h"
#include "common/ole_date.h"
#include "common/paths.h"
#include "common/storage_dir.h"
#include "common/text.h"
#include "platform/working_set.h"

namespace fs = std::filesystem;
using namespace picserver;

namespace {

std::atomic<bool> gStop{false};

std::string Sha1Upper(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
  return HexUpper(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Files a picture under the archive as bill KEY and gives its row, for the caller to
// catalogue; stored, when given, receives the file's path.
PictureRecord FilePicture(const fs::path& work, const std::string& key, const std::string& name,
                          const std::string& bytes, fs::path* stored = nullptr) {
  PictureRecord row;
  row.F_FullName = name;
  row.F_Hash = Sha1Upper(bytes);
  row.F_AUTOID = "{" + row.F_Hash.substr(0, 36) + "}";
  row.F_Size = static_cast<std::int32_t>(bytes.size());
  row.F_Name = row.F_FullName;
  row.F_Action = "A";
  row.F_Datetime = NowOleDate();
  row.F_BaseDir = "S01-U01\\A-" + key + "\\";
  row.F_KeyID = key;
  row.F_UserID = "U01";
  row.F_ShopID = "S01";
  const fs::path dir = work / "storage" / "uploaded" / "S01-U01" / ("A-" + key);
  fs::create_directories(dir);
  std::ofstream(dir / row.F_FullName, std::ios::binary) << bytes;
  if (stored) *stored = dir / row.F_FullName;
  return row;
}

void MakePictures(const fs::path& work, int count, std::size_t size, TPictureDataSet& set) {
  std::mt19937_64 engine(size);
  std::ofstream hashes(work / ("paths-" + std::to_string(size) + ".hash"));
  std::ofstream files(work / ("paths-" + std::to_string(size) + ".file"));
  for (int i = 0; i < count; ++i) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(engine());
    const std::string key = "K" + std::to_string(size) + "-" + std::to_string(i / 10);
    PictureRecord row = FilePicture(work, key, "20240102" + std::to_string(100000 + i) + ".jpg", bytes);
    hashes << "/GetImage/hash/" << row.F_Hash << "\n";
    files << "/S01-U01/A-" << key << "/" << row.F_FullName << "\n";
    set.Append(std::move(row));
  }
}

// A JPEG of noise (so that it stays large) with some shape, about 2 MB.
std::string NoiseJpeg(unsigned seed) {
  VipsImage* noise = nullptr;
  if (vips_gaussnoise(&noise, 1400, 1000, "mean", 128.0 + seed % 40, "sigma", 60.0, nullptr) != 0)
    throw std::runtime_error("vips_gaussnoise failed");
  VipsImage* in[] = {noise, noise, noise};
  VipsImage* bands = nullptr;
  vips_bandjoin(in, &bands, 3, nullptr);
  VipsImage* pixels = nullptr;
  vips_cast_uchar(bands, &pixels, nullptr);
  void* buffer = nullptr;
  std::size_t length = 0;
  vips_jpegsave_buffer(pixels, &buffer, &length, "Q", 92, nullptr);
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  g_object_unref(pixels);
  g_object_unref(bands);
  g_object_unref(noise);
  return bytes;
}

void MakeThumbnailSources(const fs::path& work, int count, TPictureDataSet& set) {
  std::ofstream hashes(work / "paths-thumbs.hash"), files(work / "paths-thumbs.file"),
      sources(work / "paths-thumbs.src");
  for (int i = 0; i < count; ++i) {
    std::string bytes = NoiseJpeg(static_cast<unsigned>(i));
    const std::string key = "T" + std::to_string(i / 10);
    fs::path stored;
    PictureRecord row = FilePicture(work, key, "20240103" + std::to_string(100000 + i) + ".jpg", bytes, &stored);
    hashes << "/GetImage/hash/" << row.F_Hash << "?w=320\n";
    files << "/thumbs/320/" << row.F_Hash.substr(0, 2) << "/" << row.F_Hash << "\n";
    sources << stored.string() << "\n";
    set.Append(std::move(row));
  }
}

// The reference for first thumbnails: libvips alone, as the server calls it, on THREADS
// threads taking files from one list.
int VipsLoop(int threads, const fs::path& list) {
  std::vector<std::string> files;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) files.push_back(line);
  InitThumbnailer();
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) {
        TReadOnlyFile file;
        std::error_code error;
        try {
          if (!file.Open(files[i], error)) throw std::runtime_error(error.message());
          MakeThumbnail(file, 320);
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  for (auto& worker : workers) worker.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (failed) std::cerr << failed << " thumbnails failed\n";
  std::cout << static_cast<double>(files.size()) / seconds << "\n";
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--vips-loop") return VipsLoop(std::stoi(argv[2]), argv[3]);
  if (argc < 6) {
    std::cerr << "usage: http_bench_server WORKDIR RESOURCES PORT COUNT SIZE...\n";
    return 2;
  }
  // The allocator and libvips as the server sets them up (libvips without its operation
  // cache, also for the pictures made here).
  LimitRetainedMemory();
  InitThumbnailer();
  const fs::path work = argv[1], resources = argv[2];
  const int port = std::stoi(argv[3]), count = std::stoi(argv[4]);
  try {
    fs::path home = work / "home";
    fs::create_directories(home);
    for (const auto& entry : fs::directory_iterator(resources))
      if (entry.is_regular_file() && entry.path().filename().string().rfind("picsql", 0) == 0)
        fs::copy_file(entry.path(), home / entry.path().filename(), fs::copy_options::overwrite_existing);
    fs::copy_file(resources / "unDataBase.Connection", home / "unDataBase.Connection",
                  fs::copy_options::overwrite_existing);
    TIniFile ini(home / "System.ini");
    ini.WriteString("DataBase", "Driver", "sqlite");
    ini.WriteString("DataBase", "File", "127.0.0.1:bench");
    if (!ini.Save()) throw std::runtime_error("cannot write System.ini");

    // The pool as the host configures it: 5 ready connections, no upper bound.
    auto pool = std::make_shared<TDBPool>(home, TDBPoolConfig{5, 0, 30});
    pool->Init();
    InstallDBPool(pool);
    PublishStorageDir(WithTrailingSeparator(Utf8FromPath(work / "storage")));

    TPictureDataSet set;
    for (int i = 5; i < argc; ++i) {
      std::string arg = argv[i];
      auto colon = arg.find(':');
      int n = colon == std::string::npos ? count : std::stoi(arg.substr(colon + 1));
      if (arg.rfind("thumbs:", 0) == 0)
        MakeThumbnailSources(work, n, set);
      else
        MakePictures(work, n, std::stoul(arg.substr(0, colon)), set);
    }
    int errors = 0;
    std::string message;
    TQueryHelp::Save(set.Delta(), errors, message);
    if (errors != 0) throw std::runtime_error("cannot catalogue the pictures: " + message);

    // Making the pictures is no part of the service: what it left free goes back before
    // the memory is measured.
    set = TPictureDataSet();
    ReleaseFreeMemory();

    THttpServerOptions options;
    options.ThumbnailDir = home / "thumbnails";
    if (const char* value = std::getenv("HTTP_BENCH_IO_THREADS")) options.IoThreads = std::stoi(value);
    // 0 for dealing connections to the I/O threads in turn, to measure against filling them.
    if (const char* value = std::getenv("HTTP_BENCH_CONNECTIONS_PER_THREAD"))
      options.ConnectionsPerThread = std::stoi(value);
    if (const char* value = std::getenv("HTTP_BENCH_WORKERS")) options.WorkerThreads = std::stoi(value);
    // For measuring the crossover from reading small pictures to sending them from the file.
    if (const char* value = std::getenv("HTTP_BENCH_SENDFILE_FROM")) options.SendFileFrom = std::stoull(value);
    if (const char* value = std::getenv("HTTP_BENCH_TLS_PORT")) {
      options.TlsPort = static_cast<std::uint16_t>(std::stoi(value));
      options.TlsFiles.Certificate = std::getenv("HTTP_BENCH_TLS_CERT");
      options.TlsFiles.PrivateKey = std::getenv("HTTP_BENCH_TLS_KEY");
    }
    THttpServer server(options);
    server.Start(static_cast<std::uint16_t>(port));
    // The same service with /metrics and its request counts, for the cost of counting.
    std::optional<THttpServer> counted;
    if (const char* value = std::getenv("HTTP_BENCH_METRICS_PORT")) {
      options.Ops = std::make_shared<TOpsRoutes>(TOpsRouteOptions{});
      options.TlsPort.reset();
      counted.emplace(options);
      counted->Start(static_cast<std::uint16_t>(std::stoi(value)));
    }
    std::signal(SIGINT, [](int) { gStop = true; });
    std::signal(SIGTERM, [](int) { gStop = true; });
    std::ofstream(work / "ready") << server.Port() << "\n";
    while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.Stop();
    if (counted) counted->Stop();
    InstallDBPool(nullptr);
  } catch (const std::exception& error) {
    std::cerr << "http_bench_server: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
