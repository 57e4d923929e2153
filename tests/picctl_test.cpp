// End-to-end: picctl and the client library against the real picserverd in temp homes
// on free loopback ports.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "client/upload_client.h"
#include "common/ole_date.h"
#include "daemon_process.h"

namespace picserver::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Begins like a JPEG, so that picctl does not warn that it is no picture.
std::string Picture(int seed, std::size_t size) {
  std::string bytes = PictureBytes(seed, size);
  // Overwrites at most the first three bytes and keeps the length: a size of 2 replaces two bytes,
  // and a size of 0 replaces nothing, so the zero-length pictures of the tests stay empty.
  bytes.replace(0, std::min<std::size_t>(3, size),
                std::string("\xFF\xD8\xFF").substr(0, std::min<std::size_t>(3, size)));
  return bytes;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Turns a string of hexadecimal digits into raw bytes, zero bytes included, which a plain C string
// literal could not carry past its first NUL.
std::string HexBytes(std::string_view hex) {
  std::string bytes;
  // Two digits make one byte, so "ffd8" gives two bytes. The bound i + 1 drops a lone last digit
  // instead of reading past the end; std::stoi throws on a pair that does not begin with a number.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// A picserverd in a temp home; scanInterval decides how soon uploads are filed.
class TServer {
 public:
  // Servers of one tag share the home; each has an output file of its own.
  TServer(const TTempDir& dir, const std::string& tag, std::chrono::milliseconds scanInterval)
      : FHome(dir / ("home-" + tag)),
        FDaemon(DaemonPath(),
                {"-d", "--home", FHome.string(), "--upload-port", "0", "--browse-port", "0", "--scan-interval-ms",
                 std::to_string(scanInterval.count())},
                dir / ("server-" + tag + "-" + std::to_string(++FStarted) + ".txt")) {
    // A constructor cannot use ASSERT_TRUE, so the outcome is kept here and each test asserts it
    // before it asks for ports or runs picctl.
    Ready = FDaemon.WaitReady();
  }
  // Uploads land here as SHOP-USER/BILL/NAME. Once the scanner has filed them they are found under
  // "uploaded" with the same relative path, so a test must know which of the two states it looks
  // at.
  fs::path Storage() const { return FHome / "ServerPhoto"; }
  TDaemon& Daemon() { return FDaemon; }
  // Both ports are requested as 0, so the system chooses them and they are known only from the
  // running daemon. A server started again on the same home gets new ones, so take the address
  // from the server object that is running now.
  std::vector<std::string> Address() const {
    return {"--port", std::to_string(FDaemon.UploadPort()), "--http-port", std::to_string(FDaemon.BrowsePort())};
  }
  // Holds the result of WaitReady; while it is false the ports of Address mean nothing.
  bool Ready = false;

 private:
  // Counts the servers started by the whole test process, not per tag, so that a second server on
  // the same home does not write over the output of the first.
  static inline int FStarted = 0;
  // Must stay declared before FDaemon: members are initialised in the order of declaration, and
  // the command line of FDaemon is built from this path.
  fs::path FHome;
  TDaemon FDaemon;
};

struct TRun {
  // Starts at a value that no exit status (0 to 255) and no negated signal number can have, so a
  // run that never took place cannot pass for one that did.
  int Code = -1000;
  std::string Output;
};

// Takes the first list by value and appends the second, so shared lists such as the upload options
// of a bill can be extended again and again without being changed. The order of arguments is kept.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs one picctl command to its end, with a limit of two minutes, and hands back its exit code
// and text. Tests that must act while picctl is still at work start a TDaemon of their own
// instead.
TRun Picctl(const TTempDir& dir, const std::vector<std::string>& args) {
  // Numbers the output files across all tests of the process, so that the text of one run is not
  // mixed with that of another in the same directory.
  static int runs = 0;
  const auto [code, output] = RunDaemon(PICCTL_PATH, args, dir / ("picctl-" + std::to_string(++runs) + ".txt"), 120s);
  return {code, output};
}

// A tree shaped like the storage directory; returns relative path -> bytes.
std::map<std::string, std::string> MakeTree(const fs::path& root,
                                            std::initializer_list<std::pair<std::string, std::size_t>> files) {
  // Files are numbered from 1 in the order of the list, and the number is the seed of their bytes,
  // so two files of equal size are still made from different seeds. The returned map is ordered by
  // path, not by the list.
  std::map<std::string, std::string> out;
  int seed = 0;
  for (const auto& [relative, size] : files) {
    fs::create_directories((root / relative).parent_path());
    out[relative] = Picture(++seed, size);
    WriteFile(root / relative, out[relative]);
  }
  return out;
}

// Waits until every picture is catalogued and served by its digest; the served bytes.
bool WaitServed(std::uint16_t browsePort, const std::map<std::string, std::string>& pictures,
                std::chrono::seconds limit = 60s) {
  // One deadline covers the whole set, not one picture: with 60 seconds and four pictures, time
  // spent on the first is gone for the others.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (const auto& [relative, bytes] : pictures) {
    for (;;) {
      const THttpReply reply = HttpGet(browsePort, "/GetImage/hash/" + Sha1Upper(bytes));
      if (reply.Status == 200) {
        // A reply of 200 with other bytes is a final failure and is not tried again. Another
        // status is taken to mean that the scanner has not filed the picture yet, and is polled.
        if (reply.Body != bytes) return false;
        break;
      }
      // Tested after the request, so that every picture reached is asked for at least once even if
      // the ones before it used up the time.
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
  }
  return true;
}

// Follows one tree through its whole life on one server: sent, filed, listed, read back, skipped
// by a second run, deleted, restored. The steps build on each other, so moving one changes what
// the later ones find.
TEST(Picctl, UploadTreeIsFiledByTheScannerAndServedByteExact) {
  TTempDir dir("picctl-tree");
  // The sizes are picked around the block size of 65536 used below: 700'000 bytes need eleven
  // blocks (ten full ones make 655'360), 30'000 fit in part of one, 65'536 fill exactly one, and
  // one file is empty.
  const auto pictures = MakeTree(dir / "tree", {{"S01-U07/A-K1/46011.5.jpg", 700'000},
                                                {"S01-U07/A-K1/46011.6.jpg", 30'000},
                                                {"S01-U07/B-K-2/46012.25.jpg", 0},
                                                {"S02-U01/A-K3/46013.jpg", 65'536}});
  // The scanner runs every 100 ms while the pictures arrive: it files what is complete
  // and leaves the parts of what is still arriving.
  TServer server(dir, "a", 100ms);
  ASSERT_TRUE(server.Ready) << server.Daemon().Output();
  const TRun run =
      Picctl(dir, Join({"upload-tree", (dir / "tree").string(), "-j", "3", "--block-size", "65536"}, server.Address()));
  EXPECT_EQ(run.Code, 0) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "4 uploaded, 0 skipped (already stored), 0 failed, 0 refused")) << run.Output;
  // The tree is given with slashes, but picctl reports the name as the server knows it, with
  // backslashes.
  EXPECT_TRUE(Contains(run.Output, "uploaded S01-U07\\B-K-2\\46012.25.jpg")) << run.Output;
  // The end of the upload does not mean that the scanner has filed the pictures. This wait has to
  // come before the files are looked for under "uploaded".
  EXPECT_TRUE(WaitServed(server.Daemon().BrowsePort(), pictures)) << server.Daemon().Output();
  for (const auto& [relative, bytes] : pictures)
    EXPECT_EQ(ReadFile(server.Storage() / "uploaded" / relative), bytes) << relative;

  // ls shows the bill's rows; fetch and get read them back.
  const TRun ls = Picctl(dir, Join({"ls", "--key", "K1", "--action", "A"}, server.Address()));
  EXPECT_EQ(ls.Code, 0) << ls.Output;
  EXPECT_TRUE(Contains(ls.Output, "46011.5.jpg") && Contains(ls.Output, "46011.6.jpg")) << ls.Output;
  EXPECT_TRUE(Contains(ls.Output, Sha1Upper(pictures.at("S01-U07/A-K1/46011.5.jpg")))) << ls.Output;
  // The bill B-K-2 is split at its first dash: the action is B and the key keeps its own dash,
  // K-2.
  const TRun json = Picctl(dir, Join({"ls", "--key", "K-2", "--json"}, server.Address()));
  EXPECT_EQ(json.Code, 0) << json.Output;
  EXPECT_TRUE(Contains(json.Output, "\"F_KeyID\":\"K-2\"")) << json.Output;
  // A search without a match is reported with exit code 1 and a message, so that a script can tell
  // it from a list.
  const TRun none = Picctl(dir, Join({"ls", "--key", "K404"}, server.Address()));
  EXPECT_EQ(none.Code, 1);
  EXPECT_TRUE(Contains(none.Output, "no pictures with key K404")) << none.Output;

  const std::string& big = pictures.at("S01-U07/A-K1/46011.5.jpg");
  const TRun fetch =
      Picctl(dir, Join({"fetch", "--hash", Sha1Upper(big), "-o", (dir / "fetched.jpg").string()}, server.Address()));
  EXPECT_EQ(fetch.Code, 0) << fetch.Output;
  EXPECT_EQ(ReadFile(dir / "fetched.jpg"), big);
  // After filing, the catalogue path begins with "uploaded". It is written with slashes here and
  // with backslashes in the rm below; picctl must take both.
  const TRun get =
      Picctl(dir, Join({"get", "46011.5.jpg", "--catalog", "uploaded/S01-U07/A-K1", "-o", (dir / "got.jpg").string()},
                       server.Address()));
  EXPECT_EQ(get.Code, 0) << get.Output;
  EXPECT_EQ(ReadFile(dir / "got.jpg"), big);
  EXPECT_FALSE(fs::exists(dir / "got.jpg.part"));

  // Filed pictures count as stored: a second run sends nothing.
  const TRun again = Picctl(dir, Join({"upload-tree", (dir / "tree").string()}, server.Address()));
  EXPECT_EQ(again.Code, 0) << again.Output;
  EXPECT_TRUE(Contains(again.Output, "0 uploaded, 4 skipped (already stored)")) << again.Output;

  // rm removes the file and the catalogue rows of its digest.
  const std::string& small = pictures.at("S01-U07/A-K1/46011.6.jpg");
  const TRun rm =
      Picctl(dir, Join({"rm", "46011.6.jpg", "--catalog", "uploaded\\S01-U07\\A-K1", "--hash", Sha1Upper(small)},
                       server.Address()));
  EXPECT_EQ(rm.Code, 0) << rm.Output;
  // Both halves of the delete are checked: the file is gone from the disk, and the digest no
  // longer leads to a picture.
  EXPECT_FALSE(fs::exists(server.Storage() / "uploaded/S01-U07/A-K1/46011.6.jpg"));
  EXPECT_EQ(HttpGet(server.Daemon().BrowsePort(), "/GetImage/hash/" + Sha1Upper(small)).Status, 404);

  // The delete kept the picture in the trash (TrashDays defaults to 7); trash restore puts
  // it back, byte for byte, with its row, and the audit log names who did each.
  const TRun trashLs = Picctl(dir, Join({"trash", "ls", "--json"}, server.Address()));
  // Fatal, because the next steps parse this output and take the id for the restore from it.
  ASSERT_EQ(trashLs.Code, 0) << trashLs.Output;
  // The listing holds one JSON object per line. Only one picture has been deleted so far, so the
  // first line is the entry wanted; without a newline, find returns npos and substr takes the
  // whole text.
  const auto entry = nlohmann::json::parse(trashLs.Output.substr(0, trashLs.Output.find('\n')));
  EXPECT_EQ(entry["original"], "uploaded\\S01-U07\\A-K1\\46011.6.jpg");
  EXPECT_EQ(entry["hash"], Sha1Upper(small));
  EXPECT_EQ(entry["rows"], 1);
  EXPECT_EQ(entry["reason"], "delete");
  const TRun restore = Picctl(dir, Join({"trash", "restore", entry["id"].get<std::string>()}, server.Address()));
  EXPECT_EQ(restore.Code, 0) << restore.Output;
  EXPECT_TRUE(Contains(restore.Output, "uploaded\\S01-U07\\A-K1\\46011.6.jpg")) << restore.Output;
  EXPECT_EQ(ReadFile(server.Storage() / "uploaded/S01-U07/A-K1/46011.6.jpg"), small);
  const auto served = HttpGet(server.Daemon().BrowsePort(), "/GetImage/hash/" + Sha1Upper(small));
  EXPECT_EQ(served.Status, 200);
  EXPECT_EQ(served.Body, small);
  // A restored picture leaves the trash, so the list is empty, and a second restore with the same
  // id must fail rather than write the file once more.
  const TRun empty = Picctl(dir, Join({"trash", "ls"}, server.Address()));
  EXPECT_EQ(empty.Code, 0) << empty.Output;
  EXPECT_EQ(empty.Output, "");
  const TRun twice = Picctl(dir, Join({"trash", "restore", entry["id"].get<std::string>()}, server.Address()));
  EXPECT_EQ(twice.Code, 1);
  EXPECT_TRUE(Contains(twice.Output, "回收站中没有此项")) << twice.Output;

  std::map<std::string, std::string> who;  // command: identity
  // The log directory lies beside the storage directory in the home, hence the step up to the
  // parent.
  std::ifstream audit(server.Storage().parent_path() / "log" / "audit.log");
  // Each line is a JSON object of its own, so the log is parsed line by line and not as one
  // document.
  for (std::string line; std::getline(audit, line);) {
    const auto parsed = nlohmann::json::parse(line);
    // Entries for the other pictures of the tree are passed over. A command logged twice for this
    // path leaves the later identity in the map.
    if (parsed["path"] == "uploaded\\S01-U07\\A-K1\\46011.6.jpg") who[parsed["command"]] = parsed["identity"];
  }
  // The whole map is compared, so a further command logged for this picture would fail the test
  // too. Filing is the scanner's own doing; the delete and the restore came over the loopback and
  // carry the client's address.
  EXPECT_EQ(who, (std::map<std::string, std::string>{
                     {"file", "scanner"}, {"delete", "127.0.0.1"}, {"restore", "127.0.0.1"}}));
}

TEST(Picctl, ARunKilledBetweenBlocksIsCompletedByARerunThatSkipsWhatIsStored) {
  TTempDir dir("picctl-rerun");
  // An hour between scans keeps the scanner out of the way: what is uploaded stays under the name
  // it was sent with, where the checks below read it. Other tests pass the same interval for the
  // same reason.
  TServer server(dir, "r", 3'600'000ms);
  ASSERT_TRUE(server.Ready) << server.Daemon().Output();
  // Sorted names: the small pictures go first, then the large one slowly.
  const auto pictures = MakeTree(dir / "tree", {{"S01-U07/A-K1/46011.1.jpg", 10'000},
                                                {"S01-U07/A-K1/46011.2.jpg", 20'000},
                                                {"S01-U07/A-K1/46011.9.jpg", 2'000'000}});
  // While blocks are arriving the server writes to the final name plus ".temp"; the final name
  // appears with the last block.
  const fs::path part = server.Storage() / "S01-U07/A-K1/46011.9.jpg.temp";
  {
    // One connection sends the files one after another, and small blocks under a rate limit
    // stretch the large upload, so that the loop below can catch it half done.
    TDaemon client(
        PICCTL_PATH,
        Join({"upload-tree", (dir / "tree").string(), "-j", "1", "--block-size", "16384", "--limit-rate", "400000"},
             server.Address()),
        dir / "killed.txt");
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::error_code ec;
    // More than 100'000 bytes means that six blocks of 16'384 (98'304 bytes) are in and a seventh
    // has begun, far from the 2'000'000 of the file. If the part vanishes between the two calls,
    // file_size with an error code returns the largest value instead of throwing; the loop then
    // ends and the ASSERT below decides.
    while (!(fs::exists(part, ec) && fs::file_size(part, ec) > 100'000) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(part)) << client.Output();
    ::kill(client.Pid(), SIGKILL);
    // WaitExit gives the negated signal number for a process ended by a signal, which shows that
    // the client was killed and had not already finished by itself.
    EXPECT_EQ(client.WaitExit(), -SIGKILL);
  }
  EXPECT_FALSE(fs::exists(server.Storage() / "S01-U07/A-K1/46011.9.jpg")) << "no stored name before the last block";

  // Runs without the rate limit and with the default block size: completing the upload must not
  // depend on the options of the run that was killed.
  const TRun rerun = Picctl(dir, Join({"upload-tree", (dir / "tree").string()}, server.Address()));
  EXPECT_EQ(rerun.Code, 0) << rerun.Output;
  EXPECT_TRUE(Contains(rerun.Output, "skipped, already stored: S01-U07\\A-K1\\46011.1.jpg")) << rerun.Output;
  EXPECT_TRUE(Contains(rerun.Output, "uploaded S01-U07\\A-K1\\46011.9.jpg")) << rerun.Output;
  // The two small pictures were complete before the kill and are skipped; the large one has only
  // its part, which must not count as stored.
  EXPECT_TRUE(Contains(rerun.Output, "1 uploaded, 2 skipped")) << rerun.Output;
  for (const auto& [relative, bytes] : pictures) EXPECT_EQ(ReadFile(server.Storage() / relative), bytes) << relative;
  // The leftover of the killed run must be used up or replaced by the rerun, not left beside the
  // finished picture.
  EXPECT_FALSE(fs::exists(part));

  // --force sends them all again.
  const TRun forced = Picctl(dir, Join({"upload-tree", (dir / "tree").string(), "--force", "-q"}, server.Address()));
  EXPECT_EQ(forced.Code, 0) << forced.Output;
  EXPECT_EQ(forced.Output, "") << "--quiet prints nothing when all goes well";
}

TEST(Picctl, AServerThatGoesAwayEndsTheRunWithOneReason) {
  TTempDir dir("picctl-gone");
  TServer server(dir, "g", 3'600'000ms);
  ASSERT_TRUE(server.Ready) << server.Daemon().Output();
  // Filled by a loop and written out below, because MakeTree takes a list fixed in the source.
  std::map<std::string, std::string> pictures;
  // Four bills of ten pictures give 40 files of 50'000 bytes, 2'000'000 bytes in all. The seed
  // bill * 10 + i runs from 0 to 39 without a repeat.
  for (int bill = 0; bill < 4; ++bill)
    for (int i = 0; i < 10; ++i)
      pictures["S01-U07/A-K" + std::to_string(bill) + "/4601" + std::to_string(i) + ".jpg"] =
          Picture(bill * 10 + i, 50'000);
  for (const auto& [relative, bytes] : pictures) {
    fs::create_directories((dir / "tree" / relative).parent_path());
    WriteFile(dir / "tree" / relative, bytes);
  }
  TDaemon client(PICCTL_PATH,
                 Join({"upload-tree", (dir / "tree").string(), "-j", "2", "--limit-rate", "200000"}, server.Address()),
                 dir / "client.txt");
  const auto end = std::chrono::steady_clock::now() + 60s;
  // Waits for the first finished picture, so that the server leaves in the middle of the run, with
  // something sent and much still to send. Stopping it earlier would test a server that was never
  // reached.
  while (!Contains(client.Output(), "uploaded ") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  // Stop returns the exit code of the daemon: it must shut down in good order although a client is
  // still sending.
  EXPECT_EQ(server.Daemon().Stop(), 0);
  EXPECT_EQ(client.WaitExit(), 1) << client.Output();
  // The reason given is the failed attempt to connect, since nothing listens on the port any more.
  // The text compared stops before the port number, which differs from run to run.
  EXPECT_TRUE(Contains(client.Output(), "stopped: cannot connect to 127.0.0.1:")) << client.Output();
  EXPECT_TRUE(Contains(client.Output(), "files not sent (run the same command again to send them)")) << client.Output();
}

TEST(Picctl, OnATerminalProgressIsOneBarRedrawnInPlace) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script(1) is not installed";
  TTempDir dir("picctl-tty");
  TServer server(dir, "t", 3'600'000ms);
  ASSERT_TRUE(server.Ready) << server.Daemon().Output();
  MakeTree(dir / "tree", {{"S01-U07/A-K1/46011.1.jpg", 300'000}, {"S01-U07/A-K1/46011.2.jpg", 300'000}});
  // script takes the command as one string and gives it to a shell, so the words are joined by
  // spaces here; paths holding spaces or quotes would fall apart.
  std::string command = std::string(PICCTL_PATH) + " upload-tree " + (dir / "tree").string() + " --limit-rate 2000000";
  for (const auto& a : server.Address()) command += " " + a;
  // script(1) gives picctl a terminal for its standard error.
  const auto [code, output] = RunDaemon("/usr/bin/script", {"-qec", command, "/dev/null"}, dir / "tty.txt", 120s);
  EXPECT_EQ(code, 0) << output;
  // A carriage return, the terminal sequence that erases to the end of the line, then the opening
  // bracket of the bar: this is what draws the new bar over the old one.
  EXPECT_TRUE(Contains(output, "\r\033[K[")) << output;
  EXPECT_TRUE(Contains(output, "2/2 files") && Contains(output, " left")) << output;
  EXPECT_FALSE(Contains(output, "uploaded S01-U07")) << "no per-file lines under the bar";
  EXPECT_TRUE(Contains(output, "2 uploaded, 0 skipped (already stored), 0 failed, 0 refused")) << output;
}

TEST(Picctl, VerifyCatchesAStoredFileThatDiffersFromTheOneSent) {
  TTempDir dir("picctl-verify");
  TServer server(dir, "v", 3'600'000ms);
  ASSERT_TRUE(server.Ready) << server.Daemon().Output();
  const std::string bytes = Picture(7, 600'000);
  WriteFile(dir / "46011.5.jpg", bytes);
  const fs::path part = server.Storage() / "S01-U07/A-K1/46011.5.jpg.temp";
  // Started without waiting for its end, and slowed by the rate limit, because the test must
  // change the server's part while blocks are still being sent.
  TDaemon client(PICCTL_PATH,
                 Join({"upload", "--shop", "S01", "--user", "U07", "--bill", "A-K1", (dir / "46011.5.jpg").string(),
                       "--block-size", "16384", "--limit-rate", "600000"},
                      server.Address()),
                 dir / "client.txt");
  // Once the first blocks are in, the server-side part is changed under the client.
  const auto end = std::chrono::steady_clock::now() + 60s;
  std::error_code ec;
  // Past 50'000 bytes the byte at offset 100 has long been written, so no later block will put the
  // right value back over the change.
  while (!(fs::exists(part, ec) && fs::file_size(part, ec) > 50'000) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(part)) << client.Output();
  {
    // Opened for reading and writing together, which changes the file in place; std::ios::out
    // alone would empty it. The block around it closes the stream, so that the change is written
    // out before the client is waited for.
    std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    // Inverting all eight bits gives a byte that surely differs from the one sent, while the
    // length stays the same. A check of the size alone would not notice it.
    f.put(static_cast<char>(~bytes[100]));
  }
  EXPECT_EQ(client.WaitExit(), 1) << client.Output();
  EXPECT_TRUE(Contains(client.Output(), "differs from the file sent")) << client.Output();
  // The message must hold the digest of the local file, so that the user can compare it with what
  // the server has.
  EXPECT_TRUE(Contains(client.Output(), Sha1Upper(bytes))) << client.Output();
  EXPECT_TRUE(Contains(client.Output(), "0 uploaded, 0 skipped (already stored), 1 failed")) << client.Output();

  // The differing file is not taken for the stored one: a re-run sends it again.
  const TRun rerun =
      Picctl(dir, Join({"upload", "--shop", "S01", "--user", "U07", "--bill", "A-K1", (dir / "46011.5.jpg").string()},
                       server.Address()));
  EXPECT_EQ(rerun.Code, 0) << rerun.Output;
  EXPECT_EQ(ReadFile(server.Storage() / "S01-U07/A-K1/46011.5.jpg"), bytes);
}

TEST(Picctl, NamesTheScannerWouldNotFileAreRefusedBeforeAnythingIsSent) {
  TTempDir dir("picctl-names");
  TServer server(dir, "n", 3'600'000ms);
  ASSERT_TRUE(server.Ready) << server.Daemon().Output();
  // The first six files each break another rule for names or places, and the last one fits them
  // all. That gives the 1 uploaded and 6 refused expected below.
  MakeTree(dir / "tree", {{"S01-U07/A-K1/photo.jpg", 100},
                          {"S01-U07/A-K1/46011.5.png", 100},
                          {"S01-U07/46011.5.jpg", 100},
                          {"S01-U07/A-K1/sub/46011.5.jpg", 100},
                          {"tmp-S-U/A-K1/46011.5.jpg", 100},
                          {"S01-U07/K1/46011.5.jpg", 100},
                          {"S01-U07/A-K1/46011.7.jpg", 100}});
  const TRun run = Picctl(dir, Join({"upload-tree", (dir / "tree").string()}, server.Address()));
  EXPECT_EQ(run.Code, 1) << run.Output;
  // One reason for each of the six refused files, so that a refusal for the wrong cause is noticed
  // and not only the count.
  for (const char* reason :
       {"\"photo.jpg\" is not named by an OLE-date stamp", "\"46011.5.png\" does not end in \".jpg\"",
        "not in a bill directory", "lies below its bill directory", "begins with \"tmp-\"",
        "the bill \"K1\" is not ACTION-KEY"})
    EXPECT_TRUE(Contains(run.Output, reason)) << reason << "\n" << run.Output;
  EXPECT_TRUE(Contains(run.Output, "1 uploaded, 0 skipped (already stored), 0 failed, 6 refused")) << run.Output;
  EXPECT_FALSE(fs::exists(server.Storage() / "S01-U07/A-K1/photo.jpg"));

  // --name and --stamp give a picture a name that is filed.
  WriteFile(dir / "holiday.png", Picture(3, 5000));
  const TRun refused =
      Picctl(dir, Join({"upload", "--shop", "S01", "--user", "U07", "--bill", "A-K2", (dir / "holiday.png").string()},
                       server.Address()));
  EXPECT_EQ(refused.Code, 1);
  EXPECT_TRUE(Contains(refused.Output, "use --stamp or --name")) << refused.Output;
  // Even the bill directory is missing, which shows that the refusal came before the first block
  // and not from the server.
  EXPECT_FALSE(fs::exists(server.Storage() / "S01-U07/A-K2")) << "nothing was sent";
  const TRun named = Picctl(dir, Join({"upload", "--shop", "S01", "--user", "U07", "--bill", "A-K2", "--name",
                                       "46100.25.jpg", (dir / "holiday.png").string()},
                                      server.Address()));
  EXPECT_EQ(named.Code, 0) << named.Output;
  EXPECT_TRUE(fs::exists(server.Storage() / "S01-U07/A-K2/46100.25.jpg"));
  const TRun stamped = Picctl(dir, Join({"upload", "--shop", "S01", "--user", "U07", "--bill", "A-K3", "--stamp",
                                         (dir / "holiday.png").string()},
                                        server.Address()));
  EXPECT_EQ(stamped.Code, 0) << stamped.Output;
  int files = 0;
  // The test does not know the exact name picctl chose, so it walks the directory and checks what
  // it finds.
  for (const auto& f : fs::directory_iterator(server.Storage() / "S01-U07/A-K3")) {
    ++files;
    // The stamp is the local file's modification time, to the millisecond.
    const auto modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(fs::last_write_time(dir / "holiday.png")));
    // An OLE date counts days, so 1/86400000 is one millisecond. stem() takes off only the last
    // extension: "46011.5.jpg" gives "46011.5", which is the whole number.
    EXPECT_NEAR(std::stod(f.path().stem().string()), ToOleDate(modified), 1.0 / 86400000) << f.path();
    // The local file is holiday.png, yet the name given by the stamp must end in ".jpg", the
    // ending that is accepted for filing.
    EXPECT_EQ(f.path().extension(), ".jpg");
  }
  // Without this count an empty directory would pass, since the loop above would check nothing.
  EXPECT_EQ(files, 1);

  // The shop and the user are joined by a dash into one directory name such as S01-U07, so a shop
  // that holds a dash itself could not be split off again.
  const TRun badShop = Picctl(
      dir, Join({"upload", "--shop", "S-1", "--user", "U", "--bill", "A-K", (dir / "holiday.png").string(), "--stamp"},
                server.Address()));
  EXPECT_EQ(badShop.Code, 1);
  EXPECT_TRUE(Contains(badShop.Output, "holds \"-\"")) << badShop.Output;
}

// A directory of the tree that cannot be listed is refused by its own name while the walk
// goes on: the other bills are sent (with -j 1 in the order of the sorted paths, which
// the walk keeps while it sends), nothing of the locked one is, and a re-run once it can
// be read sends what it holds and skips the rest.
TEST(Picctl, ADirectoryThatCannotBeListedIsRefusedAndTheRestOfTheTreeIsSent) {
  TTempDir dir("picctl-walk");
  TServer server(dir, "w", 3'600'000ms);
  ASSERT_TRUE(server.Ready) << server.Daemon().Output();
  // Root reads any directory: as root, picctl runs as nobody.
  std::vector<std::string> as;
  // Permission bits do not stop root, so the locked directory would be listed after all and the
  // test would prove nothing.
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv(1) is not installed";
    as = {"--reuid=65534", "--regid=65534", "--clear-groups", PICCTL_PATH};
  }
  // "A-K1" before "A-K1-2", which a comparison of whole path texts would turn ('-' < '/').
  const std::vector<std::string> sent{"S01-U07/A-K1/46011.1.jpg",   "S01-U07/A-K1/46011.2.jpg",
                                      "S01-U07/A-K1-2/46011.3.jpg", "S01-U07/A-K3/46011.6.jpg",
                                      "S01-U07/A-K9/46011.7.jpg",   "S02-U01/B-K1/46011.8.jpg"};
  // The expected paths are used by index, so the tree and the expected order cannot drift apart.
  // The two pictures of A-K2 are named only here, as they must not be sent by the first run.
  const auto pictures = MakeTree(dir / "tree", {{sent[0], 30'000},
                                                {sent[1], 30'000},
                                                {sent[2], 30'000},
                                                {"S01-U07/A-K2/46011.4.jpg", 30'000},
                                                {"S01-U07/A-K2/46011.5.jpg", 30'000},
                                                {sent[3], 30'000},
                                                {sent[4], 30'000},
                                                {sent[5], 30'000}});
  using fs::perms;
  // The temp directory may be closed to others. When picctl runs as nobody it needs to pass
  // through it and read the tree, so the rights are added from the top down.
  fs::permissions(dir.Path(), perms::others_read | perms::others_exec, fs::perm_options::add);
  // Done before A-K2 is locked: the walk needs to enter every directory, and its own additions
  // would open the locked one again. Directories also get the execute bit, without which their
  // entries cannot be reached.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "tree"))
    fs::permissions(entry.path(), perms::others_read | (entry.is_directory() ? perms::others_exec : perms::none),
                    fs::perm_options::add);
  const fs::path locked = dir / "tree/S01-U07/A-K2";
  // Replaces the whole mode instead of adding to it, so that an ordinary user who owns the
  // directory is shut out as well as nobody.
  fs::permissions(locked, perms::none);
  // Stands in for Picctl in this test, with output files of its own prefix, because the program
  // started differs when the test runs as root.
  auto picctl = [&](const std::vector<std::string>& args) {
    static int runs = 0;
    const std::string output = (dir / ("walk-" + std::to_string(++runs) + ".txt")).string();
    // setpriv changes the ids and then becomes the command it was given, so the exit code is that
    // of picctl.
    const auto [code, text] = as.empty() ? RunDaemon(PICCTL_PATH, args, output, 120s)
                                         : RunDaemon("/usr/bin/setpriv", Join(as, args), output, 120s);
    return TRun{code, text};
  };

  const TRun run = picctl(Join({"upload-tree", (dir / "tree").string(), "-j", "1"}, server.Address()));
  EXPECT_EQ(run.Code, 1) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "refused " + locked.string() + ": cannot list it: Permission denied")) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "6 uploaded, 0 skipped (already stored), 0 failed, 1 refused")) << run.Output;
  std::size_t last = 0;
  for (const std::string& relative : sent) {
    std::string wire = relative;
    std::replace(wire.begin(), wire.end(), '/', '\\');
    // The blank and bracket after the name belong to the report line of a finished file, so a
    // mention of the path in another message is not taken for it.
    const std::size_t at = run.Output.find("uploaded " + wire + " (");
    // Each report must stand no earlier than the one before it. With one connection that is the
    // order in which the files were sent.
    EXPECT_TRUE(at != std::string::npos && at >= last) << relative << " in order\n" << run.Output;
    // A missing line leaves the mark where it was, so one lost file is reported once and does not
    // spoil the order check of those after it.
    last = at == std::string::npos ? last : at;
    EXPECT_EQ(ReadFile(server.Storage() / relative), pictures.at(relative)) << relative;
  }
  EXPECT_FALSE(fs::exists(server.Storage() / "S01-U07/A-K2")) << "nothing of the locked bill was sent";

  // Gives the owner back full rights and lets others list and enter, so that the rerun can read
  // the bill whether picctl runs as the owner or as nobody.
  fs::permissions(locked, perms::owner_all | perms::others_read | perms::others_exec);
  const TRun rerun = picctl(Join({"upload-tree", (dir / "tree").string()}, server.Address()));
  EXPECT_EQ(rerun.Code, 0) << rerun.Output;
  // The tree holds eight pictures: the two of the bill that was locked are sent now, the six of
  // the first run are skipped.
  EXPECT_TRUE(Contains(rerun.Output, "2 uploaded, 6 skipped (already stored), 0 failed, 0 refused")) << rerun.Output;
  for (const auto& [relative, bytes] : pictures) EXPECT_EQ(ReadFile(server.Storage() / relative), bytes) << relative;
}

// Certificates made by the openssl command line: an authority (NAME.pem, NAME.key), and
// a server certificate it signs for 127.0.0.1 and localhost.
void MakeCertificates(const fs::path& dir, const std::string& ca, const std::string& server) {
  const std::string d = dir.string();
  WriteFile(dir / "server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // Three steps: a self-signed authority, then a key and a request for the server, then the
  // signing of that request with the names from server.ext. They are chained by && so that one
  // failure stops the rest and shows in the exit status.
  const std::string script =
      "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + ca +
      ".key -out " + ca + ".pem -days 2 -subj /CN=" + ca +
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + server + ".key -out " + server +
      ".csr -subj /CN=localhost && openssl x509 -req -in " + server + ".csr -CA " + ca + ".pem -CAkey " + ca +
      ".key -CAcreateserial -out " + server + ".pem -days 2 -extfile server.ext && chmod 600 " + server + ".key";
  // The script is wrapped in single quotes, so neither it nor the directory may contain one. A
  // failure here leaves only this function, not the test that called it; the test then fails at
  // its later checks.
  ASSERT_EQ(std::system(("sh -c '" + script + "' >/dev/null 2>&1").c_str()), 0) << script;
}

// The browsing service's HTTPS port through curl, trusting ca: whether the page came.
bool HttpsPageServed(const TTempDir& dir, std::uint16_t port, const fs::path& ca) {
  static int runs = 0;
  // With -f curl fails on an HTTP error as well as on a certificate that ca did not sign, so true
  // means that both the trust and the page were right. Its own limit of 20 seconds ends it well
  // before the 60 of RunDaemon.
  return RunDaemon("/usr/bin/curl",
                   {"-sf", "--max-time", "20", "-o", "/dev/null", "--cacert", ca.string(),
                    "https://127.0.0.1:" + std::to_string(port) + "/"},
                   dir / ("curl-" + std::to_string(++runs) + ".txt"), 60s)
             .first == 0;
}

TEST(Picctl, SpeaksTlsToTheTlsPortAndSighupTakesNewFilesAndRights) {
  TTempDir dir("picctl-tls");
  // Must be the path that TServer builds from the tag "t" below: the certificates and the settings
  // have to be in the home before the constructor starts the daemon.
  const fs::path home = dir / "home-t";
  fs::create_directories(home);
  MakeCertificates(home, "ca", "server");
  // A second authority and server certificate, kept outside the home. It first serves as the wrong
  // one, and later takes the place of the one in use.
  MakeCertificates(dir.Path(), "ca2", "server2");
  // The settings file needs the port numbers before the daemon starts, so they are chosen here
  // instead of being asked from the daemon afterwards.
  const std::uint16_t tlsPort = FreePort(), httpsPort = FreePort();
  // The certificate and key are named without a directory and are found in the home, where the
  // renewed files later take the same names.
  WriteFile(home / "picserverd.ini", "[Server]\nUploadTlsPort=" + std::to_string(tlsPort) +
                                         "\nBrowseTlsPort=" + std::to_string(httpsPort) +
                                         "\n[Tls]\nCertificate=server.pem\nPrivateKey=server.key\n");
  TServer server(dir, "t", 3'600'000ms);
  ASSERT_TRUE(server.Ready) << server.Daemon().Output();
  EXPECT_TRUE(HttpsPageServed(dir, httpsPort, home / "ca.pem"));
  // The counterpart of the check above: without it, a client that trusts everything would pass
  // too.
  EXPECT_FALSE(HttpsPageServed(dir, httpsPort, dir / "ca2.pem"));
  WriteFile(dir / "46011.5.jpg", Picture(5, 300'000));
  const std::vector<std::string> tls = {"--port", std::to_string(tlsPort), "--ca", (home / "ca.pem").string()};
  const TRun upload = Picctl(
      dir, Join({"upload", "--shop", "S01", "--user", "U07", "--bill", "A-K1", (dir / "46011.5.jpg").string()}, tls));
  EXPECT_EQ(upload.Code, 0) << upload.Output;
  EXPECT_EQ(ReadFile(server.Storage() / "S01-U07/A-K1/46011.5.jpg"), Picture(5, 300'000));
  // The plain port as before.
  EXPECT_EQ(Picctl(dir, Join({"info", "46011.5.jpg", "--catalog", "S01-U07/A-K1"}, server.Address())).Code, 0);
  const TRun wrongCa = Picctl(dir, {"ping", "--port", std::to_string(tlsPort), "--ca", (dir / "ca2.pem").string()});
  EXPECT_EQ(wrongCa.Code, 1) << wrongCa.Output;
  EXPECT_TRUE(Contains(wrongCa.Output, "not trusted")) << wrongCa.Output;

  // The certificate and its key are both replaced before the signal, because they are read
  // together and a new certificate does not fit the old key.
  fs::copy_file(dir / "server2.pem", home / "server.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(dir / "server2.key", home / "server.key", fs::copy_options::overwrite_existing);
  WriteFile(home / "access.ini", "[addr 127.0.0.1, ::1]\nRights=read\n");
  ASSERT_EQ(::kill(server.Daemon().Pid(), SIGHUP), 0);
  const auto end = std::chrono::steady_clock::now() + 20s;
  // The signal is handled some time after kill returns. Waiting for the daemon's own line makes
  // sure that the next connections meet the new files and not the old ones.
  while (!Contains(server.Daemon().Output(), "read again") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(Contains(server.Daemon().Output(), "read again")) << server.Daemon().Output();
  const TRun renewed = Picctl(dir, {"ping", "--port", std::to_string(tlsPort), "--ca", (dir / "ca2.pem").string()});
  EXPECT_EQ(renewed.Code, 0) << renewed.Output;
  // The old authority must be refused now; otherwise the server would still be showing the
  // certificate it had before the signal.
  EXPECT_EQ(Picctl(dir, Join({"ping"}, tls)).Code, 1);
  EXPECT_TRUE(HttpsPageServed(dir, httpsPort, dir / "ca2.pem"));
  EXPECT_FALSE(HttpsPageServed(dir, httpsPort, home / "ca.pem"));
  // access.ini came with the same signal: reading still answers, deleting is refused.
  EXPECT_EQ(Picctl(dir, Join({"info", "46011.5.jpg", "--catalog", "S01-U07/A-K1"}, server.Address())).Code, 0);
  // The digest is the right one, made again from the same seed and size, so the refusal can only
  // come from the rights and not from the comparison of digests.
  const TRun rm = Picctl(
      dir, Join({"rm", "46011.5.jpg", "--catalog", "S01-U07/A-K1", "--hash", Sha1Upper(Picture(5, 300'000)), "-q"},
                server.Address()));
  EXPECT_EQ(rm.Code, 1) << rm.Output;
  EXPECT_TRUE(Contains(rm.Output, "(46011.5.jpg)无权执行此操作:delete")) << rm.Output;
  EXPECT_TRUE(fs::exists(server.Storage() / "S01-U07/A-K1/46011.5.jpg"));
}

TEST(Picctl, ServerErrorTextsAndConnectionFailuresReachTheUser) {
  TTempDir dir("picctl-errors");
  TServer server(dir, "e", 3'600'000ms);
  ASSERT_TRUE(server.Ready) << server.Daemon().Output();
  fs::create_directories(server.Storage() / "S01-U07/A-K1/46011.5.jpg");  // a directory at the final name
  // Three known bytes, so that the size, checksum and digest printed by info can be compared with
  // constants further down.
  WriteFile(server.Storage() / "S01-U07/A-K1/46011.1.jpg", "abc");
  WriteFile(dir / "46011.5.jpg", Picture(1, 1000));
  // One command that must fail and a part of the message it must show. The commands share one
  // server and run in the order of the table.
  struct TCase {
    std::vector<std::string> Args;
    std::string Text;
  } cases[] = {
      {{"get", "46011.9.jpg", "--catalog", "S01-U07/A-K1", "-o", (dir / "x.jpg").string()},
       "the server says: (46011.9.jpg)文件不存在!"},
      {{"info", "../x.jpg", "--catalog", "S01-U07"}, "the server says: (../x.jpg)文件路径不合法!"},
      {{"cp", "46011.9.jpg", "46011.8.jpg", "--catalog", "S01-U07/A-K1"}, "the server says: (46011.9.jpg)文件不存在!"},
      {{"cp", "46011.1.jpg", "no/such/dir.jpg", "--catalog", "S01-U07/A-K1"}, "the server says: System Error.  Code: "},
      {{"upload", "--shop", "S01", "--user", "U07", "--bill", "A-K1", (dir / "46011.5.jpg").string()},
       "the server says: (46011.5.jpg)文件改名失败:"},
      {{"info", "46011.9.jpg", "--catalog", "S01-U07/A-K1"}, "S01-U07\\A-K1\\46011.9.jpg is not on the server"},
  };
  // Each command must end with exit code 1 and pass on the server's own text, which is checked in
  // the language it is sent in.
  for (const auto& c : cases) {
    const TRun run = Picctl(dir, Join(c.Args, server.Address()));
    EXPECT_EQ(run.Code, 1) << c.Args[0] << "\n" << run.Output;
    EXPECT_TRUE(Contains(run.Output, c.Text)) << c.Text << "\n" << run.Output;
  }
  EXPECT_FALSE(fs::exists(dir / "x.jpg.part")) << "a failed download leaves no part";

  const TRun info =
      Picctl(dir, Join({"info", "46011.1.jpg", "--catalog", "S01-U07\\A-K1", "--checksum"}, server.Address()));
  EXPECT_EQ(info.Code, 0) << info.Output;
  // The checksum is the sum of the bytes: "abc" is 97 + 98 + 99 = 294. The SHA-1 is the well-known
  // test value for the same three letters.
  EXPECT_TRUE(Contains(info.Output, "size:     3\nchecksum: 294\nsha1:     A9993E364706816ABA3E25717850C26C9CD0D89D"))
      << info.Output;
  const TRun cp =
      Picctl(dir, Join({"cp", "46011.1.jpg", "46011.2.jpg", "--catalog", "S01-U07\\A-K1"}, server.Address()));
  EXPECT_EQ(cp.Code, 0) << cp.Output;
  EXPECT_EQ(ReadFile(server.Storage() / "S01-U07/A-K1/46011.2.jpg"), "abc");
  const TRun ping = Picctl(dir, Join({"ping"}, server.Address()));
  EXPECT_EQ(ping.Code, 0) << ping.Output;

  // Nothing listens on a port just freed: the message names host and port.
  const std::string closed = std::to_string(FreePort());
  const TRun refused = Picctl(dir, {"ping", "--port", closed});
  EXPECT_EQ(refused.Code, 1);
  EXPECT_TRUE(Contains(refused.Output, "cannot connect to 127.0.0.1:" + closed)) << refused.Output;
  // The same closed port, but reached through the browsing side: the message must name the option
  // --http-port, so that the user knows which of the two ports to correct.
  const TRun refusedHttp = Picctl(dir, {"ls", "--key", "K", "--http-port", closed});
  EXPECT_EQ(refusedHttp.Code, 1);
  EXPECT_TRUE(Contains(refusedHttp.Output, "127.0.0.1:" + closed) && Contains(refusedHttp.Output, "--http-port"))
      << refusedHttp.Output;

  // A tree sent where no upload port answers is one message, after the refusals of its
  // walk, however many connections it may use; a tree with nothing to send asks nothing.
  MakeTree(dir / "tree", {{"S01-U07/A-K1/46011.1.jpg", 1000},
                          {"S01-U07/A-K1/46011.2.jpg", 1000},
                          {"S01-U07/A-K1/photo.jpg", 100},
                          {"S01-U07/A-K2/46011.3.jpg", 1000}});
  // Holds nothing but a refused name, so a run over it has nothing to send and must end without
  // trying the port.
  MakeTree(dir / "refused", {{"S01-U07/A-K1/photo.jpg", 100}});
  const std::string browse = std::to_string(server.Daemon().BrowsePort());
  // Only the first row spells out its type, and the rows after it take it over. The cases are a
  // port where nothing listens, a port that speaks HTTP instead, and a tree that needs no
  // connection at all.
  for (const auto& [tree, port, text] :
       {std::tuple<std::string, std::string, std::string>{"tree", closed,
                                                          "picctl: cannot connect to 127.0.0.1:" + closed},
        {"tree", browse, "picctl: connection to 127.0.0.1:" + browse + " answers HTTP"},
        {"refused", closed, "0 uploaded, 0 skipped (already stored), 0 failed, 1 refused"}}) {
    const TRun run = Picctl(dir, {"upload-tree", (dir / tree).string(), "-j", "8", "--port", port});
    EXPECT_EQ(run.Code, 1) << tree << " " << port << "\n" << run.Output;
    EXPECT_TRUE(Contains(run.Output, text)) << text << "\n" << run.Output;
    EXPECT_TRUE(Contains(run.Output, "refused " + (dir / tree / "S01-U07/A-K1/photo.jpg").string() + ": "))
        << run.Output;
    std::size_t mentions = 0;
    // Counts how often the address appears in the output. With up to eight connections, each
    // reporting its own failure, it would come up several times.
    for (std::size_t at = run.Output.find("127.0.0.1:" + port); at != std::string::npos;
         at = run.Output.find("127.0.0.1:" + port, at + 1))
      ++mentions;
    // One message for the tree that had something to send, and none for the refused one, which
    // shows that no connection was tried.
    EXPECT_EQ(mentions, tree == "tree" ? 1U : 0U) << run.Output;
    EXPECT_FALSE(Contains(run.Output, "stopped:")) << run.Output;
  }

  // Servers that refuse by their settings: read-only, and a small size limit.
  for (const auto& [tag, setting, text] :
       {std::tuple<std::string, std::string, std::string>{
            "ro", "ReadOnly=1", "the server says: (46011.5.jpg)服务器只读,不接受上传、删除和复制!"},
        {"small", "MaxFileSize=500",
         "the server says: (46011.5.jpg)起始位置不合法! (the file is larger than the server's limit (500 bytes))"}}) {
    // The settings must be in place before the server object is made, since its constructor starts
    // the daemon at once. The directory name follows the "home-" plus tag rule of TServer.
    fs::create_directories(dir / ("home-" + tag));
    WriteFile(dir / ("home-" + tag) / "picserverd.ini", "[Server]\n" + setting + "\n");
    TServer refusing(dir, tag, 3'600'000ms);
    ASSERT_TRUE(refusing.Ready) << refusing.Daemon().Output();
    // Sends the same 1000-byte picture to both servers: one refuses it for being read-only, the
    // other because it is above the limit of 500 bytes.
    const TRun run =
        Picctl(dir, Join({"upload", "--shop", "S01", "--user", "U07", "--bill", "A-K1", (dir / "46011.5.jpg").string()},
                         refusing.Address()));
    EXPECT_EQ(run.Code, 1) << setting << "\n" << run.Output;
    EXPECT_TRUE(Contains(run.Output, text)) << text << "\n" << run.Output;
  }

  for (const char* command : {"upload", "upload-tree", "get", "info", "rm", "cp", "ping", "ls", "fetch", "trash"}) {
    // No address is given, so help must work without any server.
    const TRun help = Picctl(dir, {command, "--help"});
    EXPECT_EQ(help.Code, 0) << command;
    EXPECT_TRUE(Contains(help.Output, std::string("Usage: picctl ") + command)) << help.Output;
  }

  // Bad arguments: the subcommand's usage.
  const TRun usage = Picctl(dir, {"rm", "46011.1.jpg"});
  // Exit code 2 stands for a command that was called wrongly, as against 1 for one that was
  // understood and failed.
  EXPECT_EQ(usage.Code, 2);
  EXPECT_TRUE(Contains(usage.Output, "--hash is required")) << usage.Output;
  EXPECT_TRUE(Contains(usage.Output, "catalogue rows of its SHA-1")) << usage.Output;
}

// What a new user met: a wrong digest deleted the file and kept its rows; equal stamps
// replaced one another across runs; other content under a taken name was replaced
// silently; -q only after the command; the browsing port given as --port.
TEST(Picctl, NeverLosesAFileNorDeletesTheWrongOne) {
  TTempDir dir("picctl-safe");
  TServer server(dir, "s", 3'600'000ms);
  ASSERT_TRUE(server.Ready) << server.Daemon().Output();
  // The common front part of the uploads into this bill. The files, further options and the
  // server's address are joined on behind it.
  const std::vector<std::string> bill{"upload", "--shop", "S01", "--user", "U07", "--bill", "A-K1"};
  const fs::path stored = server.Storage() / "S01-U07/A-K1/46011.5.jpg";
  const std::string first = Picture(1, 2000);
  WriteFile(dir / "46011.5.jpg", first);
  // Fatal, because the checks that follow compare the stored file with this first picture to see
  // whether it was touched.
  ASSERT_EQ(Picctl(dir, Join(Join(bill, {(dir / "46011.5.jpg").string()}), server.Address())).Code, 0);
  ASSERT_EQ(ReadFile(stored), first);

  // rm: a digest that is not the file's deletes nothing.
  for (const std::string& digest : {std::string(40, '0'), std::string("<sha1>")}) {
    const TRun rm =
        Picctl(dir, Join({"rm", "46011.5.jpg", "--catalog", "S01-U07/A-K1", "--hash", digest}, server.Address()));
    EXPECT_EQ(rm.Code, 1) << digest << "\n" << rm.Output;
    // The length tells the two cases apart and picks the message expected for each.
    EXPECT_TRUE(Contains(rm.Output, digest.size() == 40 ? "nothing deleted" : "40 hexadecimal digits")) << rm.Output;
    EXPECT_EQ(ReadFile(stored), first) << digest;
  }

  // Other content under a taken name is refused, and replaced only when asked.
  const std::string second = Picture(2, 3000);
  WriteFile(dir / "other" / "46011.5.jpg", second);
  const TRun taken = Picctl(dir, Join(Join(bill, {(dir / "other" / "46011.5.jpg").string()}), server.Address()));
  EXPECT_EQ(taken.Code, 1) << taken.Output;
  EXPECT_TRUE(Contains(taken.Output, "holds other content under this name; nothing sent (--replace")) << taken.Output;
  EXPECT_EQ(ReadFile(stored), first);
  const TRun replaced =
      Picctl(dir, Join(Join(bill, {(dir / "other" / "46011.5.jpg").string(), "--replace"}), server.Address()));
  EXPECT_EQ(replaced.Code, 0) << replaced.Output;
  EXPECT_EQ(ReadFile(stored), second);
  // The digest is that of the second picture, since that is what the name holds after the
  // replacement.
  const TRun rm = Picctl(
      dir, Join({"rm", "46011.5.jpg", "--catalog", "S01-U07\\A-K1", "--hash", Sha1Upper(second)}, server.Address()));
  EXPECT_EQ(rm.Code, 0) << rm.Output;
  EXPECT_FALSE(fs::exists(stored));

  // Files copied with one modification time: told apart within a run and across runs.
  const auto when = fs::last_write_time(dir / "46011.5.jpg");
  std::map<std::string, std::string> sent;
  for (int i = 0; i < 3; ++i) {
    const fs::path file = dir / ("copy" + std::to_string(i) + ".jpg");
    sent[file.string()] = Picture(10 + i, 1000 + i);
    WriteFile(file, sent[file.string()]);
    // Has to follow the write, which would set the modification time anew. With equal times, all
    // three files ask for the same stamp.
    fs::last_write_time(file, when);
  }
  const std::vector<std::string> stamped{"upload", "--shop", "S01", "--user", "U07", "--bill", "A-K2", "--stamp"};
  // Two files of one run compete for the same stamp here; the third comes in a later run and must
  // give way to names already on the server.
  const TRun together =
      Picctl(dir, Join(Join(stamped, {(dir / "copy0.jpg").string(), (dir / "copy1.jpg").string()}), server.Address()));
  EXPECT_EQ(together.Code, 0) << together.Output;
  const TRun later = Picctl(dir, Join(Join(stamped, {(dir / "copy2.jpg").string()}), server.Address()));
  EXPECT_EQ(later.Code, 0) << later.Output;
  // Gathers the contents, not the names. If one file had replaced another, fewer than three
  // different contents would be left.
  std::set<std::string> contents;
  for (const auto& f : fs::directory_iterator(server.Storage() / "S01-U07/A-K2")) contents.insert(ReadFile(f.path()));
  EXPECT_EQ(contents.size(), 3u);
  for (const auto& [file, bytes] : sent) EXPECT_TRUE(contents.contains(bytes)) << file;
  // The same run again sends nothing: each file is found under the name it was given.
  const TRun again =
      Picctl(dir, Join(Join(stamped, {(dir / "copy0.jpg").string(), (dir / "copy1.jpg").string()}), server.Address()));
  // The names had been shifted to keep the files apart, so this passes only if picctl looks for
  // the content under the shifted names too, instead of giving out new ones.
  EXPECT_TRUE(Contains(again.Output, "0 uploaded, 2 skipped")) << again.Output;

  // A camera's capture time names the picture, whatever its file's time says.
  const std::string exifHead = HexBytes(
      "ffd8ffe000044a46ffe1004845786966000049492a0008000000010069870400010000001a000000000000000100039002001400"
      "00002c00000000000000323032343a30353a30362030373a30383a303900ffda00021234");
  // The file's own time is the moment of this write, so a name made from it could not match the
  // date checked below.
  WriteFile(dir / "camera.jpg", exifHead + Picture(20, 500));
  const TRun camera = Picctl(dir, Join({"upload", "--shop", "S01", "--user", "U07", "--bill", "A-K5", "--stamp",
                                        (dir / "camera.jpg").string()},
                                       server.Address()));
  EXPECT_EQ(camera.Code, 0) << camera.Output;
  int cameraFiles = 0;
  for (const auto& f : fs::directory_iterator(server.Storage() / "S01-U07/A-K5")) {
    ++cameraFiles;
    // The expected capture time is 6 May 2024, 07:08:09, and the tolerance is one millisecond,
    // expressed in days.
    EXPECT_NEAR(std::stod(f.path().stem().string()), EncodeOleDate({2024, 5, 6, 7, 8, 9, 0}), 1.0 / 86400000)
        << f.path();
  }
  EXPECT_EQ(cameraFiles, 1);

  // -q before the command as after it; empty files and non-pictures are warned about
  // when they are sent (the second run finds the text file stored and skips it).
  WriteFile(dir / "46011.6.jpg", "");
  WriteFile(dir / "46011.7.jpg", "just some text");
  bool firstRun = true;
  // The same two files with -q before the command and then after it; both places must silence the
  // summary but not the warnings.
  for (const auto& args : {Join({"-q"}, Join(bill, {(dir / "46011.6.jpg").string(), (dir / "46011.7.jpg").string()})),
                           Join(bill, {(dir / "46011.6.jpg").string(), (dir / "46011.7.jpg").string(), "-q"})}) {
    const TRun quiet = Picctl(dir, Join(args, server.Address()));
    EXPECT_EQ(quiet.Code, 0) << quiet.Output;
    EXPECT_FALSE(Contains(quiet.Output, "uploaded,")) << quiet.Output;
    // Expected in both runs: the empty file is warned about again the second time, unlike the text
    // file, which is skipped by then.
    EXPECT_TRUE(Contains(quiet.Output, "46011.6.jpg: it is empty; sending it all the same")) << quiet.Output;
    EXPECT_EQ(Contains(quiet.Output, "46011.7.jpg: it does not begin like a picture"), firstRun) << quiet.Output;
    firstRun = false;
  }

  // The browsing port given as the upload port says which is which.
  const TRun wrongPort = Picctl(dir, {"ping", "--port", std::to_string(server.Daemon().BrowsePort())});
  EXPECT_EQ(wrongPort.Code, 1) << wrongPort.Output;
  EXPECT_TRUE(Contains(wrongPort.Output, "answers HTTP: port " + std::to_string(server.Daemon().BrowsePort()) +
                                             " is picserverd's browsing port (--http-port"))
      << wrongPort.Output;
  // Content a filed bill holds, uploaded into another bill: picctl says where it is and
  // that filing this bill moves it.
  const std::vector<std::string> other{"upload", "--shop", "S02", "--user", "U01", "--bill", "B-K9"};
  WriteFile(dir / "filed.jpg", Picture(30, 1500));
  // Stored under a name that can be filed, so that the next server, which shares this home, has
  // something to file.
  ASSERT_EQ(
      Picctl(dir, Join(Join(bill, {"--name", "46011.9.jpg", (dir / "filed.jpg").string()}), server.Address())).Code, 0);
  // The daemon must have ended before another is started on the same home and storage directory.
  EXPECT_EQ(server.Daemon().Stop(), 0) << server.Daemon().Output();
  TServer filing(dir, "s", 50ms);
  ASSERT_TRUE(filing.Ready) << filing.Daemon().Output();
  // Served, not merely its bill's success line seen: a pass may log that line for the
  // bill's other pictures first.
  ASSERT_TRUE(WaitServed(filing.Daemon().BrowsePort(), {{"S01-U07/A-K1/46011.9.jpg", Picture(30, 1500)}}))
      << filing.Daemon().Output();
  // Asked of a server that files nothing more: one scanning every 50 ms could file the
  // new bill between the upload and picctl's look at the catalogue, and leave no other
  // bill to name.
  EXPECT_EQ(filing.Daemon().Stop(), 0) << filing.Daemon().Output();
  // A third daemon on the same home: it reads the catalogue left by the one before, and with an
  // hour between scans the new upload stays unfiled while picctl asks about it.
  TServer still(dir, "s", 3'600'000ms);
  ASSERT_TRUE(still.Ready) << still.Daemon().Output();
  const TRun again2 =
      Picctl(dir, Join(Join(other, {"--name", "46011.9.jpg", (dir / "filed.jpg").string()}), still.Address()));
  EXPECT_EQ(again2.Code, 0) << again2.Output;
  // The picture is the same content with the same name but goes to another shop, user and bill, so
  // the message must name both the place that holds it and the bill it would move to.
  EXPECT_TRUE(Contains(again2.Output, "already catalogued in bill A-K1 (S01-U07); filing this moves it to B-K9"))
      << again2.Output;
}

TEST(ClientLibrary, BrokenConnectionsAndRefusalsAreErrorsNeverShortFiles) {
  TTempDir dir("client-lib");
  TServer server(dir, "l", 3'600'000ms);
  ASSERT_TRUE(server.Ready) << server.Daemon().Output();
  client::TConnectOptions options;
  options.Port = server.Daemon().UploadPort();
  // The constructor connects, so a server that cannot be reached shows here as an exception; the
  // last line of this test relies on that.
  client::TUploadClient connection(options);
  // Two and a half MiB: with blocks of 1 MiB the upload takes two full blocks and a half one, so
  // the short last block is covered too.
  const std::string bytes = Picture(9, 2'621'440);
  WriteFile(dir / "big.jpg", bytes);
  client::TUploadOptions upload;
  upload.BlockSize = 1 << 20;
  std::vector<std::uint64_t> progress;
  // Keeps each value reported, by reference to the local list, so the list must outlive the
  // uploads that use these options.
  upload.Progress = [&](std::uint64_t taken) { progress.push_back(taken); };
  const auto result = connection.Upload(dir / "big.jpg", "S01-U07\\A-K1", "46011.5.jpg", upload);
  EXPECT_EQ(result.Sha1, Sha1Upper(bytes));
  // The values are running totals and not block sizes: 1'048'576, then 2'097'152, then the full
  // 2'621'440 bytes.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{1 << 20, 2 << 20, 2'621'440}));
  // Download in the server's 1 MiB blocks.
  EXPECT_EQ(connection.Download("S01-U07\\A-K1", "46011.5.jpg", dir / "back.jpg"), bytes.size());
  EXPECT_EQ(ReadFile(dir / "back.jpg"), bytes);
  // Three questions with three kinds of answer: a stored file, a path the server refuses, and a
  // name that does not exist. The results come back in the order asked, and the refusal in the
  // middle must not spoil the one after it.
  const auto infos =
      connection.InfoMany({{"S01-U07\\A-K1", "46011.5.jpg"}, {"..", "x.jpg"}, {"S01-U07\\A-K1", "none.jpg"}});
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_TRUE(infos[0].Info.Exists);
  EXPECT_EQ(infos[0].Info.Size, bytes.size());
  EXPECT_EQ(infos[1].Error, "(..)文件路径不合法!");
  EXPECT_FALSE(infos[2].Info.Exists);
  // A missing file is an ordinary answer and not an error, so the text stays empty; only the
  // refused path carries one.
  EXPECT_EQ(infos[2].Error, "");
  // The same refused path as above: asked singly it throws, whereas InfoMany puts the text into
  // the entry.
  EXPECT_THROW(connection.Info("..", "x.jpg"), client::EServerError);
  // A refused last block, with its check travelling behind it: both replies are read, so
  // the next call gets its own.
  fs::create_directories(server.Storage() / "S01-U07/A-K1/46011.7.jpg");
  EXPECT_THROW(connection.Upload(dir / "big.jpg", "S01-U07\\A-K1", "46011.7.jpg", upload), client::EServerError);
  EXPECT_EQ(connection.Info("S01-U07\\A-K1", "46011.5.jpg").Size, bytes.size());
  EXPECT_TRUE(connection.Connected()) << "a refusal keeps the connection";
  connection.Ping();

  // The server going away mid-download: an error, and no file at the target.
  server.Daemon().Stop();
  EXPECT_THROW(connection.Download("S01-U07\\A-K1", "46011.5.jpg", dir / "lost.jpg"), client::EConnectionError);
  // A lost connection is marked as such, in contrast to the refusal above, after which the same
  // connection could go on.
  EXPECT_FALSE(connection.Connected());
  EXPECT_FALSE(fs::exists(dir / "lost.jpg"));
  EXPECT_FALSE(fs::exists(dir / "lost.jpg.part"));
  // A new client with the same options fails already while it is being made, since the old port no
  // longer answers.
  EXPECT_THROW(client::TUploadClient{options}, client::EConnectionError);
}

}  // namespace
}  // namespace picserver::e2e
