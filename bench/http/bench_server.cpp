// The browsing service alone, for load tests: makes a home with a SQLite catalogue,
// files COUNT random pictures of each SIZE into the archive, catalogues them, writes
// the request paths for both servers under the work directory, and serves until
// SIGINT or SIGTERM.
//
//   http_bench_server WORKDIR RESOURCES PORT COUNT SIZE...
//
// WORKDIR/paths-SIZE.hash  one "/GetImage/hash/{digest}" per line
// WORKDIR/paths-SIZE.file  the same pictures as paths under the archive (for nginx)
// WORKDIR/ready            written once the server listens
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include "browse/ops_routes.h"
#include "browse/http_server.h"
#include "catalogue/catalogue.h"
#include "catalogue/db_pool.h"
#include "common/ini_file.h"
#include "common/ole_date.h"
#include "common/paths.h"
#include "common/storage_dir.h"
#include "common/text.h"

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

void MakePictures(const fs::path& work, int count, std::size_t size, TPictureDataSet& set) {
  std::mt19937_64 engine(size);
  std::ofstream hashes(work / ("paths-" + std::to_string(size) + ".hash"));
  std::ofstream files(work / ("paths-" + std::to_string(size) + ".file"));
  for (int i = 0; i < count; ++i) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(engine());
    PictureRecord row;
    std::string key = "K" + std::to_string(size) + "-" + std::to_string(i / 10);
    row.F_FullName = "20240102" + std::to_string(100000 + i) + ".jpg";
    row.F_Hash = Sha1Upper(bytes);
    row.F_AUTOID = "{" + row.F_Hash.substr(0, 36) + "}";
    row.F_Size = static_cast<std::int32_t>(size);
    row.F_Name = row.F_FullName;
    row.F_Action = "A";
    row.F_Datetime = NowOleDate();
    row.F_BaseDir = "S01-U01\\A-" + key + "\\";
    row.F_KeyID = key;
    row.F_UserID = "U01";
    row.F_ShopID = "S01";
    fs::path dir = work / "storage" / "uploaded" / "S01-U01" / ("A-" + key);
    fs::create_directories(dir);
    std::ofstream(dir / row.F_FullName, std::ios::binary) << bytes;
    hashes << "/GetImage/hash/" << row.F_Hash << "\n";
    files << "/S01-U01/A-" << key << "/" << row.F_FullName << "\n";
    set.Append(std::move(row));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: http_bench_server WORKDIR RESOURCES PORT COUNT SIZE...\n";
    return 2;
  }
  const fs::path work = argv[1], resources = argv[2];
  const int port = std::stoi(argv[3]), count = std::stoi(argv[4]);
  try {
    fs::path home = work / "home";
    fs::create_directories(home);
    for (const auto& entry : fs::directory_iterator(resources))
      if (entry.is_regular_file() && entry.path().filename().string().rfind("picsql", 0) == 0)
        fs::copy_file(entry.path(), home / entry.path().filename(), fs::copy_options::overwrite_existing);
    fs::copy_file(resources / "unDataBase.Connection", home / "unDataBase.Connection", fs::copy_options::overwrite_existing);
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
    for (int i = 5; i < argc; ++i) MakePictures(work, count, std::stoul(argv[i]), set);
    int errors = 0;
    std::string message;
    TQueryHelp::Save(set.Delta(), errors, message);
    if (errors != 0) throw std::runtime_error("cannot catalogue the pictures: " + message);

    THttpServerOptions options;
    if (const char* value = std::getenv("HTTP_BENCH_IO_THREADS")) options.IoThreads = std::stoi(value);
    if (const char* value = std::getenv("HTTP_BENCH_WORKERS")) options.WorkerThreads = std::stoi(value);
    THttpServer server(options);
    server.Start(static_cast<std::uint16_t>(port));
    // The same service with /metrics and its request counts, for the cost of counting.
    std::optional<THttpServer> counted;
    if (const char* value = std::getenv("HTTP_BENCH_METRICS_PORT")) {
      options.Ops = std::make_shared<TOpsRoutes>(TOpsRouteOptions{});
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
