// The upload service over real sockets on 127.0.0.1, with real files in temp
// directories. The client side is msgpack-cxx and hand-made frames (test_client.h).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#ifndef _WIN32
// Another process holding a part's lock, pipes at a name, descriptor limits: Linux's own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "catalogue/catalogue.h"
#include "catalogue/db_pool.h"
#include "common/address_list.h"
#include "common/ini_file.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_dir.h"
#include "common/testing/test_audit.h"
#include "common/text.h"
#include "platform/file_sync.h"
#include "platform/part_file.h"
#include "upload/connection_pools.h"
#include "upload/testing/test_client.h"
#ifndef _WIN32
#include "upload/testing/test_idle_connections.h"
#endif
#include "upload/upload_server.h"

namespace picserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wire::Bytes;
using wire::Map;

std::string RandomName() {
  std::random_device device;
  return std::to_string(device()) + std::to_string(device());
}

Bytes Pattern(std::size_t size, unsigned seed) {
  Bytes out(size);
  std::mt19937 generator(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(generator());
  return out;
}

void WriteBytes(const fs::path& file, const Bytes& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every path under root, for "nothing was created" checks.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.insert(entry.path().string());
  return out;
}

Map UploadBlock(const std::string& catalog, const std::string& name, std::int64_t start, Bytes data, bool eof) {
  return wire::Request(
      2, {{"catalog", catalog}, {"fileName", name}, {"start", start}, {"data", std::move(data)}, {"eof", eof}});
}

Map TrashList() { return Map{{"cmd", Map{{"index", std::int64_t{0}}, {"trash", std::string("list")}}}}; }

Map TrashRestore(const std::string& id) {
  return Map{{"cmd", Map{{"index", std::int64_t{0}}, {"trash", std::string("restore")}}}, {"trashId", id}};
}

Map DownloadBlock(const std::string& catalog, const std::string& name, std::int64_t start) {
  return wire::Request(1, {{"catalog", catalog}, {"fileName", name}, {"start", start}});
}

// Uploads the whole content in blocks of blockSize; true when every reply succeeded.
bool Upload(wire::Client& client, const std::string& catalog, const std::string& name, const Bytes& content,
            std::size_t blockSize) {
  std::size_t start = 0;
  do {
    const std::size_t n = std::min(blockSize, content.size() - start);
    Bytes block(content.begin() + static_cast<std::ptrdiff_t>(start),
                content.begin() + static_cast<std::ptrdiff_t>(start + n));
    auto reply = client.Call(
        UploadBlock(catalog, name, static_cast<std::int64_t>(start), std::move(block), start + n == content.size()));
    if (!wire::Ok(reply.get())) return false;
    start += n;
  } while (start < content.size());
  return true;
}

// The whole-file lock of a part as another node over the shared tree takes it: from
// another process on Linux; on Windows, where a test cannot fork, through an open of the
// test's own, which LockFileEx keeps apart from the server's open all the same (the lock
// belongs to the handle).
class TOtherPartLock {
 public:
  TOtherPartLock() = default;
  ~TOtherPartLock() { Release(); }
  TOtherPartLock(const TOtherPartLock&) = delete;
  TOtherPartLock& operator=(const TOtherPartLock&) = delete;

  // Tries to take the lock of the part without waiting: Locked (held until Release),
  // Busy (another open holds it) or Failed.
  TPartFile::TOpen Take(const fs::path& part) {
#ifdef _WIN32
    std::error_code error;
    return FPart.OpenLocked(part, false, error);
#else
    if (::pipe(FReady) != 0 || ::pipe(FRelease) != 0) return TPartFile::TOpen::Failed;
    FHolder = ::fork();
    if (FHolder < 0) return TPartFile::TOpen::Failed;
    if (FHolder == 0) {
      const int fd = ::open(part.c_str(), O_RDWR | O_CLOEXEC);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      const int locked = fd >= 0 ? ::fcntl(fd, F_OFD_SETLK, &lock) : -1;
      const char byte = locked == 0 ? 'y' : fd >= 0 && errno == EAGAIN ? 'b' : 'n';
      (void)!::write(FReady[1], &byte, 1);
      char done = 0;
      (void)!::read(FRelease[0], &done, 1);
      ::_exit(0);
    }
    char byte = 0;
    if (::read(FReady[0], &byte, 1) != 1) return TPartFile::TOpen::Failed;
    return byte == 'y' ? TPartFile::TOpen::Locked : byte == 'b' ? TPartFile::TOpen::Busy : TPartFile::TOpen::Failed;
#endif
  }
  void Release() {
#ifdef _WIN32
    FPart.Close();
#else
    if (FHolder <= 0) return;
    (void)!::write(FRelease[1], "x", 1);
    ::waitpid(FHolder, nullptr, 0);
    FHolder = -1;
    for (int fd : {FReady[0], FReady[1], FRelease[0], FRelease[1]}) ::close(fd);
#endif
  }

 private:
#ifdef _WIN32
  TPartFile FPart;
#else
  pid_t FHolder = -1;
  int FReady[2] = {-1, -1};
  int FRelease[2] = {-1, -1};
#endif
};

class UploadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FRoot = fs::temp_directory_path() / ("picserver_upload_" + RandomName());
    FStore = FRoot / "outer" / "store";
    fs::create_directories(FStore);
    PublishStorageDir(Utf8FromPath(FStore) + "/");
    Restart();
  }
  void TearDown() override {
    FServer.reset();
    std::error_code ignored;
    fs::remove_all(FRoot, ignored);
  }
  // A server made anew with aConfig (logging to the test's directory unless it names
  // one), started at a free port.
  void Restart(TUploadServerConfig aConfig = {}) {
    FServer.reset();
    if (aConfig.InternalLogDirectory.empty()) aConfig.InternalLogDirectory = FRoot / "log";
    FServer.emplace(std::move(aConfig));
    FServer->Start(0);
  }
  wire::Client Connect() { return wire::Client(FServer->Port()); }
  std::string InternalLog() {
    std::string out;
    if (!fs::exists(FRoot / "log")) return out;
    for (const auto& entry : fs::directory_iterator(FRoot / "log")) {
      std::ifstream in(entry.path(), std::ios::binary);
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  fs::path FRoot;
  fs::path FStore;
  std::optional<TCoderTcpServer> FServer;
};

// --- request cycle and envelope ---------------------------------------------------

TEST_F(UploadServerTest, EnvelopeOfSuccessNothingAndFailure) {
  auto client = Connect();

  // No "cmd.index": the created path comes back with no value.
  auto reply = client.Call(Map{{"fileName", std::string("x.jpg")}});
  EXPECT_TRUE(wire::Ok(reply.get()));
  const auto* index = wire::Find(reply.get(), "cmd.index");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->type, msgpack::type::NIL);
  EXPECT_EQ(wire::Str(reply.get(), "fileName"), "x.jpg");
  EXPECT_EQ(wire::Find(reply.get(), "__result.msg"), nullptr);

  // An unknown command is echoed unchanged.
  reply = client.Call(wire::Request(6, {{"a", std::int64_t{42}}, {"b", Bytes{1, 2, 3}}, {"t", true}}));
  EXPECT_TRUE(wire::Ok(reply.get()));
  EXPECT_EQ(wire::Int(reply.get(), "cmd.index"), 6);
  EXPECT_EQ(wire::Int(reply.get(), "a"), 42);
  EXPECT_EQ(wire::Bin(reply.get(), "b"), (Bytes{1, 2, 3}));
  EXPECT_EQ(wire::Keys(reply.get()), (std::vector<std::string>{"cmd", "a", "b", "t", "__result"}));

  // A failure holds only "__result", whatever the request carried.
  reply = client.Call(DownloadBlock("S01-U07\\A-K1", "nope.jpg", 0));
  EXPECT_FALSE(wire::Ok(reply.get()));
  EXPECT_EQ(wire::Message(reply.get()), "(nope.jpg)文件不存在!");
  EXPECT_EQ(wire::Keys(reply.get()), (std::vector<std::string>{"__result"}));
  EXPECT_EQ(wire::Keys(*wire::Find(reply.get(), "__result")), (std::vector<std::string>{"result", "msg"}));

  // A payload that is not a document is an error reply; the connection serves on.
  client.SendRaw(wire::Frame(Bytes{0x82, 0xA1, 'a'}));
  reply = client.Receive();
  EXPECT_FALSE(wire::Ok(reply.get()));
  EXPECT_FALSE(wire::Message(reply.get()).empty());
  EXPECT_TRUE(wire::Ok(client.Call(wire::Request(6)).get()));
}

TEST_F(UploadServerTest, CatalogWithTrailingSeparatorsResolvesTheSame) {
  WriteBytes(FStore / "S01-U07" / "A-K1" / "p.jpg", Bytes{7, 8, 9});
  auto client = Connect();
  for (const std::string catalog : {"S01-U07\\A-K1", "S01-U07\\A-K1\\\\", "S01-U07/A-K1//", "S01-U07\\A-K1/"}) {
    auto reply = client.Call(wire::Request(3, {{"catalog", catalog}, {"fileName", std::string("p.jpg")}}));
    EXPECT_EQ(wire::Int(reply.get(), "info.size"), 3) << catalog;
  }
}

TEST_F(UploadServerTest, RefusedPathsTouchNothing) {
  WriteBytes(FRoot / "outer" / "victim.jpg", Bytes{1, 2, 3});
  WriteBytes(FStore / "ok" / "src.jpg", Bytes{4, 5, 6});
  const auto before = Tree(FRoot);
  struct Case {
    std::string Catalog, FileName, NewFile, Refused;
  };
  const std::vector<Case> cases = {
      {"", "../victim.jpg", "", "../victim.jpg"},
      {"", "..\\victim.jpg", "", "..\\victim.jpg"},
      {"ok", "..\\..\\victim.jpg", "", "..\\..\\victim.jpg"},
      {"", "ok/../../victim.jpg", "", "ok/../../victim.jpg"},
      {"", "/etc/passwd", "", "/etc/passwd"},
      {"", "\\victim.jpg", "", "\\victim.jpg"},
      {"", "C:\\victim.jpg", "", "C:\\victim.jpg"},
      {"", "c:victim.jpg", "", "c:victim.jpg"},
      {"", "\\\\server\\share\\victim.jpg", "", "\\\\server\\share\\victim.jpg"},
      {"", "//server/share/victim.jpg", "", "//server/share/victim.jpg"},
      {"", "", "", ""},
      {"", "\\", "", "\\"},
      {"..", "victim.jpg", "", ".."},
      {"ok\\..\\..", "victim.jpg", "", "ok\\..\\.."},
      {"/tmp", "victim.jpg", "", "/tmp"},
      {"D:\\Pics", "victim.jpg", "", "D:\\Pics"},
      {"\\\\host\\share", "victim.jpg", "", "\\\\host\\share"},
      // The trash is the server's own, however a name reaches it.
      {"trash", "x.jpg", "", "x.jpg"},
      {"trash\\", "x.jpg", "", "x.jpg"},
      {"./trash", "x.jpg", "", "x.jpg"},
      {"trash\\uploaded", "x.jpg", "", "x.jpg"},
      {"", "trash\\x.jpg", "", "trash\\x.jpg"},
      {"", ".\\trash/x.jpg", "", ".\\trash/x.jpg"},
      {"", "trash", "", "trash"},
      {".", "trash/x.jpg", "", "trash/x.jpg"},
  };
  auto client = Connect();
  for (const auto& c : cases) {
    for (int command : {1, 2, 3, 4, 5}) {
      Map fields{{"catalog", c.Catalog},
                 {"fileName", c.FileName},
                 {"newFile", std::string("copy.jpg")},
                 {"start", std::int64_t{0}},
                 {"data", Bytes{9, 9}},
                 {"eof", true},
                 {"filehash", std::string("X")},
                 {"cmd", Map{{"index", std::int64_t{command}}, {"checksum", true}}}};
      auto reply = client.Call(fields);
      EXPECT_FALSE(wire::Ok(reply.get())) << command << " " << c.Catalog << " | " << c.FileName;
      EXPECT_EQ(wire::Message(reply.get()), "(" + c.Refused + ")文件路径不合法!") << command << " " << c.FileName;
    }
  }
  // The copy target is checked the same way.
  for (const std::string target : {"../victim.jpg", "/tmp/x.jpg", "C:\\x.jpg", "\\\\s\\x.jpg"}) {
    auto reply = client.Call(
        wire::Request(5, {{"catalog", std::string("ok")}, {"fileName", std::string("src.jpg")}, {"newFile", target}}));
    EXPECT_EQ(wire::Message(reply.get()), "(" + target + ")文件路径不合法!");
  }
  EXPECT_EQ(Tree(FRoot), before);
  EXPECT_EQ(ReadBytes(FRoot / "outer" / "victim.jpg"), (Bytes{1, 2, 3}));
}

// --- framing through the server ---------------------------------------------------

TEST_F(UploadServerTest, BadFlagAndOversizedLengthClose) {
  {
    auto client = Connect();
    client.SendRaw(wire::Header(0, 1, 0x10, 0x0E));
    client.SendRaw(Bytes{0xC0});
    EXPECT_TRUE(client.WaitClosed());
  }
  {
    auto client = Connect();
    client.SendRaw(wire::Header(0, 10485761));
    EXPECT_TRUE(client.WaitClosed());
  }
  // The limit itself is accepted: its reply exceeds the limit and so is not sent,
  // which the server's own log records; the connection stays open.
  {
    auto client = Connect();
    const std::size_t fixed = wire::Encode(wire::Request(6, {{"pad", std::string()}})).size();
    Map big = wire::Request(6, {{"pad", std::string(10485760 - fixed - 4, 'x')}});
    ASSERT_EQ(wire::Encode(big).size(), 10485760u);
    client.Send(big);
    client.Send(wire::Request(6, {{"n", std::int64_t{2}}}));
    auto reply = client.Receive();
    EXPECT_EQ(wire::Int(reply.get(), "n"), 2);
    FServer->SafeStop();
    EXPECT_NE(InternalLog().find("截获处理逻辑异常:数据包太大,请在业务层分拆发送,最大数据包[10485760]!"),
              std::string::npos);
  }
}

TEST_F(UploadServerTest, DroppedFramesAreSkippedAndTheNextIsServed) {
  auto client = Connect();
  Bytes stream;
  auto append = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  append(wire::Header(0, 0));           // zero length: dropped
  append(wire::Header(0, 0xFFFFFFFF));  // negative length: dropped
  Bytes payload = wire::Encode(wire::Request(6, {{"n", std::int64_t{1}}}));
  Bytes broken = wire::Frame(payload);
  broken.back() ^= 0x01;  // checksum mismatch: no reply
  append(broken);
  append(wire::Frame(wire::Encode(wire::Request(6, {{"n", std::int64_t{2}}}))));
  append(wire::Frame(wire::Encode(wire::Request(6, {{"n", std::int64_t{3}}}))));
  client.SendRaw(stream);
  EXPECT_EQ(wire::Int(client.Receive().get(), "n"), 2);
  EXPECT_EQ(wire::Int(client.Receive().get(), "n"), 3);

  // A frame trickling in byte by byte is served once complete.
  Bytes frame = wire::Frame(wire::Encode(wire::Request(6, {{"n", std::int64_t{4}}})));
  for (auto b : frame) client.SendRaw(Bytes{b});
  EXPECT_EQ(wire::Int(client.Receive().get(), "n"), 4);
}

TEST_F(UploadServerTest, PipelinedRequestsAreAnsweredInOrderUnderBackPressure) {
  auto client = Connect();
  constexpr int kCount = 1000;
  Bytes stream;
  for (int i = 0; i < kCount; ++i) {
    Bytes frame = wire::Frame(wire::Encode(wire::Request(6, {{"n", std::int64_t{i}}, {"pad", Bytes(3000, 1)}})));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  std::thread writer([&] { client.SendRawFromAnotherThread(stream); });
  std::this_thread::sleep_for(300ms);  // let the queue fill while nothing is read
  for (int i = 0; i < kCount; ++i) {
    auto reply = client.Receive();
    ASSERT_EQ(wire::Int(reply.get(), "n"), i);
  }
  writer.join();
  EXPECT_EQ(InternalLog().find("截获处理逻辑异常"), std::string::npos);
}

// --- download and upload blocks ---------------------------------------------------

TEST_F(UploadServerTest, DownloadBlocksAtTheBoundaries) {
  const Bytes content = Pattern(2621440, 1);
  WriteBytes(FStore / "S01-U07" / "A-K1" / "big.jpg", content);
  WriteBytes(FStore / "empty.jpg", Bytes{});
  TLogCapture log;
  auto client = Connect();
  struct Case {
    std::int64_t Start, Block;
  };
  for (const Case c : {Case{0, 1048576}, Case{1048576, 1048576}, Case{2097152, 524288}, Case{2621440, 0},
                       Case{3000000, 0}, Case{2621439, 1}}) {
    auto reply = client.Call(DownloadBlock("S01-U07\\A-K1", "big.jpg", c.Start));
    ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
    ASSERT_EQ(wire::Keys(reply.get()), (std::vector<std::string>{"fileSize", "data", "blockSize", "__result"}))
        << c.Start;
    EXPECT_EQ(wire::Int(reply.get(), "fileSize"), 2621440);
    EXPECT_EQ(wire::Int(reply.get(), "blockSize"), c.Block);
    const Bytes data = wire::Bin(reply.get(), "data");
    const auto from = std::min<std::int64_t>(c.Start, 2621440);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), content.begin() + from)) << c.Start;
    EXPECT_EQ(static_cast<std::int64_t>(data.size()), c.Block);
  }
  auto reply = client.Call(wire::Request(1, {{"fileName", std::string("empty.jpg")}}));
  ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
  EXPECT_EQ(wire::Int(reply.get(), "fileSize"), 0);
  EXPECT_EQ(wire::Int(reply.get(), "blockSize"), 0);
  EXPECT_TRUE(wire::Bin(reply.get(), "data").empty());

  reply = client.Call(DownloadBlock("S01-U07\\A-K1", "big.jpg", -1));
  EXPECT_EQ(wire::Message(reply.get()), "(big.jpg)起始位置不合法!");

  const auto texts = log.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "size:1048576/0"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "size:524288/2097152"), texts.end());
}

TEST_F(UploadServerTest, SingleAndMultiBlockUploads) {
  TLogCapture log;
  auto client = Connect();
  const fs::path bill = FStore / "S01-U07" / "A-K123";

  auto reply = client.Call(UploadBlock("S01-U07\\A-K123", "43466.5.jpg", 0, Bytes{1, 2, 3}, true));
  ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
  EXPECT_EQ(wire::Keys(reply.get()),
            (std::vector<std::string>{"cmd", "catalog", "fileName", "start", "eof", "__result"}));
  EXPECT_EQ(ReadBytes(bill / "43466.5.jpg"), (Bytes{1, 2, 3}));
  EXPECT_FALSE(fs::exists(bill / "43466.5.jpg.temp"));
  const auto texts = log.Texts();
  const std::string prefix = "文件上传:" + Utf8FromPath(bill / "43466.5.jpg.temp") + "(";
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.rfind(prefix, 0) == 0 && t.size() > prefix.size() + 4 && t.substr(t.size() - 4) == " ms)";
  }));

  // In order.
  const Bytes content = Pattern(300000, 2);
  ASSERT_TRUE(Upload(client, "S01-U07\\A-K123", "in-order.jpg", content, 65536));
  EXPECT_EQ(ReadBytes(bill / "in-order.jpg"), content);

  // A block sent again (at or before the part's end) rewrites its bytes in place.
  auto slice = [&](std::size_t from, std::size_t n) {
    return Bytes(content.begin() + static_cast<std::ptrdiff_t>(from),
                 content.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  for (auto [start, n, eof] : std::vector<std::tuple<std::size_t, std::size_t, bool>>{
           {0, 100000, false}, {100000, 100000, false}, {50000, 100000, false}, {200000, 100000, true}}) {
    reply = client.Call(
        UploadBlock("S01-U07\\A-K123", "again.jpg", static_cast<std::int64_t>(start), slice(start, n), eof));
    ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
    EXPECT_EQ(fs::exists(bill / "again.jpg"), eof);
  }
  EXPECT_EQ(ReadBytes(bill / "again.jpg"), content);
}

// A block never leaves a gap of zeros: one that starts past the end of its part, or at
// a start other than 0 with no part at all (never begun, or renamed to its name by a
// newer upload while the block was under way), is refused and touches nothing. The case
// seen on a cluster: a node stopped while it held an upload's last block wakes after the
// client has sent the picture again through another node; the stale block at 983040
// made a part of 983,040 zero bytes plus itself and renamed it over the picture.
TEST_F(UploadServerTest, BlocksPastThePartsEndAreRefused) {
  const Bytes content = Pattern(1000000, 11);
  const auto slice = [&](std::size_t from, std::size_t n) {
    return Bytes(content.begin() + static_cast<std::ptrdiff_t>(from),
                 content.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  const struct {
    const char* Case;
    std::int64_t PartSize;  // -1: no part; -2: the picture uploaded whole, no part left
    std::int64_t Start;
    bool Eof;
  } cases[] = {
      {"no part, a middle block", -1, 65536, false},
      {"no part, the last block", -1, 983040, true},
      {"a short part, a block past its end", 65536, 131072, false},
      {"a short part, the last block past its end", 65536, 983040, true},
      {"renamed away by a newer upload, its stale last block", -2, 983040, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    const std::string catalog = "S01-U07\\A-K" + std::to_string(++round);
    const fs::path bill = FStore / "S01-U07" / ("A-K" + std::to_string(round));
    const fs::path picture = bill / "p.jpg";
    const fs::path part = fs::path(picture) += ".temp";
    if (c.PartSize >= 0) WriteBytes(part, slice(0, static_cast<std::size_t>(c.PartSize)));
    if (c.PartSize == -2) {
      auto other = Connect();
      ASSERT_TRUE(Upload(other, catalog, "p.jpg", content, 65536));
    }
    const auto before = Tree(FRoot);
    const Bytes pictureBefore = fs::exists(picture) ? ReadBytes(picture) : Bytes{};
    auto client = Connect();
    const std::size_t length = std::min<std::size_t>(65536, content.size() - static_cast<std::size_t>(c.Start));
    auto reply =
        client.Call(UploadBlock(catalog, "p.jpg", c.Start, slice(static_cast<std::size_t>(c.Start), length), c.Eof));
    EXPECT_FALSE(wire::Ok(reply.get()));
    EXPECT_EQ(wire::Message(reply.get()), "(p.jpg)起始位置不合法!");
    EXPECT_EQ(Tree(FRoot), before);
    if (c.PartSize >= 0) {
      EXPECT_EQ(ReadBytes(part), slice(0, static_cast<std::size_t>(c.PartSize)));
    }
    if (c.PartSize == -2) {
      EXPECT_EQ(ReadBytes(picture), pictureBefore);
    }
  }
  // The block that continues a part at its very end is taken.
  auto client = Connect();
  auto reply = client.Call(UploadBlock("S01-U07\\A-K3", "p.jpg", 65536, slice(65536, 1000000 - 65536), true));
  ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
  EXPECT_EQ(ReadBytes(FStore / "S01-U07" / "A-K3" / "p.jpg"), content);
}

TEST_F(UploadServerTest, ReUploadKeepsTheStoredPictureUntilItsLastBlock) {
  const fs::path stored = FStore / "S01-U07" / "A-K1" / "p.jpg";
  const Bytes old = Pattern(150000, 3);
  const Bytes fresh = Pattern(200000, 4);
  WriteBytes(stored, old);
  WriteBytes(fs::path(stored) += ".temp", Bytes(10, 0xEE));  // an abandoned earlier part
  {
    auto client = Connect();
    auto reply =
        client.Call(UploadBlock("S01-U07\\A-K1", "p.jpg", 0, Bytes(fresh.begin(), fresh.begin() + 65536), false));
    ASSERT_TRUE(wire::Ok(reply.get()));
    EXPECT_EQ(ReadBytes(stored), old);
    // The start-0 block discarded the abandoned part.
    EXPECT_EQ(ReadBytes(fs::path(stored) += ".temp"), Bytes(fresh.begin(), fresh.begin() + 65536));
  }  // the client goes away half way
  EXPECT_EQ(ReadBytes(stored), old);
  // Its part is held until the server has seen the connection end.
  for (int i = 0; i < 500 && FServer->ClientCount() > 0; ++i) std::this_thread::sleep_for(10ms);

  auto client = Connect();
  ASSERT_TRUE(Upload(client, "S01-U07\\A-K1", "p.jpg", fresh, 65536));
  EXPECT_EQ(ReadBytes(stored), fresh);
  EXPECT_FALSE(fs::exists(fs::path(stored) += ".temp"));
}

TEST_F(UploadServerTest, NegativeStartAndFailedRename) {
  auto client = Connect();
  const auto before = Tree(FRoot);
  auto reply = client.Call(UploadBlock("new\\bill", "p.jpg", -5, Bytes{1}, true));
  EXPECT_FALSE(wire::Ok(reply.get()));
  EXPECT_EQ(wire::Message(reply.get()), "(p.jpg)起始位置不合法!");
  EXPECT_EQ(Tree(FRoot), before);

  // A directory holds the final name: the rename fails, the bytes stay in the part.
  fs::create_directories(FStore / "bill" / "p.jpg" / "inside");
  reply = client.Call(UploadBlock("bill", "p.jpg", 0, Bytes{1, 2, 3, 4}, true));
  EXPECT_FALSE(wire::Ok(reply.get()));
  EXPECT_NE(wire::Message(reply.get()).find("(p.jpg)文件改名失败:"), std::string::npos) << wire::Message(reply.get());
  EXPECT_GT(wire::Message(reply.get()).size(), std::string("(p.jpg)文件改名失败:").size());
  EXPECT_EQ(ReadBytes(FStore / "bill" / "p.jpg.temp"), (Bytes{1, 2, 3, 4}));
}

// Durable before acknowledged. The observer pauses before it records a flush, so that a
// reply sent ahead of a flush would reach the client before the flush is on record.
TEST_F(UploadServerTest, LastBlockIsOnDiskBeforeItsReplyUnlessSyncIsOff) {
  struct TFlush {
    TFlushKind Kind;
    fs::path Name;
    bool FinalThere;
    bool PartThere;
  };
  const fs::path bill = FStore / "S01-U07" / "A-K200";
  const fs::path final = bill / "43466.5.jpg";
  const fs::path part = bill / "43466.5.jpg.temp";
  std::mutex lock;
  std::vector<TFlush> flushes;
  SetFlushObserver([&](TFlushKind kind, const fs::path& name) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard guard(lock);
    flushes.push_back({kind, name, fs::exists(final), fs::exists(part)});
  });
  const auto recorded = [&] {
    std::lock_guard guard(lock);
    return flushes;
  };
  const Bytes content = Pattern(200000, 7);
  const auto block = [&](std::size_t from, std::size_t n) {
    return UploadBlock("S01-U07\\A-K200", "43466.5.jpg", static_cast<std::int64_t>(from),
                       Bytes(content.begin() + static_cast<std::ptrdiff_t>(from),
                             content.begin() + static_cast<std::ptrdiff_t>(from + n)),
                       from + n == content.size());
  };
  auto client = Connect();

  // The first block makes the shop-user and bill directories: each is entered in its
  // parent on disk before the reply.
  auto reply = client.Call(block(0, 80000));
  ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
  auto got = recorded();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, TFlushKind::Directory);
  EXPECT_EQ(got[0].Name, FStore);
  EXPECT_EQ(got[1].Kind, TFlushKind::Directory);
  EXPECT_EQ(got[1].Name, FStore / "S01-U07");

  // A middle block flushes nothing.
  reply = client.Call(block(80000, 80000));
  ASSERT_TRUE(wire::Ok(reply.get()));
  EXPECT_EQ(recorded().size(), 2u);

  // The last block: its data while still the part, then the directory holding the
  // final name, both before the reply.
  reply = client.Call(block(160000, 40000));
  ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
  got = recorded();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].Kind, TFlushKind::FileData);
  EXPECT_EQ(got[2].Name, part);
  EXPECT_TRUE(got[2].PartThere);
  EXPECT_FALSE(got[2].FinalThere);
  EXPECT_EQ(got[3].Kind, TFlushKind::Directory);
  EXPECT_EQ(got[3].Name, bill);
  EXPECT_TRUE(got[3].FinalThere);
  EXPECT_FALSE(got[3].PartThere);
  EXPECT_EQ(ReadBytes(final), content);

  // Sync off: the same upload flushes nothing.
  FServer->SafeStop();
  Restart({.FileCommands = TFileCommandOptions{.Sync = false}});
  auto unsynced = Connect();
  fs::remove_all(FStore / "S01-U07");
  {
    std::lock_guard guard(lock);
    flushes.clear();
  }
  for (std::size_t from = 0; from < content.size(); from += 80000) {
    reply = unsynced.Call(block(from, std::min<std::size_t>(80000, content.size() - from)));
    ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
  }
  SetFlushObserver({});
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(ReadBytes(final), content);
}

// --- info, delete, copy -------------------------------------------------------------

TEST_F(UploadServerTest, FileInfo) {
  WriteBytes(FStore / "c" / "abc.jpg", Bytes{'a', 'b', 'c'});
  WriteBytes(FStore / "c" / "empty.jpg", Bytes{});
  auto client = Connect();
  auto info = [&](const std::string& name, bool checksum) {
    return client.Call(wire::Request(3, {{"catalog", std::string("c")},
                                         {"fileName", name},
                                         {"info", Map{{"stale", std::int64_t{1}}}},
                                         {"cmd", Map{{"checksum", checksum}}}}));
  };
  // Note: "cmd" appears twice in these requests; the first (with "index") wins lookups.
  auto reply = info("missing.jpg", true);
  ASSERT_TRUE(wire::Ok(reply.get()));
  EXPECT_EQ(wire::Keys(*wire::Find(reply.get(), "info")), (std::vector<std::string>{"exists"}));
  EXPECT_EQ(wire::Int(reply.get(), "info.exists"), -1);

  reply = client.Call(wire::Request(3, {{"catalog", std::string("c")}, {"fileName", std::string("abc.jpg")}}));
  EXPECT_EQ(wire::Keys(*wire::Find(reply.get(), "info")), (std::vector<std::string>{"size"}));
  EXPECT_EQ(wire::Int(reply.get(), "info.size"), 3);

  // What is not a regular file does not exist for file info, with or without checksum;
  // a pipe at the name must not hold the worker.
  fs::create_directories(FStore / "c" / "dir.jpg");
  std::vector<std::string> notFiles{"dir.jpg"};
#ifndef _WIN32  // Windows has no named pipes among files
  ASSERT_EQ(::mkfifo((FStore / "c" / "pipe.jpg").c_str(), 0600), 0);
  notFiles.push_back("pipe.jpg");
#endif
  std::vector<std::string> absent{"missing.jpg"};
  absent.insert(absent.end(), notFiles.begin(), notFiles.end());
  for (const std::string& name : absent)
    for (const bool checksum : {false, true}) {
      reply = client.Call(Map{{"cmd", Map{{"index", std::int64_t{3}}, {"checksum", checksum}}},
                              {"catalog", std::string("c")},
                              {"fileName", name}});
      ASSERT_TRUE(wire::Ok(reply.get())) << name;
      EXPECT_EQ(wire::Int(reply.get(), "info.exists"), -1) << name << checksum;
    }
  for (const std::string& name : notFiles) {
    reply = client.Call(DownloadBlock("c", name, 0));
    EXPECT_EQ(wire::Message(reply.get()), "(" + name + ")文件不存在!");
  }

  auto withChecksum = [&](const std::string& name) {
    return client.Call(Map{{"cmd", Map{{"index", std::int64_t{3}}, {"checksum", true}}},
                           {"catalog", std::string("c")},
                           {"fileName", name},
                           {"info", Map{{"stale", std::int64_t{1}}}}});
  };
  reply = withChecksum("abc.jpg");
  EXPECT_EQ(wire::Keys(*wire::Find(reply.get(), "info")), (std::vector<std::string>{"size", "checksum", "SHA1"}));
  EXPECT_EQ(wire::Int(reply.get(), "info.size"), 3);
  EXPECT_EQ(wire::Int(reply.get(), "info.checksum"), 294);
  EXPECT_EQ(wire::Str(reply.get(), "info.SHA1"), "A9993E364706816ABA3E25717850C26C9CD0D89D");

  reply = withChecksum("empty.jpg");
  EXPECT_EQ(wire::Int(reply.get(), "info.size"), 0);
  EXPECT_EQ(wire::Int(reply.get(), "info.checksum"), 0);
  EXPECT_EQ(wire::Str(reply.get(), "info.SHA1"), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");

  // Larger than one 64 KiB piece, with a byte sum above 2^24.
  const Bytes big = Pattern(300001, 5);
  WriteBytes(FStore / "c" / "big.jpg", big);
  reply = withChecksum("big.jpg");
  EXPECT_EQ(wire::Int(reply.get(), "info.checksum"), wire::ByteSum(big));
  EXPECT_EQ(wire::Str(reply.get(), "info.SHA1").size(), 40u);
}

// Long hashing jobs (checksums of large files) take turns, at most LongHashJobs at once,
// and those waiting for theirs hold up no other request: with more of them than there
// are logic workers, and the running ones held, a short request is answered.
TEST_F(UploadServerTest, LongHashingJobsTakeTurnsAndShortRequestsKeepTheirPace) {
  FServer->SafeStop();
  std::mutex lock;
  std::condition_variable changed;
  int running = 0, most = 0;
  bool release = false;
  Restart({.FileCommands = {.LongHashFrom = 1 << 20, .LongHashJobs = 2, .LongHashRuns = [&] {
                              std::unique_lock held(lock);
                              most = std::max(most, ++running);
                              changed.notify_all();
                              changed.wait(held, [&] { return release; });
                              --running;
                            }}});
  const Bytes big = Pattern(3 << 20, 7);
  WriteBytes(FStore / "c" / "big.jpg", big);
  const int jobs = FServer->LogicWorkerCount() + 4;
  std::deque<wire::Client> hashing;
  for (int i = 0; i < jobs; ++i) {
    hashing.emplace_back(FServer->Port());
    hashing.back().Send(Map{{"cmd", Map{{"index", std::int64_t{3}}, {"checksum", true}}},
                            {"catalog", std::string("c")},
                            {"fileName", std::string("big.jpg")}});
  }
  {
    std::unique_lock held(lock);
    ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(60), [&] { return running == 2; }));
  }
  // Every worker but the two running jobs' waits for a turn.
  auto quick = Connect();
  quick.Send(wire::Request(3, {{"catalog", std::string("c")}, {"fileName", std::string("big.jpg")}}));
  std::optional<Bytes> answer = quick.ReceiveFrame(std::chrono::seconds(60));
  {
    std::lock_guard held(lock);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(answer) << "a short request waited behind the hashing jobs";
  EXPECT_EQ(wire::Int(wire::Decode(*answer).get(), "info.size"), static_cast<std::int64_t>(big.size()));
  for (auto& client : hashing) {
    auto reply = client.Receive(std::chrono::seconds(120));
    EXPECT_EQ(wire::Int(reply.get(), "info.checksum"), wire::ByteSum(big));
  }
  EXPECT_EQ(most, 2);
}

TEST_F(UploadServerTest, CopyReplacesAndFailsIntoAMissingDirectory) {
  WriteBytes(FStore / "c" / "src.jpg", Bytes{1, 2, 3});
  WriteBytes(FStore / "c" / "dst.jpg", Bytes{9, 9, 9, 9, 9});
  auto client = Connect();
  auto copy = [&](const std::string& from, const std::string& to) {
    return client.Call(wire::Request(5, {{"catalog", std::string("c\\")}, {"fileName", from}, {"newFile", to}}));
  };
  auto reply = copy("src.jpg", "dst.jpg");
  ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
  EXPECT_EQ(wire::Str(reply.get(), "newFile"), "dst.jpg");
  EXPECT_EQ(ReadBytes(FStore / "c" / "dst.jpg"), (Bytes{1, 2, 3}));

  reply = copy("src.jpg", "no\\such\\dir\\x.jpg");
  EXPECT_FALSE(wire::Ok(reply.get()));
  EXPECT_EQ(wire::Message(reply.get()).rfind("System Error.  Code: ", 0), 0u) << wire::Message(reply.get());
  EXPECT_FALSE(fs::exists(FStore / "c" / "no"));

  reply = copy("gone.jpg", "x.jpg");
  EXPECT_EQ(wire::Message(reply.get()), "(gone.jpg)文件不存在!");
}

// --- limits: file size, read-only, error texts ---------------------------------------

// A block that would carry the file past MaxFileSize is refused as an offset outside
// the protocol, with nothing touched: a one-byte block at 8 GiB would otherwise make
// an 8 GiB sparse file, whose checksum holds a worker for seconds.
TEST_F(UploadServerTest, BlocksPastMaxFileSizeAreRefused) {
  auto client = Connect();
  const auto before = Tree(FRoot);
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  for (const auto& [start, length] : std::vector<std::pair<std::int64_t, std::size_t>>{
           {8 * kGiB, 1}, {4 * kGiB, 1}, {kGiB, 1}, {kGiB - 1, 2}, {std::numeric_limits<std::int64_t>::max(), 1}}) {
    auto reply = client.Call(UploadBlock("bill", "p.jpg", start, Bytes(length, 7), false));
    EXPECT_FALSE(wire::Ok(reply.get())) << start;
    EXPECT_EQ(wire::Message(reply.get()), "(p.jpg)起始位置不合法!") << start;
  }
  EXPECT_EQ(Tree(FRoot), before);
  EXPECT_EQ(FServer->DataMonitor().FTooLargeFileCounter.load(), 5);
  // Up to the limit itself is taken (a sparse part, so cheap to make here).
  WriteBytes(FStore / "bill" / "p.jpg.temp", Bytes{});
  fs::resize_file(FStore / "bill" / "p.jpg.temp", static_cast<std::uintmax_t>(kGiB - 1));
  auto reply = client.Call(UploadBlock("bill", "p.jpg", kGiB - 1, Bytes{7}, true));
  ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
  EXPECT_EQ(fs::file_size(FStore / "bill" / "p.jpg"), static_cast<std::uintmax_t>(kGiB));
  fs::remove(FStore / "bill" / "p.jpg");

  // A smaller setting: checksums and copies take only files within it.
  Restart({.FileCommands = {.MaxFileSize = 1000}});
  auto limited = Connect();
  reply = limited.Call(UploadBlock("bill", "q.jpg", 990, Bytes(11, 1), true));
  EXPECT_EQ(wire::Message(reply.get()), "(q.jpg)起始位置不合法!");
  reply = limited.Call(UploadBlock("bill", "q.jpg", 0, Bytes(1000, 1), true));
  EXPECT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
  WriteBytes(FStore / "bill" / "big.jpg", Bytes(1001, 2));
  reply = limited.Call(Map{{"cmd", Map{{"index", std::int64_t{3}}, {"checksum", true}}},
                           {"catalog", std::string("bill")},
                           {"fileName", std::string("big.jpg")}});
  EXPECT_EQ(wire::Message(reply.get()), "(big.jpg)文件大小超出上限(1000 字节)!");
  reply = limited.Call(wire::Request(3, {{"catalog", std::string("bill")}, {"fileName", std::string("big.jpg")}}));
  EXPECT_EQ(wire::Int(reply.get(), "info.size"), 1001) << "the size alone is still told";
  reply = limited.Call(wire::Request(
      5,
      {{"catalog", std::string("bill")}, {"fileName", std::string("big.jpg")}, {"newFile", std::string("copy.jpg")}}));
  EXPECT_EQ(wire::Message(reply.get()), "(big.jpg)文件大小超出上限(1000 字节)!");
  EXPECT_FALSE(fs::exists(FStore / "bill" / "copy.jpg"));
  reply = limited.Call(wire::Request(
      5, {{"catalog", std::string("bill")}, {"fileName", std::string("q.jpg")}, {"newFile", std::string("copy.jpg")}}));
  EXPECT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
}

// ReadOnly refuses whatever changes the store, before anything is touched; reading
// goes on.
TEST_F(UploadServerTest, ReadOnlyRefusesUploadDeleteAndCopy) {
  WriteBytes(FStore / "c" / "kept.jpg", Bytes{1, 2, 3});
  Restart({.FileCommands = {.ReadOnly = true}});
  auto client = Connect();
  const auto before = Tree(FRoot);
  const Map changes[] = {
      UploadBlock("c", "kept.jpg", 0, Bytes{9}, true),
      UploadBlock("c", "new.jpg", 0, Bytes{9}, true),
      wire::Request(
          4, {{"catalog", std::string("c")}, {"fileName", std::string("kept.jpg")}, {"filehash", std::string("00")}}),
      wire::Request(
          5,
          {{"catalog", std::string("c")}, {"fileName", std::string("kept.jpg")}, {"newFile", std::string("copy.jpg")}}),
  };
  for (const auto& request : changes) {
    auto reply = client.Call(request);
    EXPECT_FALSE(wire::Ok(reply.get()));
    EXPECT_NE(wire::Message(reply.get()).find("服务器只读"), std::string::npos) << wire::Message(reply.get());
  }
  EXPECT_EQ(Tree(FRoot), before);
  EXPECT_EQ(ReadBytes(FStore / "c" / "kept.jpg"), (Bytes{1, 2, 3}));
  auto reply = client.Call(DownloadBlock("c", "kept.jpg", 0));
  EXPECT_TRUE(wire::Ok(reply.get()));
  reply = client.Call(wire::Request(3, {{"catalog", std::string("c")}, {"fileName", std::string("kept.jpg")}}));
  EXPECT_EQ(wire::Int(reply.get(), "info.size"), 3);

  Restart({.FileCommands = {}});
  auto writable = Connect();
  reply = writable.Call(UploadBlock("c", "new.jpg", 0, Bytes{9}, true));
  EXPECT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
}

// A file error names the file below the storage directory, in the wire form, and its
// cause in words; never the absolute path on the server.
TEST_F(UploadServerTest, FileErrorsNameTheCauseAndARelativePath) {
  WriteBytes(FStore / "shop" / "afile", Bytes{1});
  auto client = Connect();
  auto reply = client.Call(UploadBlock("shop\\afile", "p.jpg", 0, Bytes{1}, true));
  EXPECT_FALSE(wire::Ok(reply.get()));
  const std::string message = wire::Message(reply.get());
  EXPECT_EQ(message.find(FRoot.string()), std::string::npos) << message;
  EXPECT_NE(message.find("\"shop\\afile"), std::string::npos) << message;
  EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;

  reply = client.Call(UploadBlock("shop\\afile\\deeper", "p.jpg", 0, Bytes{1}, true));
  EXPECT_EQ(wire::Message(reply.get()).find(FRoot.string()), std::string::npos) << wire::Message(reply.get());
  EXPECT_NE(wire::Message(reply.get()).find("Not a directory"), std::string::npos) << wire::Message(reply.get());
}

class UploadCatalogueTest : public UploadServerTest {
 protected:
  void SetUp() override {
    UploadServerTest::SetUp();
    const char* resources = std::getenv("PICSERVER_RESOURCES");
    if (!resources) GTEST_SKIP() << "PICSERVER_RESOURCES is not set";
    const fs::path home = FRoot / "home";
    fs::create_directories(home);
    for (const auto& entry : fs::directory_iterator(PathFromUtf8(resources)))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), home / entry.path().filename());
    TIniFile ini(home / "System.ini");
    ini.WriteString("DataBase", "Driver", "sqlite");
    ini.WriteString("DataBase", "File", "127.0.0.1:upload_test");
    ASSERT_TRUE(ini.Save());
    auto pool = std::make_shared<TDBPool>(home, TDBPoolConfig{1, 0, 30});
    pool->Init();
    InstallDBPool(pool);
  }
  void TearDown() override {
    InstallDBPool(nullptr);
    UploadServerTest::TearDown();
  }
  static void AddRow(const std::string& hash, const std::string& name) {
    PictureRecord row;
    row.F_AUTOID = RandomName();
    row.F_FullName = name;
    row.F_Hash = hash;
    row.F_BaseDir = "S01-U07\\A-K1\\";
    TDelta delta{TChange{TChange::TKind::Insert, {}, row}};
    int errors = 0;
    std::string message;
    TQueryHelp::Save(delta, errors, message);
    ASSERT_EQ(errors, 0) << message;
  }
};

TEST_F(UploadCatalogueTest, DeleteWithAndWithoutRows) {
  AddRow("HASH1", "a.jpg");
  AddRow("HASH1", "b.jpg");
  AddRow("HASH2", "c.jpg");
  WriteBytes(FStore / "d" / "keep-name.jpg", Bytes{1});
  auto client = Connect();
  {
    TLogCapture log;
    // No such file, but rows with the digest: the rows go and the deletion is logged.
    auto reply = client.Call(wire::Request(
        4,
        {{"catalog", std::string("d")}, {"fileName", std::string("missing.jpg")}, {"filehash", std::string("HASH1")}}));
    ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
    EXPECT_EQ(wire::Str(reply.get(), "filehash"), "HASH1");
    EXPECT_EQ(TQueryHelp::GetCountByHash("HASH1"), 0);
    EXPECT_EQ(TQueryHelp::GetCountByHash("HASH2"), 1);
    const auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "删除文件:" + Utf8FromPath(FStore / "d" / "missing.jpg")),
              texts.end());
  }
  {
    TLogCapture log;
    // A file but no rows: the file goes, nothing is logged.
    auto reply = client.Call(wire::Request(4, {{"catalog", std::string("d")},
                                               {"fileName", std::string("keep-name.jpg")},
                                               {"filehash", std::string("NOROWS")}}));
    ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
    EXPECT_FALSE(fs::exists(FStore / "d" / "keep-name.jpg"));
    for (const auto& t : log.Texts()) EXPECT_EQ(t.rfind("删除文件:", 0), std::string::npos) << t;
  }
}

// Every change of the store and every refusal is one audit line, naming the client by
// its address and the file below the storage directory.
TEST_F(UploadCatalogueTest, EveryChangeAndRefusalIsAnAuditLine) {
  TAuditFileReader audit(FRoot / "audit");
  AddRow("HASH9", "x.jpg");
  auto client = Connect();
  struct TCase {
    Map Request;
    std::string Command, Path, Digest, Result, Target;
  };
  const TCase cases[] = {
      {UploadBlock("S1-U1\\A-K1", "1.jpg", 0, Bytes{1, 2}, false), "", "", "", "", ""},  // not complete: no line
      {UploadBlock("S1-U1\\A-K1", "1.jpg", 2, Bytes{3}, true), "upload", "S1-U1\\A-K1\\1.jpg", "", "ok", ""},
      {UploadBlock("S1-U1\\A-K1", "1.jpg", 0, Bytes{4}, true), "replace", "S1-U1\\A-K1\\1.jpg", "", "ok", ""},
      {wire::Request(5, {{"catalog", std::string("S1-U1\\A-K1")},
                         {"fileName", std::string("1.jpg")},
                         {"newFile", std::string("2.jpg")}}),
       "copy", "S1-U1\\A-K1\\1.jpg", "", "ok", "S1-U1\\A-K1\\2.jpg"},
      {wire::Request(4, {{"catalog", std::string("S1-U1\\A-K1")},
                         {"fileName", std::string("2.jpg")},
                         {"filehash", std::string("HASH9")}}),
       "delete", "S1-U1\\A-K1\\2.jpg", "HASH9", "ok", ""},
      {DownloadBlock("S1-U1\\A-K1", "1.jpg", 0), "", "", "", "", ""},  // reads leave no line
  };
  for (const TCase& c : cases) {
    auto reply = client.Call(c.Request);
    ASSERT_TRUE(wire::Ok(reply.get())) << c.Command << ": " << wire::Message(reply.get());
    const auto lines = audit.Next();
    if (c.Command.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front().dump();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.Command;
    const auto& line = lines.front();
    EXPECT_EQ(line["command"], c.Command);
    EXPECT_EQ(line["identity"], "127.0.0.1");
    EXPECT_EQ(line["address"], "127.0.0.1");
    EXPECT_EQ(line["path"], c.Path);
    EXPECT_EQ(line["digest"], c.Digest);
    EXPECT_EQ(line["result"], c.Result);
    if (!c.Target.empty()) {
      EXPECT_EQ(line["target"], c.Target);
    }
    EXPECT_EQ(line["time"].get<std::string>().size(), std::string("2027-01-01T00:00:00.000Z").size()) << line.dump();
  }

  Restart({.FileCommands = {.ReadOnly = true}});
  auto readOnly = Connect();
  auto reply = readOnly.Call(wire::Request(
      4, {{"catalog", std::string("S1-U1")}, {"fileName", std::string("1.jpg")}, {"filehash", std::string("H\"Q")}}));
  ASSERT_FALSE(wire::Ok(reply.get()));
  auto lines = audit.Next();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["command"], "delete");
  EXPECT_EQ(lines[0]["result"], "refused");
  EXPECT_EQ(lines[0]["reason"], "ReadOnly");
  EXPECT_EQ(lines[0]["digest"], "H\"Q");  // escaped in the file, whole again when read

  // A client outside UploadAllow is refused at connect, and that is a line too.
  TUploadAccessOptions access;
  access.ListenAddress = "127.0.0.1";
  access.Allow = TAddressList::Parse("10.9.9.9");
  Restart({.Access = access});
  {
    auto outsider = Connect();
    EXPECT_THROW(outsider.Call(DownloadBlock("S1-U1", "1.jpg", 0)), std::exception);
  }
  lines.clear();
  for (int i = 0; i < 200 && lines.empty(); ++i) {
    lines = audit.Next();
    if (lines.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["command"], "connect");
  EXPECT_EQ(lines[0]["address"], "127.0.0.1");
  EXPECT_EQ(lines[0]["result"], "refused");
  EXPECT_EQ(lines[0]["reason"], "UploadAllow");
}

// A delete keeps the file in trash/ and its rows in the trash table; the client sees
// what it always saw. The trash commands list it and put it back, byte for byte, with
// its rows as they were. With TrashDays 0 the file is unlinked as before.
TEST_F(UploadCatalogueTest, DeleteEndsInTheTrashAndARestoreIsExact) {
  for (const int days : {7, 0}) {
    SCOPED_TRACE(days);
    Restart({.FileCommands = {.TrashDays = days}});
    TAuditFileReader audit(FRoot / ("audit" + std::to_string(days)));
    const std::string hash = "HASH" + std::to_string(days);
    AddRow(hash, "1.jpg");
    const auto rows = TQueryHelp::GetByHash(hash)->Rows;
    const Bytes content = Pattern(70000, days);
    WriteBytes(FStore / "uploaded" / "S01-U07" / "A-K1" / "1.jpg", content);
    auto client = Connect();
    auto reply = client.Call(wire::Request(
        4,
        {{"catalog", std::string("uploaded\\S01-U07\\A-K1")}, {"fileName", std::string("1.jpg")}, {"filehash", hash}}));
    ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
    EXPECT_EQ(wire::Str(reply.get(), "filehash"), hash);
    EXPECT_FALSE(fs::exists(FStore / "uploaded" / "S01-U07" / "A-K1" / "1.jpg"));
    EXPECT_EQ(TQueryHelp::GetCountByHash(hash), 0);
    const auto entries = TTrashRows::List();
    const auto line = audit.Next().at(0);
    if (days == 0) {
      EXPECT_TRUE(entries.empty());
      // Nothing kept: the trash holds no file (the loop's first round left directories).
      for (const auto& item : fs::recursive_directory_iterator(FStore / "trash"))
        EXPECT_FALSE(item.is_regular_file()) << item.path();
      EXPECT_FALSE(line.contains("trash"));
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    const TTrashEntry& entry = entries[0];
    EXPECT_EQ(line["trash"], entry.Id);
    EXPECT_EQ(entry.OriginalFile, "uploaded\\S01-U07\\A-K1\\1.jpg");
    EXPECT_TRUE(entry.Id.starts_with(entry.OriginalFile + "~")) << entry.Id;
    EXPECT_EQ(entry.Rows, rows);
    const fs::path kept = FStore / "trash" / PathFromUtf8(ReplaceAll(entry.Id, "\\", "/"));
    EXPECT_EQ(ReadBytes(kept), content);

    // The trash is not the clients' to name.
    reply = client.Call(DownloadBlock("trash\\uploaded\\S01-U07\\A-K1", kept.filename().string(), 0));
    EXPECT_FALSE(wire::Ok(reply.get()));
    EXPECT_NE(wire::Message(reply.get()).find("文件路径不合法"), std::string::npos);

    reply = client.Call(TrashList());
    ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
    EXPECT_EQ(wire::Int(reply.get(), "trashCount"), 1);

    // A file back at the place keeps the entry where it is.
    WriteBytes(FStore / "uploaded" / "S01-U07" / "A-K1" / "1.jpg", Bytes{7});
    reply = client.Call(TrashRestore(entry.Id));
    EXPECT_FALSE(wire::Ok(reply.get()));
    EXPECT_NE(wire::Message(reply.get()).find("文件已存在"), std::string::npos) << wire::Message(reply.get());
    EXPECT_EQ(TTrashRows::List().size(), 1u);
    fs::remove(FStore / "uploaded" / "S01-U07" / "A-K1" / "1.jpg");
    audit.Next();

    reply = client.Call(TrashRestore(entry.Id));
    ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
    EXPECT_EQ(wire::Str(reply.get(), "original"), entry.OriginalFile);
    EXPECT_EQ(ReadBytes(FStore / "uploaded" / "S01-U07" / "A-K1" / "1.jpg"), content);
    EXPECT_EQ(TQueryHelp::GetByHash(hash)->Rows, rows);
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(TTrashRows::List().empty());
    const auto restored = audit.Next();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0]["command"], "restore");
    EXPECT_EQ(restored[0]["path"], entry.OriginalFile);
    EXPECT_EQ(restored[0]["digest"], hash);
    reply = client.Call(TrashRestore(entry.Id));
    EXPECT_FALSE(wire::Ok(reply.get()));
  }
}

// An upload that replaces an archived picture keeps the old one, and the rows of its
// content, in the trash; an upload into the incoming tree overwrites as it always did.
TEST_F(UploadCatalogueTest, AReplacedArchivedPictureEndsInTheTrash) {
  const Bytes old = Pattern(5000, 1);
  WriteBytes(FStore / "uploaded" / "S01-U07" / "A-K1" / "1.jpg", old);
  AddRow("OLDHASH", "1.jpg");
  TAuditFileReader audit(FRoot / "audit");
  Restart({.FileCommands = {.TrashDays = 7}});
  auto client = Connect();
  auto reply = client.Call(UploadBlock("uploaded\\S01-U07\\A-K1", "1.jpg", 0, Bytes{1, 2, 3}, true));
  ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
  EXPECT_EQ(ReadBytes(FStore / "uploaded" / "S01-U07" / "A-K1" / "1.jpg"), (Bytes{1, 2, 3}));
  const auto entries = TTrashRows::List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Reason, "replace");
  ASSERT_EQ(entries[0].Rows.size(), 1u);
  EXPECT_EQ(entries[0].Rows[0].F_Hash, "OLDHASH");
  EXPECT_EQ(TQueryHelp::GetCountByHash("OLDHASH"), 0);
  EXPECT_EQ(ReadBytes(FStore / "trash" / PathFromUtf8(ReplaceAll(entries[0].Id, "\\", "/"))), old);
  const auto lines = audit.Next();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["command"], "replace");
  EXPECT_EQ(lines[0]["trash"], entries[0].Id);
  EXPECT_EQ(lines[0]["digest"], "7037807198C22A7D2B0807371D763779A84FDFCF");  // SHA-1 of 01 02 03

  WriteBytes(FStore / "S01-U07" / "A-K2" / "1.jpg", old);
  reply = client.Call(UploadBlock("S01-U07\\A-K2", "1.jpg", 0, Bytes{4}, true));
  ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
  EXPECT_EQ(TTrashRows::List().size(), 1u);
}

// --- concurrency ----------------------------------------------------------------------

TEST_F(UploadServerTest, TwoConnectionsWritingOnePartAtOnce) {
  constexpr std::size_t kSize = 8 << 20;
  const Bytes first(kSize, 0xA1);
  const Bytes second(kSize, 0xB2);
  const fs::path part = FStore / "same" / "p.jpg.temp";
  int conflicts = 0;
  for (int round = 0; round < 40 && conflicts == 0; ++round) {
    auto a = Connect();
    auto b = Connect();
    const Bytes frameA = wire::Frame(wire::Encode(UploadBlock("same", "p.jpg", 0, first, false)));
    const Bytes frameB = wire::Frame(wire::Encode(UploadBlock("same", "p.jpg", 0, second, false)));
    // Everything but the last byte first, so both requests become complete together.
    a.SendRaw(std::span(frameA).first(frameA.size() - 1));
    b.SendRaw(std::span(frameB).first(frameB.size() - 1));
    a.SendRaw(std::span(frameA).last(1));
    b.SendRaw(std::span(frameB).last(1));
    auto replyA = a.Receive();
    auto replyB = b.Receive();
    const bool okA = wire::Ok(replyA.get());
    const bool okB = wire::Ok(replyB.get());
    EXPECT_TRUE(okA || okB);
    for (auto* reply : {&replyA, &replyB}) {
      if (!wire::Ok(reply->get())) {
        ++conflicts;
        EXPECT_NE(wire::Message(reply->get()).find("being used by another process"), std::string::npos)
            << wire::Message(reply->get());
      }
    }
    const Bytes written = ReadBytes(part);
    EXPECT_TRUE(written == first || written == second) << "mixed content in round " << round;
    a.Close();
    b.Close();
    // The winner's part is held until the server has seen its connection end.
    for (int i = 0; i < 500 && FServer->ClientCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(conflicts, 0) << "the two writes never overlapped";
}

// The part's lock lives on the file, so a writer outside this server (another node on
// the shared tree, here another process) holding it keeps every block out: none
// empties, writes or renames the part. Once it lets go, the same upload goes through.
TEST_F(UploadServerTest, APartLockedByAnotherProcessRefusesEveryBlock) {
  const fs::path part = FStore / "shared" / "p.jpg.temp";
  const Bytes held = Pattern(1000, 7);
  WriteBytes(part, held);
  TOtherPartLock holder;
  ASSERT_EQ(holder.Take(part), TPartFile::TOpen::Locked);

  auto client = Connect();
  const struct {
    std::int64_t Start;
    bool Eof;
  } blocks[] = {{0, false}, {0, true}, {1000, false}, {1000, true}};
  for (const auto& block : blocks) {
    auto reply = client.Call(UploadBlock("shared", "p.jpg", block.Start, Bytes{1, 2, 3}, block.Eof));
    EXPECT_FALSE(wire::Ok(reply.get())) << block.Start << " " << block.Eof;
    EXPECT_NE(wire::Message(reply.get()).find("being used by another process"), std::string::npos)
        << wire::Message(reply.get());
  }
  EXPECT_EQ(ReadBytes(part), held);
  EXPECT_FALSE(fs::exists(FStore / "shared" / "p.jpg"));

  holder.Release();
  const Bytes fresh = Pattern(300000, 8);
  EXPECT_TRUE(Upload(client, "shared", "p.jpg", fresh, 65536));
  EXPECT_EQ(ReadBytes(FStore / "shared" / "p.jpg"), fresh);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(UploadServerTest, SixtyFourConnectionsUploadAtOnce) {
  constexpr int kClients = 64;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Every client has been served once before any uploads, so all of them are online
  // together however quickly the first ones would finish.
  std::latch allOnline(kClients);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      bool arrived = false;
      try {
        wire::Client client(FServer->Port());
        client.Call(wire::Request(6));
        arrived = true;
        allOnline.arrive_and_wait();
        const Bytes content = Pattern(200000 + static_cast<std::size_t>(i) * 997, static_cast<unsigned>(100 + i));
        if (!Upload(client, "S01-U07\\A-K" + std::to_string(i % 8), std::to_string(i) + ".jpg", content, 65536))
          ++failures;
      } catch (const std::exception&) {
        if (!arrived) allOnline.count_down();
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(FServer->DataMonitor().FMaxOnlineCount, kClients);
  for (int i = 0; i < kClients; ++i) {
    const Bytes content = Pattern(200000 + static_cast<std::size_t>(i) * 997, static_cast<unsigned>(100 + i));
    EXPECT_EQ(ReadBytes(FStore / "S01-U07" / ("A-K" + std::to_string(i % 8)) / (std::to_string(i) + ".jpg")), content)
        << i;
  }
}

TEST_F(UploadServerTest, SafeStopWhileTransfersRunAndRestart) {
  WriteBytes(FStore / "down.jpg", Pattern(4 << 20, 6));
  std::atomic<bool> run{true};
  std::atomic<int> completed{0};
  std::vector<std::thread> threads;
  const int port = FServer->Port();
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      try {
        wire::Client client(port);
        for (int n = 0; run; ++n) {
          if (i % 2 == 0) {
            const Bytes content = Pattern(300000, static_cast<unsigned>(i * 1000 + n));
            const std::string name = std::to_string(i) + "-" + std::to_string(n) + ".jpg";
            if (Upload(client, "stop", name, content, 65536)) {
              ++completed;
              EXPECT_EQ(ReadBytes(FStore / "stop" / name), content);
            }
          } else {
            client.Call(DownloadBlock("", "down.jpg", (n % 4) * 1048576));
            ++completed;
          }
        }
      } catch (const std::exception&) {
        // The stop cuts the connection: expected.
      }
    });
  }
  while (completed < 50) std::this_thread::sleep_for(5ms);
  FServer->SafeStop();
  EXPECT_FALSE(FServer->Active());
  EXPECT_EQ(FServer->ClientCount(), 0);
  run = false;
  for (auto& t : threads) t.join();
  const auto& monitor = FServer->DataMonitor();
  EXPECT_EQ(monitor.FContextOutCounter.load(), monitor.FContextReturnCounter.load());
  EXPECT_EQ(monitor.FSendRequestOutCounter.load(), monitor.FSendRequestReturnCounter.load());
  EXPECT_EQ(monitor.FHandleCreateCounter.load(), monitor.FHandleDestroyCounter.load());

  // Again on the same port, then on another, any number of times.
  for (int round = 0; round < 3; ++round) {
    FServer->Start(round == 1 ? 0 : port);
    if (round != 1) {
      EXPECT_EQ(FServer->Port(), port);
    }
    EXPECT_TRUE(FServer->Active());
    auto client = Connect();
    EXPECT_TRUE(wire::Ok(client.Call(wire::Request(6)).get()));
    FServer->SafeStop();
  }
  // Start while active restarts.
  FServer->Start(0);
  FServer->Start(0);
  EXPECT_TRUE(FServer->Active());
  auto client = Connect();
  EXPECT_TRUE(wire::Ok(client.Call(wire::Request(6)).get()));
}

TEST_F(UploadServerTest, PortInUseFailsAndLeavesTheServerInactive) {
  TCoderTcpServer other;
  EXPECT_THROW(other.Start(FServer->Port()), std::system_error);
  EXPECT_FALSE(other.Active());
}

// --- the next request read by the worker that answered the last -----------------------

// A client's next block comes at once, while the worker still waits for it, or after
// the worker has given the socket back; either way it is served in order.
TEST_F(UploadServerTest, ClientsPausingBetweenRequestsAreServedEitherWay) {
  for (const auto pause : {0ms, 1ms, 10ms, 40ms}) {
    SCOPED_TRACE(pause.count());
    auto client = Connect();
    const Bytes content = Pattern(4 * 65536 + 77, static_cast<unsigned>(pause.count()));
    const std::string name = "pause" + std::to_string(pause.count()) + ".jpg";
    for (std::size_t start = 0; start < content.size(); start += 65536) {
      const std::size_t n = std::min<std::size_t>(65536, content.size() - start);
      auto reply = client.Call(UploadBlock("p", name, static_cast<std::int64_t>(start),
                                           Bytes(content.begin() + static_cast<std::ptrdiff_t>(start),
                                                 content.begin() + static_cast<std::ptrdiff_t>(start + n)),
                                           start + n == content.size()));
      ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
      std::this_thread::sleep_for(pause);
    }
    auto info = client.Call(wire::Request(3, {{"catalog", std::string("p")}, {"fileName", name}}));
    EXPECT_EQ(wire::Int(info.get(), "info.size"), static_cast<std::int64_t>(content.size()));
    std::this_thread::sleep_for(pause);
    auto down = client.Call(DownloadBlock("p", name, 0));
    EXPECT_EQ(wire::Bin(down.get(), "data"), content);
  }
}

// A peer that goes away while a worker waits for its next request is noticed at once,
// its descriptor closed exactly once, and the server goes on serving.
TEST_F(UploadServerTest, PeerLeavingWhileAWorkerWaitsIsNoticed) {
  constexpr int kPeers = 40;  // more than the workers allowed to wait
  {
    std::vector<std::unique_ptr<wire::Client>> clients;
    for (int i = 0; i < kPeers; ++i) clients.push_back(std::make_unique<wire::Client>(FServer->Port()));
    for (auto& c : clients) c->Send(wire::Request(6));
    for (auto& c : clients) EXPECT_TRUE(wire::Ok(c->Receive().get()));
    // Half of them half-way through a frame.
    const Bytes frame = wire::Frame(wire::Encode(UploadBlock("", "cut.jpg", 0, Bytes(5000, 3), true)));
    for (int i = 0; i < kPeers; i += 2) clients[i]->SendRaw(std::span(frame).first(frame.size() / 2));
  }
  for (int i = 0; i < 300 && FServer->ClientCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(FServer->ClientCount(), 0);
  const auto& m = FServer->DataMonitor();
  EXPECT_EQ(m.FHandleCreateCounter.load(), kPeers);
  EXPECT_EQ(m.FHandleDestroyCounter.load(), kPeers);
  EXPECT_EQ(m.FPostWSARecvCounter.load(), m.FResponseWSARecvCounter.load());
  EXPECT_FALSE(fs::exists(FStore / "cut.jpg"));
  auto client = Connect();
  EXPECT_TRUE(wire::Ok(client.Call(wire::Request(6)).get()));
}

// Replies too big for the socket at once go out through the I/O side while the worker
// keeps reading the requests behind them.
TEST_F(UploadServerTest, LargeRepliesQueueWhileRequestsKeepComing) {
  const Bytes content = Pattern(4 << 20, 9);
  WriteBytes(FStore / "big.jpg", content);
  wire::Client client(FServer->Port(), 65536);
  constexpr int kCount = 24;
  Bytes stream;
  for (int i = 0; i < kCount; ++i) {
    const Bytes frame = wire::Frame(wire::Encode(DownloadBlock("", "big.jpg", (i % 4) * 1048576)));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  client.SendRaw(stream);
  std::this_thread::sleep_for(200ms);  // the replies pile up unread
  // Most of them wait on the server: the client takes 64 KiB, the kernel a few MiB.
  EXPECT_LT(FServer->DataMonitor().FSentSize.load(), std::int64_t{kCount} * 1048576 / 2);
  // Reading a little lets the server's write go on. It must never wait on this client
  // with an I/O thread: new connections, spread over all of them, are served meanwhile.
  auto first = client.Receive();
  {
    std::vector<std::unique_ptr<wire::Client>> others;
    for (int i = 0; i < 2 * TCoderTcpServer::kWorkerCount; ++i)
      others.push_back(std::make_unique<wire::Client>(FServer->Port()));
    for (auto& other : others) other->Send(wire::Request(6));
    for (auto& other : others) EXPECT_TRUE(wire::Ok(other->Receive(3s).get()));
  }
  ASSERT_EQ(wire::Bin(first.get(), "data"), Bytes(content.begin(), content.begin() + 1048576));

  for (int i = 1; i < kCount; ++i) {
    auto reply = client.Receive();
    const auto start = static_cast<std::ptrdiff_t>((i % 4) * 1048576);
    ASSERT_EQ(wire::Bin(reply.get(), "data"), Bytes(content.begin() + start, content.begin() + start + 1048576)) << i;
  }
  EXPECT_TRUE(wire::Ok(client.Call(wire::Request(6)).get()));
}

// Stopping while workers wait on their connections ends those waits.
TEST_F(UploadServerTest, SafeStopWhileWorkersWaitForRequests) {
  std::vector<std::unique_ptr<wire::Client>> clients;
  for (int round = 0; round < 3; ++round) {
    clients.clear();
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<wire::Client>(FServer->Port()));
    for (auto& c : clients) EXPECT_TRUE(wire::Ok(c->Call(wire::Request(6)).get()));
    FServer->SafeStop();
    EXPECT_EQ(FServer->ClientCount(), 0);
    for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
    FServer->Start(0);
  }
  // Every socket of every round was closed by its stop, once.
  const auto& m = FServer->DataMonitor();
  EXPECT_EQ(m.FHandleCreateCounter.load(), 24);
  EXPECT_EQ(m.FHandleDestroyCounter.load(), 24);
}

// --- statistics -------------------------------------------------------------------------

TEST_F(UploadServerTest, CountersFollowTheirMeanings) {
  auto& m = FServer->DataMonitor();
  EXPECT_EQ(m.FAcceptExObjectCounter, 1);
  std::int64_t sent = 0;
  std::int64_t received = 0;
  {
    auto a = Connect();
    auto b = Connect();
    for (int i = 0; i < 5; ++i) {
      for (auto* c : {&a, &b}) {
        const Bytes frame = wire::Frame(wire::Encode(wire::Request(6, {{"i", std::int64_t{i}}})));
        c->SendRaw(frame);
        sent += static_cast<std::int64_t>(frame.size());
        auto payload = c->ReceiveFrame();
        ASSERT_TRUE(payload);
        received += static_cast<std::int64_t>(payload->size() + 10);
      }
    }
    EXPECT_EQ(FServer->ClientCount(), 2);
    EXPECT_EQ(m.FMaxOnlineCount, 2);
  }
  for (int i = 0; i < 200 && FServer->ClientCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(FServer->ClientCount(), 0);

  EXPECT_EQ(m.FRecvSize, sent);
  EXPECT_EQ(m.FSentSize, received);
  EXPECT_GE(m.FResponseWSARecvCounter, 10);
  EXPECT_EQ(m.FPostWSARecvCounter, m.FResponseWSARecvCounter);  // all closed: none outstanding
  EXPECT_EQ(m.FPushSendQueueCounter, 10);
  EXPECT_EQ(m.FPostSendObjectCounter, 10);
  EXPECT_EQ(m.FResponseSendObjectCounter, 10);
  EXPECT_EQ(m.FPostWSASendCounter, 10);
  EXPECT_EQ(m.FResponseWSASendCounter, 10);
  EXPECT_EQ(m.FSendRequestAbortCounter, 0);
  EXPECT_EQ(m.FSendRequestOutCounter, 10);
  EXPECT_EQ(m.FSendRequestReturnCounter, 10);
  EXPECT_GE(m.FSendRequestCreateCounter, 1);
  EXPECT_LE(m.FSendRequestCreateCounter, 2);
  EXPECT_EQ(m.FHandleCreateCounter, 2);
  EXPECT_EQ(m.FHandleDestroyCounter, 2);
  EXPECT_EQ(m.FContextCreateCounter, 2);
  EXPECT_EQ(m.FContextOutCounter, 2);
  EXPECT_EQ(m.FContextReturnCounter, 2);
  EXPECT_EQ(m.FResponseWSAAcceptExCounter, 2);
  EXPECT_EQ(m.FPostWSAAcceptExCounter, 3);  // the next accept waits

  // A pooled context is lent again without being created.
  {
    auto c = Connect();
    EXPECT_TRUE(wire::Ok(c.Call(wire::Request(6)).get()));
  }
  for (int i = 0; i < 200 && FServer->ClientCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m.FContextCreateCounter, 2);
  EXPECT_EQ(m.FContextOutCounter, 3);

  m.Clear();
  EXPECT_EQ(m.FRecvSize, 0);
  EXPECT_EQ(m.FSentSize, 0);
  EXPECT_EQ(m.FPostWSARecvCounter, 0);
  EXPECT_EQ(m.FResponseWSARecvCounter, 0);
  EXPECT_EQ(m.FPostWSASendCounter, 0);
  EXPECT_EQ(m.FResponseWSASendCounter, 0);
  EXPECT_EQ(m.FContextCreateCounter, 0);
  EXPECT_EQ(m.FSendRequestCreateCounter, 0);
  EXPECT_EQ(m.FPushSendQueueCounter, 0);
  EXPECT_EQ(m.FResponseSendObjectCounter, 0);
  // The others stay.
  EXPECT_EQ(m.FContextOutCounter, 3);
  EXPECT_EQ(m.FPostSendObjectCounter, 11);
  EXPECT_EQ(m.FSendRequestOutCounter, 11);
  EXPECT_EQ(m.FHandleCreateCounter, 3);
  EXPECT_EQ(m.FMaxOnlineCount, 2);

  // Starting clears again.
  auto c = Connect();
  EXPECT_TRUE(wire::Ok(c.Call(wire::Request(6)).get()));
  FServer->Start(0);
  EXPECT_EQ(m.FRecvSize, 0);
  EXPECT_EQ(m.FPushSendQueueCounter, 0);
  EXPECT_NE(FServer->WorkerStateReport().find("IO工作线程:7"), std::string::npos);
  EXPECT_EQ(FServer->WorkerCount(), 7);
}

// ---------------------------------------------------------------- limits

// Waits (bounded) until the condition holds; its last value.
template <class Condition>
bool Eventually(Condition aCondition, std::chrono::milliseconds aLimit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + aLimit;
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() >= deadline) return aCondition();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The decode budget is the server's option: a request that the default budget takes is
// refused under a small one with an error reply and counted, and the connection
// serves on; a wider document than the default's takes a larger one.
TEST_F(UploadServerTest, DocumentBudgetIsAnOption) {
  // 40,000 map entries of two bytes each: far below the default budget's allowance in
  // frame bytes, far above it decoded.
  constexpr std::uint32_t kEntries = 40'000;
  Bytes wide{0xDF, static_cast<std::uint8_t>(kEntries >> 24), static_cast<std::uint8_t>(kEntries >> 16),
             static_cast<std::uint8_t>(kEntries >> 8), static_cast<std::uint8_t>(kEntries)};
  for (std::uint32_t i = 0; i < kEntries; ++i) wide.insert(wide.end(), {0xA0, 0x00});
  const auto request = wire::Request(6, {{"a", std::int64_t{42}}, {"t", std::string(300, 't')}});
  struct TCase {
    const char* Label;
    TMsgPackBudget Budget;
    bool RequestServed, WideServed;
  } cases[] = {
      {"default", {}, true, false},
      {"small", {1, 0}, false, false},
      {"large", {8, 64 << 20}, true, true},
  };
  for (const auto& c : cases) {
    TUploadServerOptions options;
    options.DocumentBudget = c.Budget;
    Restart({.Limits = options});
    const auto refusedBefore = FServer->DataMonitor().FTooWideDocumentCounter.load();
    auto client = Connect();
    auto reply = client.Call(request);
    EXPECT_EQ(wire::Ok(reply.get()), c.RequestServed) << c.Label;
    if (!c.RequestServed) {
      EXPECT_NE(wire::Message(reply.get()).find("MessagePack document too wide"), std::string::npos)
          << c.Label << ": " << wire::Message(reply.get());
    }
    client.SendRaw(wire::Frame(wide));
    reply = client.Receive();
    EXPECT_EQ(wire::Ok(reply.get()), c.WideServed) << c.Label << ": " << wire::Message(reply.get());
    EXPECT_EQ(FServer->DataMonitor().FTooWideDocumentCounter - refusedBefore,
              int(!c.RequestServed) + int(!c.WideServed))
        << c.Label;
    // The connection serves on after a refusal.
    reply = client.Call(wire::Request(6));
    EXPECT_EQ(wire::Ok(reply.get()), c.RequestServed) << c.Label;
  }
}

#ifndef _WIN32  // descriptor limits are Linux's: Windows has no count of handles to respect
// 1,100 idle connections under a limit of 1024 descriptors: connections beyond the cap
// are closed at once and a second port answers meanwhile; with a cap above the
// descriptor limit, accepting fails and is retried. Either way the server lives and
// answers again once the idle ones are gone.
TEST_F(UploadServerTest, IdleConnectionsPastTheDescriptorLimitNeverEndTheServer) {
  testing::TDescriptorLimitScope limit;
  if (limit.Original().rlim_max < 1200) GTEST_SKIP() << "hard descriptor limit below 1200";
  testing::TIdleConnectionHolder idle;  // before the limit is lowered
  ASSERT_TRUE(limit.Set(1024, limit.Original().rlim_max));
  struct Case {
    const char* Label;
    int MaxConnections;  // 0: derived
    bool Refused;        // closed at once beyond the cap, else accept failures
  } cases[] = {{"derived cap", 0, true}, {"cap above the descriptor limit", 5000, false}};
  for (const auto& c : cases) {
    TUploadServerOptions options;
    options.MaxConnections = c.MaxConnections;
    Restart({.Limits = options});
    TCoderTcpServer other({.Limits = options, .InternalLogDirectory = FRoot / "log"});
    other.Start(0);
    if (c.MaxConnections == 0) {
      // The descriptors less a reserve of 128, half for each port, two for each connection.
      EXPECT_EQ(FServer->MaxConnections(), (1024 - 128) / 2 / 2) << c.Label;
    }
    {
      ASSERT_TRUE(idle.Open(FServer->Port(), 1100)) << c.Label;
      const auto& m = FServer->DataMonitor();
      if (c.Refused) {
        EXPECT_TRUE(Eventually([&] { return m.FConnectionRefusedCounter >= 1100 - FServer->MaxConnections(); }))
            << c.Label;
        EXPECT_EQ(FServer->ClientCount(), FServer->MaxConnections()) << c.Label;
        // The other port still has descriptors to serve with.
        wire::Client second(other.Port());
        EXPECT_TRUE(wire::Ok(second.Call(wire::Request(6)).get())) << c.Label;
      } else {
        // Every descriptor is taken (by this process's clients as well): accepting
        // fails and is retried.
        EXPECT_TRUE(Eventually([&] { return m.FAcceptFailureCounter > 0; })) << c.Label;
      }
      EXPECT_TRUE(FServer->Active()) << c.Label;
      idle.Release();
    }
    EXPECT_TRUE(Eventually([&] { return FServer->ClientCount() == 0; })) << c.Label;
    // The backlog left by failed accepts drains: a new client is served in the end.
    EXPECT_TRUE(Eventually([&] {
      try {
        auto client = Connect();
        return wire::Ok(client.Call(wire::Request(6)).get());
      } catch (const std::exception&) {
        return false;
      }
    })) << c.Label;
  }
}
#endif

TEST_F(UploadServerTest, PipelinedDownloadsNeverReadAreClosed) {
  const Bytes picture = Pattern(1 << 20, 5);
  WriteBytes(FStore / "big" / "p.jpg", picture);
  struct Case {
    const char* Label;
    std::size_t MaxSendQueueBytes;
    std::chrono::milliseconds SendTimeout;
    int Requests;
  } cases[] = {{"past the queue's bytes", 2 << 20, 0ms, 16}, {"unread too long", 32 << 20, 300ms, 8}};
  for (const auto& c : cases) {
    TUploadServerOptions options;
    options.MaxSendQueueBytes = c.MaxSendQueueBytes;
    options.SendTimeout = c.SendTimeout;
    Restart({.Limits = options});
    wire::Client client(FServer->Port(), 4096);
    for (int i = 0; i < c.Requests; ++i) client.Send(DownloadBlock("big", "p.jpg", 0));
    const auto& m = FServer->DataMonitor();
    const auto& counter = c.SendTimeout.count() == 0 ? m.FSendQueueOverflowCounter : m.FSendTimeoutCounter;
    const int before = counter;
    EXPECT_TRUE(Eventually([&] { return counter == before + 1; })) << c.Label;
    EXPECT_TRUE(Eventually([&] { return FServer->ClientCount() == 0; })) << c.Label;
    // Every reply's memory went back.
    EXPECT_EQ(m.FSendRequestOutCounter.load(), m.FSendRequestReturnCounter.load()) << c.Label;
    EXPECT_TRUE(client.WaitClosed()) << c.Label;
    // A client that reads is served as before.
    wire::Client reader(FServer->Port(), 4096);
    for (int i = 0; i < 3; ++i) reader.Send(DownloadBlock("big", "p.jpg", 0));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wire::Ok(reader.Receive().get())) << c.Label;
  }
}

// A frame that stops half-way is dropped with its connection once FrameTimeout passes
// without a byte; one that keeps coming, however slowly, is not. An idle connection is
// closed only when IdleTimeout is set.
// One upload holds its part from its first block to its last: a second upload of the
// name, on another connection of this server or from another process (another node over
// the shared tree), is refused until the first has finished, ended its connection, or
// sent nothing for FrameTimeout. Per block, a start-0 block of the second upload had
// emptied the first one's part between its blocks, and the first one's last block was
// acknowledged for a mix of the two.
TEST_F(UploadServerTest, AnUploadHoldsItsPartFromFirstToLastBlock) {
  TUploadServerOptions options;
  options.FrameTimeout = 400ms;
  Restart({.Limits = options});
  const Bytes first = Pattern(300000, 21);
  const Bytes second = Pattern(300000, 22);
  const auto block = [](const Bytes& content, std::size_t from, std::size_t n, bool eof) {
    return UploadBlock("held", "p.jpg", static_cast<std::int64_t>(from),
                       Bytes(content.begin() + static_cast<std::ptrdiff_t>(from),
                             content.begin() + static_cast<std::ptrdiff_t>(from + n)),
                       eof);
  };
  const auto busy = [](const msgpack::object_handle& reply) {
    return !wire::Ok(reply.get()) &&
           wire::Message(reply.get()).find("being used by another process") != std::string::npos;
  };
  const fs::path picture = FStore / "held" / "p.jpg";
  const fs::path part = fs::path(picture) += ".temp";
  const auto waitForClients = [&](int count) {
    for (int i = 0; i < 500 && FServer->ClientCount() > count; ++i) std::this_thread::sleep_for(10ms);
    return FServer->ClientCount() == count;
  };

  auto b = Connect();
  {
    auto a = Connect();
    ASSERT_TRUE(wire::Ok(a.Call(block(first, 0, 100000, false)).get()));
    EXPECT_TRUE(busy(b.Call(block(second, 0, 100000, false))));
    EXPECT_TRUE(busy(b.Call(block(second, 100000, 100000, false))));
    // Another process cannot take the part's lock either.
    EXPECT_EQ(TOtherPartLock().Take(part), TPartFile::TOpen::Busy) << "another process took the held part's lock";
    ASSERT_TRUE(wire::Ok(a.Call(block(first, 100000, 100000, false)).get()));
    ASSERT_TRUE(wire::Ok(a.Call(block(first, 200000, 100000, true)).get()));
    EXPECT_EQ(ReadBytes(picture), first);
    // Finished: the other upload goes through.
    ASSERT_TRUE(Upload(b, "held", "p.jpg", second, 100000));
    EXPECT_EQ(ReadBytes(picture), second);

    // A connection that ends lets its part go.
    ASSERT_TRUE(wire::Ok(a.Call(block(first, 0, 100000, false)).get()));
    EXPECT_TRUE(busy(b.Call(block(second, 0, 100000, false))));
  }
  ASSERT_TRUE(waitForClients(1));
  ASSERT_TRUE(Upload(b, "held", "p.jpg", second, 100000));
  EXPECT_EQ(ReadBytes(picture), second);

  // An upload silent for FrameTimeout lets its part go; its next block then finds the
  // part another upload's.
  auto c = Connect();
  ASSERT_TRUE(wire::Ok(c.Call(block(first, 0, 100000, false)).get()));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(wire::Ok(b.Call(block(second, 0, 100000, false)).get()));
  EXPECT_FALSE(wire::Ok(c.Call(block(first, 100000, 100000, false)).get()));
  EXPECT_FALSE(wire::Ok(c.Call(block(first, 200000, 100000, true)).get()));
  ASSERT_TRUE(wire::Ok(b.Call(block(second, 100000, 100000, false)).get()));
  ASSERT_TRUE(wire::Ok(b.Call(block(second, 200000, 100000, true)).get()));
  EXPECT_EQ(ReadBytes(picture), second);
  EXPECT_FALSE(fs::exists(part));
}

// An upload's later blocks reuse the names its first one resolved, only while they name
// the same file below the same storage directory: a block that changes any of the three
// is a block of another file (here one with no part, so refused as a start past its
// end), and the upload then goes on where it was.
TEST_F(UploadServerTest, LaterBlocksResolveAgainWhenTheirNamesChange) {
  const fs::path otherStore = FRoot / "other" / "store";
  fs::create_directories(otherStore / "c");
  const Bytes content = Pattern(300000, 23);
  const auto block = [&](const std::string& catalog, const std::string& name, std::size_t from) {
    return UploadBlock(catalog, name, static_cast<std::int64_t>(from),
                       Bytes(content.begin() + static_cast<std::ptrdiff_t>(from),
                             content.begin() + static_cast<std::ptrdiff_t>(from + 100000)),
                       from == 200000);
  };
  struct Case {
    const char* What;
    std::string Catalog, Name, Storage;
    bool SameFile;
  };
  const std::string store = Utf8FromPath(FStore) + "/";
  const std::vector<Case> cases = {
      {"another catalog", "d", "p.jpg", store, false},
      {"another name", "c", "q.jpg", store, false},
      {"another storage directory", "c", "p.jpg", Utf8FromPath(otherStore) + "/", false},
      {"other text for the same file", "c\\", "./p.jpg", store, true},
  };
  auto client = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_TRUE(wire::Ok(client.Call(block("c", "p.jpg", 0)).get()));
    PublishStorageDir(c.Storage);
    auto reply = client.Call(block(c.Catalog, c.Name, 100000));
    PublishStorageDir(store);
    if (c.SameFile) {
      ASSERT_TRUE(wire::Ok(reply.get())) << wire::Message(reply.get());
    } else {
      EXPECT_FALSE(wire::Ok(reply.get()));
      EXPECT_NE(wire::Message(reply.get()).find("起始位置不合法"), std::string::npos) << wire::Message(reply.get());
      ASSERT_TRUE(wire::Ok(client.Call(block("c", "p.jpg", 100000)).get()));
    }
    ASSERT_TRUE(wire::Ok(client.Call(block("c", "p.jpg", 200000)).get()));
    EXPECT_EQ(ReadBytes(FStore / "c" / "p.jpg"), content);
    EXPECT_FALSE(fs::exists(FStore / "d" / "p.jpg.temp"));
    EXPECT_FALSE(fs::exists(FStore / "c" / "q.jpg.temp"));
    EXPECT_FALSE(fs::exists(otherStore / "c" / "p.jpg.temp"));
    fs::remove(FStore / "c" / "p.jpg");
  }
}

// A connection's held part is written only while its name still denotes it: once the
// part has been renamed, replaced, or moved away with its bill directory (the scanner
// filing the bill), the next block finds no part of its upload and is refused, and the
// moved file keeps what it had.
TEST_F(UploadServerTest, AHeldPartIsLetGoOnceItsNameDenotesAnotherFile) {
  const Bytes content = Pattern(300000, 23);
  const fs::path bill = FStore / "S01-U07" / "A-K9";
  const fs::path part = bill / "p.jpg.temp";
  struct TCase {
    const char* Name;
    std::function<void()> Change;
    fs::path Moved;  // where the written part went, if anywhere
  };
  const std::vector<TCase> cases = {
      {"bill directory filed",
       [&] {
         fs::create_directories(FStore / "uploaded" / "S01-U07");
         fs::rename(bill, FStore / "uploaded" / "S01-U07" / "A-K9");
       },
       FStore / "uploaded" / "S01-U07" / "A-K9" / "p.jpg.temp"},
      {"part renamed", [&] { fs::rename(part, bill / "q.jpg"); }, bill / "q.jpg"},
      {"another part put at the name",
       [&] {
         WriteBytes(bill / "other", Bytes(5, 0xAA));
         fs::rename(bill / "other", part);
       },
       {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(FStore);
    fs::create_directories(FStore);
    auto client = Connect();
    ASSERT_TRUE(wire::Ok(
        client.Call(UploadBlock("S01-U07\\A-K9", "p.jpg", 0, Bytes(content.begin(), content.begin() + 100000), false))
            .get()));
    c.Change();
    const auto reply = client.Call(
        UploadBlock("S01-U07\\A-K9", "p.jpg", 100000, Bytes(content.begin() + 100000, content.begin() + 200000), true));
    EXPECT_FALSE(wire::Ok(reply.get()));
    EXPECT_EQ(wire::Message(reply.get()), "(p.jpg)起始位置不合法!");
    if (!c.Moved.empty()) {
      EXPECT_EQ(ReadBytes(c.Moved), Bytes(content.begin(), content.begin() + 100000));
    }
    EXPECT_FALSE(fs::exists(bill / "p.jpg"));
  }
}

TEST_F(UploadServerTest, StalledFramesAndIdleConnectionsAreClosed) {
  TUploadServerOptions options;
  options.FrameTimeout = 300ms;
  Restart({.Limits = options});
  const Bytes frame = wire::Frame(wire::Encode(UploadBlock("", "stall.jpg", 0, Bytes(2000, 1), true)));
  wire::Client stalled = Connect();
  stalled.SendRaw(std::span(frame).first(20));
  wire::Client slow = Connect();
  wire::Client idle = Connect();
  for (std::size_t sent = 0; sent < 12; ++sent) {
    slow.SendRaw(std::span(frame).subspan(sent, 1));
    std::this_thread::sleep_for(100ms);  // a third of the limit between bytes
  }
  EXPECT_TRUE(stalled.WaitClosed(5s));
  const auto& m = FServer->DataMonitor();
  EXPECT_EQ(m.FFrameTimeoutCounter, 1);
  slow.SendRaw(std::span(frame).subspan(12));
  EXPECT_TRUE(wire::Ok(slow.Receive().get()));
  EXPECT_TRUE(wire::Ok(idle.Call(wire::Request(6)).get()));  // idle, but no idle limit
  EXPECT_EQ(m.FIdleTimeoutCounter, 0);

  options.IdleTimeout = 300ms;
  Restart({.Limits = options});
  wire::Client idleNow = Connect();
  EXPECT_TRUE(wire::Ok(idleNow.Call(wire::Request(6)).get()));
  EXPECT_TRUE(idleNow.WaitClosed(5s));
  EXPECT_EQ(FServer->DataMonitor().FIdleTimeoutCounter, 1);
}

// Behind a trusted proxy the client its header names is the one UploadAllow sees; the
// proxy's own connection without a whole header is closed, and a frame straight after
// the header (in the same segment, or the header trickling in) is served.
TEST_F(UploadServerTest, ATrustedProxyNamesTheClientThatUploadAllowSees) {
  TUploadAccessOptions access;
  access.ProxyFrom = TAddressList::Parse("127.0.0.1");
  access.Allow = TAddressList::Parse("192.0.2.0/24");
  access.ProxyHeaderTimeout = 300ms;
  Restart({.Access = access});
  auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  const Bytes v2{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11,
                 0x00, 0x0C, 192,  0,    2,    7,    127,  0,    0,    1,    0x9C, 0x40, 0x26, 0x0F};
  const Bytes ping = wire::Frame(wire::Encode(wire::Request(6)));
  auto joined = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  wire::Client inV2 = Connect();
  inV2.SendRaw(joined(v2, ping));
  EXPECT_TRUE(wire::Ok(inV2.Receive().get()));
  EXPECT_TRUE(wire::Ok(inV2.Call(wire::Request(6)).get()));

  wire::Client trickle = Connect();
  const Bytes v1 = joined(text("PROXY TCP4 192.0.2.8 127.0.0.1 40000 9983\r\n"), ping);
  for (std::size_t i = 0; i < v1.size(); ++i) trickle.SendRaw(std::span(v1).subspan(i, 1));
  EXPECT_TRUE(wire::Ok(trickle.Receive().get()));

  const auto& m = FServer->DataMonitor();
  wire::Client outside = Connect();
  outside.SendRaw(joined(text("PROXY TCP4 198.51.100.1 127.0.0.1 40000 9983\r\n"), ping));
  EXPECT_TRUE(outside.WaitClosed(5s));
  EXPECT_EQ(m.FRefusedPeerCounter, 1);

  wire::Client bare = Connect();
  bare.SendRaw(ping);
  EXPECT_TRUE(bare.WaitClosed(5s));
  wire::Client silent = Connect();
  EXPECT_TRUE(silent.WaitClosed(5s));
  EXPECT_EQ(m.FFrameTimeoutCounter, 1);
  EXPECT_EQ(m.FRefusedPeerCounter, 1);
  // An allowed client of the proxy still is.
  EXPECT_TRUE(wire::Ok(inV2.Call(wire::Request(6)).get()));
}

// Forced through the hooks: the request runs only once the strand has left the read to
// its worker, and that worker is held inside its next receive while SafeStop closes the
// connection on the strand. The worker wakes, gives the read up, and the stop completes
// with the descriptor closed once.
TEST_F(UploadServerTest, ClosedWhileItsWorkerReceives) {
  std::mutex lock;
  std::condition_variable changed;
  bool handedOver = false, receiving = false, closed = false, release = false;
  const auto waitFor = [&](bool& aFlag) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, 20s, [&] { return aFlag; });
  };
  const auto set = [&](bool& aFlag) {
    std::lock_guard hold(lock);
    aFlag = true;
    changed.notify_all();
  };
  TUploadServerHooks hooks;
  hooks.RequestRuns = [&] { waitFor(handedOver); };
  hooks.HandedOver = [&] { set(handedOver); };
  hooks.WorkerReceives = [&] {
    set(receiving);
    waitFor(release);
  };
  hooks.Closed = [&] { set(closed); };
  Restart({.Hooks = hooks});
  auto client = Connect();
  EXPECT_TRUE(wire::Ok(client.Call(wire::Request(6)).get()));
  ASSERT_TRUE(waitFor(receiving));
  std::thread stopper([&] { FServer->SafeStop(); });
  EXPECT_TRUE(waitFor(closed));
  set(release);
  stopper.join();
  EXPECT_TRUE(client.WaitClosed());
  const auto& m = FServer->DataMonitor();
  EXPECT_EQ(m.FHandleCreateCounter.load(), 1);
  EXPECT_EQ(m.FHandleDestroyCounter.load(), 1);
  EXPECT_EQ(m.FPostWSARecvCounter.load(), m.FResponseWSARecvCounter.load());
  Restart();  // a server without the hooks, which see this test's locals
}

// A lease counts one return however it ends; a spare kept by its borrower was counted
// when it was kept, and going back to the pool later counts nothing more.
TEST(ConnectionPoolsTest, EveryLeaseIsReturnedAndCountedOnce) {
  TIocpDataMonitor m;
  TSendRequestPool pool(m);
  TSendRequestPool::TSpare spare;
  { auto lease = pool.Lend(spare); }
  EXPECT_EQ(m.FSendRequestCreateCounter, 1);
  EXPECT_EQ(pool.Pooled(), 1u);
  spare = pool.Keep(pool.Lend(spare));
  EXPECT_EQ(pool.Pooled(), 0u);
  {
    auto lease = pool.Lend(spare);  // the spare again: no pool, no new object
    EXPECT_FALSE(spare);
    EXPECT_EQ(pool.Pooled(), 0u);
    lease->FFrame.resize(TSendRequestPool::kFrameCapacityMax + 1);
  }
  EXPECT_EQ(pool.Pooled(), 1u);
  spare = pool.Keep(pool.Lend(spare));
  spare.reset();
  EXPECT_EQ(pool.Pooled(), 1u);
  EXPECT_EQ(m.FSendRequestCreateCounter, 1);
  EXPECT_EQ(m.FSendRequestOutCounter, 4);
  EXPECT_EQ(m.FSendRequestReturnCounter, 4);
  // A frame's large storage never stays in the pool.
  auto lease = pool.Lend(spare);
  EXPECT_LE(lease->FFrame.capacity(), TSendRequestPool::kFrameCapacityMax);

  TPayloadPool payloads;
  TMemoryStream* small = nullptr;
  {
    auto stream = payloads.Lend(100);
    stream->Write("abc", 3);
    small = stream.get();
    auto large = payloads.Lend(TPayloadPool::kCapacityMax + 1);
    large->Reserve(TPayloadPool::kCapacityMax + 1);
  }
  auto again = payloads.Lend(100);  // the small one, emptied; the large one was dropped
  EXPECT_EQ(again.get(), small);
  EXPECT_EQ(again->Size(), 0u);
  auto fresh = payloads.Lend(100);
  EXPECT_NE(fresh.get(), small);
  EXPECT_LE(fresh->Capacity(), TPayloadPool::kCapacityMax);
}

TEST(DataMonitorTest, RatesOverTheInterval) {
  TIocpDataMonitor m;
  m.FResponseWSARecvCounter = 100;
  m.CalcSpeed(1000);  // opens the first interval
  EXPECT_EQ(m.FSpeed_WSARecvResponse, 0);
  m.FResponseWSARecvCounter = 400;
  m.FResponseWSASendCounter = 50;
  m.CalcSpeed(3000);
  EXPECT_EQ(m.FSpeed_WSARecvResponse, 150);
  EXPECT_EQ(m.FSpeed_WSASendResponse, 25);
  m.CalcSpeed(3000);  // no time passed: rates stay
  EXPECT_EQ(m.FSpeed_WSARecvResponse, 150);
  m.Clear();
  m.CalcSpeed(4000);  // counts restarted from zero: negative once
  EXPECT_EQ(m.FSpeed_WSARecvResponse, -400);
  m.CalcSpeed(0xFFFFFFFFu);
  m.FResponseWSARecvCounter = 10;
  m.CalcSpeed(999);  // across the tick counter's wrap: 1000 ms
  EXPECT_EQ(m.FSpeed_WSARecvResponse, 10);
}

}  // namespace
}  // namespace picserver
