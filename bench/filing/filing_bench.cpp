// Filing throughput: the scanner records and files 10,000 pictures of 200 KB in 500
// bills on a fresh SQLite catalogue, against a reference that computes the OpenSSL
// SHA-1 of the same files and renames the same bill directories. Both run on a warm
// page cache, in this one process, twice: with Sync off (figure "filing"), and with
// Sync on (figure "filing-sync"), where the reference flushes the archive directory
// after each rename as the scanner does.
//
//   filing_bench WORKDIR RESOURCES

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/db_pool.h"
#include "common/ini_file.h"
#include "common/paths.h"
#include "maintenance/maintenance.h"
#include "platform/file_sync.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kShopUsers = 25;
constexpr int kBillsPerShopUser = 20;
constexpr int kPicturesPerBill = 20;
constexpr int kPictures = kShopUsers * kBillsPerShopUser * kPicturesPerBill;
constexpr std::size_t kPictureSize = 200 * 1024;
constexpr std::size_t kPiece = 64 * 1024;

struct TBill {
  fs::path ShopUser;  // relative
  fs::path Bill;      // relative, below ShopUser
};

std::vector<TBill> MakePictures(const fs::path& storage) {
  std::mt19937_64 random(20190101);
  std::vector<TBill> bills;
  std::vector<std::uint64_t> bytes(kPictureSize / sizeof(std::uint64_t));
  char name[64];
  for (int s = 0; s < kShopUsers; ++s) {
    std::snprintf(name, sizeof name, "S%02d-U01", s);
    const fs::path shopUser = name;
    for (int b = 0; b < kBillsPerShopUser; ++b) {
      std::snprintf(name, sizeof name, "A-K%04d", s * kBillsPerShopUser + b);
      const fs::path bill = name;
      fs::create_directories(storage / shopUser / bill);
      for (int p = 0; p < kPicturesPerBill; ++p) {
        for (auto& word : bytes) word = random();
        std::snprintf(name, sizeof name, "43466.%05d.jpg", p);
        std::ofstream(storage / shopUser / bill / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(kPictureSize));
      }
      bills.push_back({shopUser, bill});
    }
  }
  return bills;
}

// Reads every file once, so that both sides start from a warm page cache.
std::size_t ReadAll(const fs::path& root) {
  std::size_t total = 0;
  std::vector<char> buffer(kPiece);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::FILE* f = std::fopen(entry.path().c_str(), "rb");
    if (!f) continue;
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) total += got;
    std::fclose(f);
  }
  return total;
}

std::string Sha1(const fs::path& file, EVP_MD_CTX* context, unsigned char* buffer) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + file.string());
  std::setvbuf(f, nullptr, _IONBF, 0);
  EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, kPiece, f)) > 0) EVP_DigestUpdate(context, buffer, got);
  std::fclose(f);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// The reference: the digest of every picture and one rename per bill, nothing else.
double RunReference(const fs::path& storage, const fs::path& archive, const std::vector<TBill>& bills, bool sync) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  auto buffer = std::make_unique<unsigned char[]>(kPiece);
  std::size_t hashed = 0;
  unsigned char mix = 0;
  const auto start = Clock::now();
  for (const auto& shopUser : fs::directory_iterator(storage)) {
    for (const auto& bill : fs::directory_iterator(shopUser.path())) {
      for (const auto& picture : fs::directory_iterator(bill.path())) {
        mix ^= static_cast<unsigned char>(Sha1(picture.path(), context.get(), buffer.get())[0]);
        ++hashed;
      }
      const fs::path target = archive / shopUser.path().filename();
      const bool made = fs::create_directories(target);
      fs::rename(bill.path(), target / bill.path().filename());
      if (sync && (picserver::FlushDirectory(target) || (made && picserver::FlushDirectory(archive)))) {
        throw std::runtime_error("cannot flush " + target.string());
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (hashed != static_cast<std::size_t>(kPictures)) throw std::runtime_error("reference saw a wrong picture count");
  std::printf("reference: %zu pictures hashed and %zu bills renamed in %.3f s (digest mix %u)\n", hashed, bills.size(),
              seconds, mix);
  return seconds;
}

void MoveBillsBack(const fs::path& from, const fs::path& to, const std::vector<TBill>& bills) {
  for (const auto& bill : bills) fs::rename(from / bill.ShopUser / bill.Bill, to / bill.ShopUser / bill.Bill);
}

std::shared_ptr<picserver::TDBPool> OpenCatalogue(const fs::path& home, const fs::path& resources) {
  fs::remove_all(home);
  fs::create_directories(home);
  for (const char* name : {"unDataBase.Connection", "picsql.sqlite.txt", "picsql.txt", "System.ini"}) {
    if (fs::exists(resources / name))
      fs::copy_file(resources / name, home / name, fs::copy_options::overwrite_existing);
  }
  picserver::TIniFile ini(home / "System.ini");
  ini.WriteString("DataBase", "Driver", "sqlite");
  ini.WriteString("DataBase", "File", "127.0.0.1:filing");
  if (!ini.Save()) throw std::runtime_error("cannot write System.ini");
  auto pool = std::make_shared<picserver::TDBPool>(home, picserver::TDBPoolConfig{5, 0, 30});
  pool->Init();
  picserver::InstallDBPool(pool);
  return pool;
}

// One round of both sides on the same pictures, which are back in place afterwards.
// False when the scanner did not file every picture.
bool RunRound(const fs::path& work, const fs::path& resources, const std::vector<TBill>& bills, bool sync) {
  const fs::path storage = work / "storage";
  const fs::path referenceArchive = work / "reference-archive";
  const char* figure = sync ? "filing-sync" : "filing";
  std::printf("== %s (Sync %s)\n", figure, sync ? "on" : "off");

  const double referenceSeconds = RunReference(storage, referenceArchive, bills, sync);
  MoveBillsBack(referenceArchive, storage, bills);
  ::sync();
  ReadAll(storage);

  auto pool = OpenCatalogue(work / "home", resources);
  picserver::TScanFile scanner(picserver::Utf8FromPath(storage), picserver::kDefaultScanInterval,
                               picserver::TMaintenanceOptions{.Sync = sync});
  const auto start = Clock::now();
  scanner.ScanPass();
  const double oursSeconds = std::chrono::duration<double>(Clock::now() - start).count();

  int filed = 0;
  for (const auto& bill : bills) {
    filed += !fs::exists(storage / bill.ShopUser / bill.Bill) &&
             fs::exists(storage / "uploaded" / bill.ShopUser / bill.Bill);
  }
  std::optional<picserver::TDataPacket> sample = picserver::TQueryHelp::GetByHash("");
  const int rowsForLastPicture = [&] {
    // Every picture has a row: count by the digest of one picture of the last bill.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    auto buffer = std::make_unique<unsigned char[]>(kPiece);
    const fs::path any = storage / "uploaded" / bills.back().ShopUser / bills.back().Bill / "43466.00000.jpg";
    std::string digest = Sha1(any, context.get(), buffer.get());
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : digest) {
      text += hex[c >> 4];
      text += hex[c & 15];
    }
    return picserver::TQueryHelp::GetCountByHash(text);
  }();
  std::printf("ours: %d of %zu bills filed in one pass of %.3f s (a sample picture has %d row)\n", filed, bills.size(),
              oursSeconds, rowsForLastPicture);
  picserver::InstallDBPool(nullptr);
  pool.reset();
  if (filed != static_cast<int>(bills.size()) || rowsForLastPicture != 1 || !sample) {
    std::fprintf(stderr, "the scanner did not file every bill\n");
    return false;
  }
  MoveBillsBack(storage / "uploaded", storage, bills);
  fs::remove_all(storage / "uploaded");
  ::sync();
  ReadAll(storage);

  const double ours = kPictures / oursSeconds;
  const double reference = kPictures / referenceSeconds;
  std::printf("%s: ours %.0f pictures/s, reference %.0f pictures/s, ratio %.2f\n", figure, ours, reference,
              ours / reference);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: filing_bench WORKDIR RESOURCES\n");
    return 2;
  }
  try {
    const fs::path work = argv[1];
    std::printf("making %d pictures of %zu bytes in %d bills...\n", kPictures, kPictureSize,
                kShopUsers * kBillsPerShopUser);
    const auto bills = MakePictures(work / "storage");
    // The 2 GB just written would otherwise still be going to disk while the catalogue
    // waits for its commits to reach it.
    ::sync();
    ReadAll(work / "storage");
    for (const bool sync : {false, true}) {
      if (!RunRound(work, argv[2], bills, sync)) return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "filing_bench: %s\n", e.what());
    return 1;
  }
}
