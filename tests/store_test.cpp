// The store's integrity with the real picserverd: uploads that straddle scanner passes,
// and a server killed with SIGKILL again and again under a steady upload load.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "daemon_process.h"

namespace picserver::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> Args(const fs::path& home, const fs::path& storage, const std::string& scanIntervalMs) {
  return {"-d", "--home",        home.string(), "--storage",          storage.string(), "--upload-port",
          "0",  "--browse-port", "0",           "--scan-interval-ms", scanIntervalMs};
}

fs::path Native(const std::string& wireDir) {
  fs::path out;
  std::string part;
  for (char c : wireDir) {
    if (c == '\\') {
      if (!part.empty()) out /= part;
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) out /= part;
  return out;
}

struct TRow {
  std::string Hash;
  fs::path File;  // below the archive
};

// Every catalogue row, through the browsing service's "all" route.
std::vector<TRow> AllRows(std::uint16_t browsePort) {
  const THttpReply reply = HttpGet(browsePort, "/GetImage/all");
  if (reply.Status != 200) throw std::runtime_error("GET /GetImage/all: " + std::to_string(reply.Status));
  std::vector<TRow> rows;
  const nlohmann::json document = nlohmann::json::parse(reply.Body);
  for (const auto& row : document.at("result").at(0).at("all")) {
    rows.push_back({row.at("F_Hash").get<std::string>(),
                    Native(row.at("F_BaseDir").get<std::string>()) / row.at("F_FullName").get<std::string>()});
  }
  return rows;
}

// The race of an upload with the scanner: blocks of one picture sent across several
// passes while the bill's finished picture is filed.
TEST(Store, UploadStraddlingScannerPassesIsFiledWhole) {
  TTempDir dir("straddle");
  const fs::path storage = dir / "storage";
  TDaemon daemon(DaemonPath(), Args(dir / "home", storage, "50"), dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();

  const std::string finished = PictureBytes(1, 30000);
  ASSERT_TRUE(UploadFile(daemon.UploadPort(), "S01-U07\\A-K1", "43466.1.jpg", finished).Result);
  ASSERT_TRUE(daemon.WaitForLine("处理单子成功:S01-U07\\A-K1", 30s)) << daemon.Output();

  const std::string picture = PictureBytes(2, 5 * 40000);
  TBlockConnection connection(daemon.UploadPort());
  for (std::size_t start = 0; start < picture.size(); start += 40000) {
    const bool eof = start + 40000 == picture.size();
    const TUploadReply reply = connection.Block("S01-U07\\A-K1", "43466.2.jpg", static_cast<std::int64_t>(start),
                                                std::string_view(picture).substr(start, 40000), eof);
    ASSERT_TRUE(reply.Result) << reply.Message;
    // Several passes between two blocks.
    if (!eof) std::this_thread::sleep_for(200ms);
  }

  const fs::path archived = storage / "uploaded" / "S01-U07" / "A-K1" / "43466.2.jpg";
  THttpReply byHash;
  for (int wait = 0; wait < 300; ++wait) {
    byHash = HttpGet(daemon.BrowsePort(), "/GetImage/hash/" + Sha1Upper(picture));
    if (byHash.Status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(byHash.Status, 200) << daemon.Output();
  EXPECT_TRUE(byHash.Body == picture);
  EXPECT_TRUE(ReadFile(archived) == picture);
  EXPECT_TRUE(ReadFile(storage / "uploaded" / "S01-U07" / "A-K1" / "43466.1.jpg") == finished);
  for (const auto& entry : fs::recursive_directory_iterator(storage / "uploaded")) {
    EXPECT_NE(entry.path().extension(), ".temp") << entry.path();
  }
  EXPECT_FALSE(fs::exists(storage / "S01-U07" / "A-K1"));
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
}

// The thumbnail files that the server keeps for a digest (HOME/thumbnails/WIDTH/XX/DIGEST).
std::vector<fs::path> ThumbnailFiles(const fs::path& home, const std::string& digest) {
  std::vector<fs::path> files;
  for (const char* width : {"160", "320", "640"})
    files.push_back(home / "thumbnails" / width / digest.substr(0, 2) / digest);
  return files;
}

void PlantThumbnails(const fs::path& home, const std::string& digest) {
  for (const fs::path& file : ThumbnailFiles(home, digest)) {
    fs::create_directories(file.parent_path());
    WriteFile(file, "thumbnail of " + digest);
  }
}

std::string DeleteDocument(const std::string& catalog, const std::string& fileName, const std::string& digest) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> pk(buffer);
  pk.pack_map(4);
  pk.pack(std::string("cmd"));
  pk.pack_map(1);
  pk.pack(std::string("index"));
  pk.pack(4);
  pk.pack(std::string("catalog"));
  pk.pack(catalog);
  pk.pack(std::string("fileName"));
  pk.pack(fileName);
  pk.pack(std::string("filehash"));
  pk.pack(digest);
  return std::string(buffer.data(), buffer.size());
}

// Picture A filed as S01-U01\A-K1\46011.5.jpg, then B uploaded under the same name and
// filed over it: A's digest no longer leads anywhere (never to B's bytes), its row and
// thumbnails are gone, B is served by its own. Deleted, B takes its thumbnails along.
TEST(Store, PictureFiledOverAnotherTakesTheReplacedDigestAlong) {
  TTempDir dir("replace");
  const fs::path home = dir / "home", storage = dir / "storage";
  TDaemon daemon(DaemonPath(), Args(home, storage, "50"), dir / "out.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  const std::string a = PictureBytes(31, 20000), b = PictureBytes(32, 30000);
  const std::string digestA = Sha1Upper(a), digestB = Sha1Upper(b), other = Sha1Upper("other");

  // A pass may meet the bill before the upload's part is made and file it empty first:
  // the picture is filed once its digest answers.
  const auto served = [&](const std::string& digest) {
    THttpReply reply;
    for (int wait = 0; wait < 300 && reply.Status != 200; ++wait) {
      if (wait > 0) std::this_thread::sleep_for(100ms);
      reply = HttpGet(daemon.BrowsePort(), "/GetImage/hash/" + digest);
    }
    return reply;
  };
  ASSERT_TRUE(UploadFile(daemon.UploadPort(), "S01-U01\\A-K1", "46011.5.jpg", a).Result);
  THttpReply byA = served(digestA);
  ASSERT_EQ(byA.Status, 200) << daemon.Output();
  EXPECT_TRUE(byA.Body == a);
  PlantThumbnails(home, digestA);
  PlantThumbnails(home, other);

  ASSERT_TRUE(UploadFile(daemon.UploadPort(), "S01-U01\\A-K1", "46011.5.jpg", b).Result);
  const THttpReply byB = served(digestB);
  EXPECT_EQ(byB.Status, 200) << daemon.Output();
  EXPECT_TRUE(byB.Body == b);
  // The line comes once the filing's directories are flushed, after B answers: a loaded
  // disk can hold that up for seconds.
  EXPECT_TRUE(daemon.WaitForLine("归档文件被替换,删除原内容的记录:S01-U01\\A-K1\\46011.5.jpg " + digestA, 60s))
      << daemon.Output();

  byA = HttpGet(daemon.BrowsePort(), "/GetImage/hash/" + digestA);
  EXPECT_EQ(byA.Status, 404) << byA.Body.substr(0, 100);
  EXPECT_EQ(byA.Body.find(b.substr(0, 64)), std::string::npos);
  const std::vector<TRow> rows = AllRows(daemon.BrowsePort());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Hash, digestB);
  for (const fs::path& file : ThumbnailFiles(home, digestA)) EXPECT_FALSE(fs::exists(file)) << file;
  for (const fs::path& file : ThumbnailFiles(home, other)) EXPECT_TRUE(fs::exists(file)) << file;

  PlantThumbnails(home, digestB);
  EXPECT_TRUE(
      SendRequest(daemon.UploadPort(), DeleteDocument("uploaded\\S01-U01\\A-K1", "46011.5.jpg", digestB)).Result);
  EXPECT_EQ(HttpGet(daemon.BrowsePort(), "/GetImage/hash/" + digestB).Status, 404);
  for (const fs::path& file : ThumbnailFiles(home, digestB)) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(AllRows(daemon.BrowsePort()).empty());
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
}

struct TAcknowledged {
  fs::path File;  // below the storage directory, as uploaded
  std::string Bytes;
};

// SIGKILL at random moments of a steady multi-block upload load with a fast scanner,
// ten times over one store: nothing acknowledged is lost or damaged, the archive and
// the catalogue agree.
TEST(Store, KillNineUnderUploadLoadLosesNothingAcknowledged) {
  TTempDir dir("kill9");
  const fs::path home = dir / "home";
  const fs::path storage = dir / "storage";
  std::mt19937 random(12);
  std::mutex lock;
  std::vector<TAcknowledged> acknowledged;  // guarded by lock
  int next = 0;

  for (int round = 0; round < 10; ++round) {
    TDaemon daemon(DaemonPath(), Args(home, storage, "20"), dir / ("out" + std::to_string(round) + ".txt"));
    ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      const int first = next;
      next += 1000;
      clients.emplace_back([&, c, first] {
        try {
          TBlockConnection connection(daemon.UploadPort());
          for (int i = first; !stop; ++i) {
            // Bills shared by the clients, pictures of 3 to 8 blocks.
            const std::string catalog = "S0" + std::to_string(c % 2) + "-U1\\A-K" + std::to_string(i % 5);
            const std::string name = "43466." + std::to_string(i) + ".jpg";
            const std::string bytes = PictureBytes(i, 16384 * (3 + i % 6) - 100 * (i % 7));
            bool taken = true;
            for (std::size_t start = 0; taken && start < bytes.size(); start += 16384) {
              const bool eof = start + 16384 >= bytes.size();
              taken = connection
                          .Block(catalog, name, static_cast<std::int64_t>(start),
                                 std::string_view(bytes).substr(start, 16384), eof)
                          .Result;
              std::this_thread::sleep_for(2ms);
            }
            if (!taken) continue;
            std::lock_guard guard(lock);
            acknowledged.push_back(
                {fs::path("S0" + std::to_string(c % 2) + "-U1") / ("A-K" + std::to_string(i % 5)) / name, bytes});
          }
        } catch (const std::exception&) {
          // The server was killed.
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 700));
    ::kill(daemon.Pid(), SIGKILL);
    EXPECT_EQ(daemon.WaitExit(10s), -SIGKILL);
    stop = true;
    for (auto& client : clients) client.join();
  }
  ASSERT_GT(acknowledged.size(), 40u);

  // Every acknowledged upload is where it was put or in the archive, byte for byte.
  const auto check = [&](bool filed) {
    for (const auto& upload : acknowledged) {
      const fs::path incoming = storage / upload.File;
      const fs::path archived = storage / "uploaded" / upload.File;
      const bool there = !filed && fs::exists(incoming);
      EXPECT_TRUE(there || fs::exists(archived)) << upload.File;
      EXPECT_TRUE(ReadFile(there ? incoming : archived) == upload.Bytes) << upload.File;
    }
  };
  check(false);

  // A last start files what is left; then the archive and the catalogue agree.
  TDaemon daemon(DaemonPath(), Args(home, storage, "20"), dir / "last.txt");
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Output();
  const auto incomingPictures = [&] {
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(storage)) {
      const auto relative = entry.path().lexically_relative(storage);
      if (*relative.begin() != "uploaded" && entry.path().extension() == ".jpg") ++count;
    }
    return count;
  };
  for (int wait = 0; wait < 200 && incomingPictures() > 0; ++wait) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(incomingPictures(), 0) << daemon.Output();
  check(true);

  const std::vector<TRow> rows = AllRows(daemon.BrowsePort());
  std::map<fs::path, std::vector<std::string>> hashesByFile;
  for (const auto& row : rows) {
    const fs::path file = storage / "uploaded" / row.File;
    EXPECT_TRUE(fs::exists(file)) << row.File;
    hashesByFile[row.File].push_back(row.Hash);
  }
  int archivedPictures = 0;
  for (const auto& entry : fs::recursive_directory_iterator(storage / "uploaded")) {
    EXPECT_NE(entry.path().extension(), ".temp") << entry.path();
    if (entry.path().extension() != ".jpg") continue;
    ++archivedPictures;
    const fs::path relative = entry.path().lexically_relative(storage / "uploaded");
    const std::string hash = Sha1Upper(ReadFile(entry.path()));
    const auto found = hashesByFile.find(relative);
    ASSERT_NE(found, hashesByFile.end()) << relative << " has no row";
    EXPECT_NE(std::find(found->second.begin(), found->second.end(), hash), found->second.end())
        << relative << " has no row with its digest";
  }
  // Uploads completed but not acknowledged (killed before the reply) are filed too.
  EXPECT_GE(archivedPictures, static_cast<int>(acknowledged.size()));
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
}

}  // namespace
}  // namespace picserver::e2e
