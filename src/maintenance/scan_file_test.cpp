#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "catalogue/catalogue.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_dir.h"
#include "maintenance/maintenance.h"
#include "maintenance/scan_steps.h"
#include "maintenance/testing/test_support.h"

namespace picserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::TBackend;
using fixtures::TTempDir;
using fixtures::WriteFile;

// Counts the scanner's passes and lets a test wait for the next ones.
class TPassCounter {
 public:
  std::function<void()> Hook() {
    return [this] {
      std::lock_guard lock(FLock);
      ++FCount;
      FChanged.notify_all();
    };
  }
  // True when count passes have run; gives up after a generous guard time.
  bool WaitFor(int count) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, 60s, [&] { return FCount >= count; });
  }
  int Count() {
    std::lock_guard lock(FLock);
    return FCount;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FCount = 0;
};

// Tells whether a picture still waited in its bill when a given line reached the outputs.
class TOpeningWitness : public TLogAppender {
 public:
  TOpeningWitness(std::string text, fs::path picture) : FText(std::move(text)), FPicture(std::move(picture)) {}
  void AppendLine(std::string_view line) override {
    if (!line.ends_with("]:" + FText)) return;
    ++FSeen;
    if (fs::exists(FPicture)) ++FSeenWhileWaiting;
  }
  int Seen() const { return FSeen; }
  int SeenWhileWaiting() const { return FSeenWhileWaiting; }

 private:
  std::string FText;
  fs::path FPicture;
  std::atomic<int> FSeen{0};
  std::atomic<int> FSeenWhileWaiting{0};
};

TEST(MaintenanceScanner, IdleScannerStopsAtOnceAndStartsOnlyOnce) {
  TTempDir storage;
  TPassCounter passes;
  TLogCapture log;
  TScanFile scanner(storage.Text(), 1h);
  scanner.SetPassDoneHook(passes.Hook());
  EXPECT_TRUE(scanner.Start());
  EXPECT_TRUE(scanner.Running());
  EXPECT_FALSE(scanner.Start());
  scanner.Stop();  // waiting out the hour would hang the test
  EXPECT_FALSE(scanner.Running());
  scanner.Stop();
  EXPECT_EQ(passes.Count(), 0);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"扫描任务已在运行,忽略本次启动:" + storage.Text()});
}

TEST(MaintenanceScanner, EmptyOrRootStorageDirectoryIsNeverScanned) {
  // Only the start is tried: a pass that did scan the root would move system directories.
  TLogCapture log;
  for (const char* dir : {"", "/"}) {
    TScanFile scanner(dir, 1h);
    EXPECT_TRUE(scanner.Start());
    scanner.Stop();
  }
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"存储目录不可扫描:", "存储目录不可扫描:/"}));
}

TEST(MaintenanceScanner, TaskSlotsKeepOneScanner) {
  TTempDir first, second;
  TLogCapture log;
  TMaintenanceTasks tasks;
  EXPECT_FALSE(tasks.ScannerRunning());
  EXPECT_TRUE(tasks.StartScanner(first.Text(), 1h));
  EXPECT_FALSE(tasks.StartScanner(second.Text(), 1h));
  EXPECT_TRUE(tasks.ScannerRunning());
  tasks.StopScanner();
  EXPECT_FALSE(tasks.ScannerRunning());
  EXPECT_TRUE(tasks.StartScanner(second.Text(), 1h));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"扫描任务已在运行,忽略本次启动:" + first.Text()});
}

using ScannerCatalogueTest = fixtures::TCatalogueTest;

TEST_P(ScannerCatalogueTest, PassesRepeatOnTheDirectoryGivenAtCreation) {
  TTempDir storage, other;
  TPassCounter passes;
  WriteFile(storage.Path() / "S01-U07" / "A-K1" / "43466.5.jpg", "first");
  WriteFile(other.Path() / "S01-U07" / "A-K1" / "43466.5.jpg", "elsewhere");
  TScanFile scanner(storage.Text(), 50ms);
  scanner.SetPassDoneHook(passes.Hook());
  ASSERT_TRUE(scanner.Start());
  // Publishing another storage directory does not reach a running scanner.
  PublishStorageDir(other.Text());
  ASSERT_TRUE(passes.WaitFor(1));
  EXPECT_TRUE(fs::exists(storage.Path() / "uploaded" / "S01-U07" / "A-K1" / "43466.5.jpg"));

  const int seen = passes.Count();
  WriteFile(storage.Path() / "S02-U01" / "B-K2" / "43466.5.jpg", "second");
  ASSERT_TRUE(passes.WaitFor(seen + 2));
  scanner.Stop();
  EXPECT_TRUE(fs::exists(storage.Path() / "uploaded" / "S02-U01" / "B-K2" / "43466.5.jpg"));
  EXPECT_TRUE(fs::exists(other.Path() / "S01-U07" / "A-K1" / "43466.5.jpg"));
  EXPECT_EQ(Catalogue->Rows().size(), 2u);
}

#ifndef _WIN32  // Windows has no named pipes in its file system
TEST_P(ScannerCatalogueTest, StopDuringAPassFinishesItAndEnds) {
  TTempDir storage;
  TPassCounter passes;
  for (int i = 0; i < 8; ++i) {
    WriteFile(storage.Path() / ("S0" + std::to_string(i) + "-U1") / "A-K1" / "43466.5.jpg",
              "bill " + std::to_string(i));
  }
  // A picture that is a pipe holds the pass at its open until the test writes into it.
  const fs::path pipe = storage.Path() / "S09-U1" / "A-K1" / "43466.5.jpg";
  fs::create_directories(pipe.parent_path());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  TScanFile scanner(storage.Text(), 50ms);
  scanner.SetPassDoneHook(passes.Hook());
  ASSERT_TRUE(scanner.Start());
  const int writer = ::open(pipe.c_str(), O_WRONLY);  // returns once the pass opened the pipe
  ASSERT_GE(writer, 0);
  std::atomic<bool> stopped{false};
  auto stopping = std::async(std::launch::async, [&] {
    scanner.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped) << "Stop returned while a pass was in progress";
  ASSERT_EQ(::write(writer, "piped", 5), 5);
  ::close(writer);
  stopping.get();

  EXPECT_EQ(passes.Count(), 1);
  EXPECT_FALSE(scanner.Running());
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(fs::exists(storage.Path() / "uploaded" / ("S0" + std::to_string(i) + "-U1") / "A-K1" / "43466.5.jpg"))
        << i;
  }
  EXPECT_TRUE(fs::exists(storage.Path() / "uploaded" / "S09-U1" / "A-K1"));
  EXPECT_EQ(Catalogue->Rows().size(), 9u);
}

// Two nodes on one catalogue and one storage tree: a bill whose lock another node holds
// is left where it is by this pass, the other bills are filed; once the lock is free the
// next pass files it too. SQLite is one node per home: its bills are never locked.
#endif

TEST_P(ScannerCatalogueTest, ABillLockedByAnotherNodeWaitsForALaterPass) {
  TTempDir storage;
  WriteFile(storage.Path() / "S01-U07" / "A-K1" / "43466.5.jpg", "locked");
  WriteFile(storage.Path() / "S01-U07" / "A-K2" / "43466.5.jpg", "free");
  TScanFile scanner(storage.Text(), 1h);
  const bool shared = GetParam() == TBackend::PostgreSql;
  const fs::path bill = fs::path("S01-U07") / "A-K1";
  // How every filing line names the bill, whatever the system's separator.
  const std::string named = "S01-U07\\A-K1";
  {
    TLogCapture log;
    TCatalogueLock otherNode("bill:S01-U07\\A-K1");
    ASSERT_TRUE(otherNode.Held());
    scanner.ScanPass();
    EXPECT_TRUE(fs::exists(storage.Path() / "uploaded" / "S01-U07" / "A-K2" / "43466.5.jpg"));
    EXPECT_EQ(fs::exists(storage.Path() / bill / "43466.5.jpg"), shared);
    const auto texts = log.Texts();
    const auto skipped = std::count(texts.begin(), texts.end(), "单子正由其他节点处理,本次跳过:" + named);
    EXPECT_EQ(skipped, shared ? 1 : 0) << ::testing::PrintToString(texts);
  }
  TLogCapture log;
  const auto opening =
      std::make_shared<TOpeningWitness>("开始处理单子:" + named, storage.Path() / bill / "43466.5.jpg");
  TSafeLogger::Instance().AddAppender(opening);
  scanner.ScanPass();
  TSafeLogger::Instance().Flush();
  TSafeLogger::Instance().RemoveAppender(opening);
  EXPECT_TRUE(fs::exists(storage.Path() / "uploaded" / bill / "43466.5.jpg"));
  EXPECT_EQ(Catalogue->Rows().size(), 2u);
  if (shared) {
    // The filing between two lines, so that the logs of all nodes show who filed what when.
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{"开始处理单子:" + named, "处理单子成功:" + named, "结束处理单子:" + named}));
    // Written out before the filing begins: a node killed while it files a bill leaves
    // the line that says it held the bill.
    EXPECT_EQ(opening->Seen(), 1);
    EXPECT_EQ(opening->SeenWhileWaiting(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Maintenance, ScannerCatalogueTest, ::testing::Values(TBackend::Sqlite, TBackend::PostgreSql),
                         [](const auto& info) { return fixtures::BackendName(info.param); });

}  // namespace
}  // namespace picserver
