#include "catalogue/db_pool.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "catalogue/dm_data.h"
#include "catalogue/testing/test_support.h"
#include "common/logger.h"

namespace picserver {
namespace {

using namespace std::chrono_literals;
using testing::SampleRecord;

// A catalogue whose connects wait until the test lets them go, for connections made
// after it points home's System.ini at it: for a database server, a listener on
// 127.0.0.1 that takes the connection and never answers; for SQLite, a catalogue file
// that a session of the test holds under an exclusive lock.
class TStalledCatalogue {
 public:
  explicit TStalledCatalogue(const testing::TTestHome& home) : FKind(home.Kind()) {
    if (FKind == TBackendKind::Sqlite) {
      FFile = home.Path() / "stalled.db";
      FHolder = std::make_unique<soci::session>(*soci::factory_sqlite3(), "db=\"" + FFile.string() + "\"");
      *FHolder << "BEGIN EXCLUSIVE";
      home.SetIni("DataBase", "File", "stalled");
      return;
    }
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(FListener, 4) != 0 || ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    home.SetIni("DataBase", "File", "127.0.0.1:" + home.Database());
    home.SetIni("DataBase", "Port", std::to_string(ntohs(address.sin_port)));
  }
  ~TStalledCatalogue() { Release(); }

  // Whether a connect came and waits (looked for during a generous while).
  bool WaitForConnect() {
    for (int i = 0; i < 600; ++i) {
      if (FKind == TBackendKind::Sqlite) {
        if (OpenCount() >= 2) return true;  // the holder's and the waiting connect's
        std::this_thread::sleep_for(50ms);
        continue;
      }
      pollfd p{FListener, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        FAccepted = ::accept(FListener, nullptr, nullptr);
        return FAccepted >= 0;
      }
    }
    return false;
  }

  // Whether the connect still waits: it has neither given up nor been let go.
  bool StillWaiting() {
    if (FKind == TBackendKind::Sqlite) return FHolder != nullptr;
    char buffer[512];
    for (;;) {
      ssize_t n = ::recv(FAccepted, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;  // what the client said first, never answered
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // Lets the waiting connect go on (SQLite) or fail at once (a closed server).
  void Release() {
    if (FHolder) {
      *FHolder << "ROLLBACK";
      FHolder.reset();
    }
    for (int* fd : {&FAccepted, &FListener})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  }

 private:
  int OpenCount() const {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code linkError;
      if (std::filesystem::read_symlink(entry.path(), linkError) == FFile) ++count;
    }
    return count;
  }

  TBackendKind FKind;
  std::filesystem::path FFile;
  std::unique_ptr<soci::session> FHolder;
  int FListener = -1;
  int FAccepted = -1;
};

class DBPoolTest : public testing::TCatalogueTest {
 protected:
  // A clock the test moves by hand.
  std::shared_ptr<std::atomic<std::uint32_t>> FNow = std::make_shared<std::atomic<std::uint32_t>>(1000);
  TTickSource FakeClock() {
    return [now = FNow] { return now->load(); };
  }
  void Advance(std::uint32_t ms) { FNow->fetch_add(ms); }

  // Waits (a bounded while) for the keeper to have done something.
  template <class Condition>
  bool Eventually(Condition condition) {
    // 500 tries 10 ms apart give the keeper about five seconds; the check after the loop covers
    // the last sleep.
    for (int i = 0; i < 500; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }
};

TEST_P(DBPoolTest, InitFillsTheFreeListAndLendsFirstInFirstOut) {
  auto pool = StartPool({5, 0, 30}, FakeClock());
  EXPECT_EQ(pool->Count(), 5);
  std::vector<TDMData*> lent;
  for (int i = 0; i < 5; ++i) lent.push_back(pool->Lock());
  for (TDMData* c : lent) {
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->Connected());
    EXPECT_EQ(c->Tag, 0);
  }
  EXPECT_EQ(std::set<TDMData*>(lent.begin(), lent.end()).size(), 5u);
  // Returned in reverse order, they are lent again in the order they came back.
  for (int i = 4; i >= 0; --i) pool->Unlock(lent[i]);
  for (int i = 4; i >= 0; --i) EXPECT_EQ(pool->Lock(), lent[i]);
  for (TDMData* c : lent) pool->Unlock(c);
  EXPECT_EQ(pool->Count(), 5);
}

TEST_P(DBPoolTest, SixSimultaneousBorrowersTheSixthIsAnExtraConnection) {
  auto pool = StartPool({5, 0, 30});
  std::vector<TDMData*> lent(6, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      lent[i] = pool->Lock();
      ++ready;
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(ready.load(), 6);
  int extras = 0;
  for (TDMData* c : lent) {
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->Connected());
    if (c->Tag == kExtraConnectionTag) ++extras;
  }
  EXPECT_EQ(extras, 1);
  EXPECT_EQ(pool->Count(), 6);
  for (TDMData* c : lent) pool->Unlock(c);
  EXPECT_EQ(pool->Count(), 5);
}

TEST_P(DBPoolTest, ReturnedConnectionsAreStampedAndForeignReturnsRefused) {
  auto pool = StartPool({2, 0, 30}, FakeClock());
  TDMData* c = pool->Lock();
  EXPECT_EQ(c->TimeStamp(), 1000u);
  Advance(1234);
  pool->Unlock(c);
  // The free list held one of two, so the pool kept c instead of destroying it and its stamp can
  // still be read: 1000 + 1234.
  EXPECT_EQ(c->TimeStamp(), 2234u);
  pool->Unlock(nullptr);
  // c now lies in the free list: returning it again is refused and changes nothing.
  EXPECT_THROW(pool->Unlock(c), TCatalogueError);
  EXPECT_EQ(pool->Count(), 2);
  TDMData* a = pool->Lock();
  TDMData* b = pool->Lock();
  // Had the refused return put c in the free list twice, both loans could be the same connection.
  EXPECT_NE(a, b);
  pool->Unlock(a);
  pool->Unlock(b);
}

TEST_P(DBPoolTest, IdleConnectionsAreReplacedKeepingCountAtPoolSize) {
  auto pool = StartPool({5, 0, 30}, FakeClock(), 20ms);
  std::vector<TDMData*> lent;
  for (int i = 0; i < 5; ++i) lent.push_back(pool->Lock());
  std::set<std::uint64_t> original;
  for (TDMData* c : lent) original.insert(c->Serial());
  for (int i = 0; i < 3; ++i) pool->Unlock(lent[i]);  // three free, two lent
  TLogCapture capture;
  // Each new connection loads its settings and so logs one "Database:" line.
  auto made = [&] {
    auto texts = capture.Texts();
    return std::count_if(texts.begin(), texts.end(), [](auto& t) { return t.rfind("Database:", 0) == 0; });
  };
  Advance(29 * 60000 + 59999);  // not yet 30 whole minutes
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(made(), 0);
  Advance(1);
  ASSERT_TRUE(Eventually([&] { return made() >= 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(made(), 3);  // the live total stays at PoolSize: three, not five
  EXPECT_EQ(pool->Count(), 5);
  // Made is not yet free: each replacement connects before it joins the free list, which
  // on a loaded machine takes longer than the pause above.
  ASSERT_TRUE(Eventually([&] { return pool->Usage().Free == 3; }));
  std::vector<TDMData*> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(pool->Lock());
  for (TDMData* c : taken) {
    EXPECT_FALSE(original.count(c->Serial())) << "an idle connection was not replaced";
    EXPECT_TRUE(c->Connected());
    EXPECT_EQ(c->Tag, 0);
  }
  TDMData* extra = pool->Lock();  // the free list is empty now
  EXPECT_EQ(extra->Tag, kExtraConnectionTag);
  EXPECT_EQ(pool->Count(), 6);
  pool->Unlock(extra);
  for (TDMData* c : taken) pool->Unlock(c);
  pool->Unlock(lent[3]);
  pool->Unlock(lent[4]);
  EXPECT_EQ(pool->Count(), 5);
}

TEST_P(DBPoolTest, IdleTimeIsRightAcrossTheTickWrap) {
  // Starts 256 ticks before the 32-bit counter wraps, so the stamp is a large number and the later
  // readings are small ones.
  FNow->store(0xFFFFFF00u);
  auto pool = StartPool({1, 0, 1}, FakeClock(), 20ms);
  TDMData* first = pool->Lock();
  const std::uint64_t firstSerial = first->Serial();
  pool->Unlock(first);
  TLogCapture capture;
  auto made = [&] {
    auto texts = capture.Texts();
    return std::count_if(texts.begin(), texts.end(), [](auto& t) { return t.rfind("Database:", 0) == 0; });
  };
  Advance(0x200);  // wraps to 0x100: 512 ms idle, far from a minute
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(made(), 0);
  // 512 + 60,000 ms is one whole minute idle, which meets the limit of 1.
  Advance(60000);
  ASSERT_TRUE(Eventually([&] { return made() == 1; }));
  TDMData* replaced = pool->Lock();
  EXPECT_NE(replaced->Serial(), firstSerial);
  EXPECT_TRUE(replaced->Connected());
  pool->Unlock(replaced);
  EXPECT_EQ(pool->Count(), 1);
}

TEST_P(DBPoolTest, KeeperErrorsAreLoggedAndTheNextCycleGoesOn) {
  auto failing = std::make_shared<std::atomic<bool>>(false);
  auto now = FNow;
  // The keeper asks the clock only while it walks a non-empty free list, so the one connection
  // must stay unlent for the error to occur. The throw comes before anything is moved out of the
  // list, which keeps the count at 1.
  TTickSource clock = [now, failing] {
    if (failing->load()) throw std::runtime_error("clock broke");
    return now->load();
  };
  auto pool = StartPool({1, 0, 30}, clock, 20ms);
  TLogCapture capture;
  failing->store(true);
  ASSERT_TRUE(Eventually([&] {
    auto texts = capture.Texts();
    return std::find(texts.begin(), texts.end(), "TLoopThread.Execute clock broke") != texts.end();
  }));
  // Lock and Unlock read the same clock and would throw too, so it has to work again first.
  failing->store(false);
  EXPECT_EQ(pool->Count(), 1);
  TDMData* c = pool->Lock();
  EXPECT_TRUE(c->Connected());
  pool->Unlock(c);
}

TEST_P(DBPoolTest, DestroyStopsTheKeeperWithoutWaitingOutItsInterval) {
  auto pool = StartPool({3, 0, 30}, FakeClock(), 60s);
  // The other shared owners are let go first, so that pool.reset() below drops the last one and
  // the destructor runs inside the measured time.
  InstallDBPool(nullptr);
  FPool.reset();
  auto started = std::chrono::steady_clock::now();
  pool.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_P(DBPoolTest, ALostLinkIsConnectedAgain) {
  if (FHome->Kind() == TBackendKind::Sqlite) GTEST_SKIP() << "an SQLite file has no link to lose";
  auto pool = StartPool({1, 0, 30}, FakeClock());
  Insert({SampleRecord(1)});
  std::string baseDir, fullName;
  ASSERT_TRUE(TQueryHelp::GetValueByHash("HASH1", baseDir, fullName));

  // Dropped while in use: that one operation fails, the next loan connects again.
  FHome->TerminateOtherSessions();
  // The clock has not moved, so Lock sees less than 60,000 idle ticks and lends the connection
  // without checking its link.
  EXPECT_THROW(TQueryHelp::GetValueByHash("HASH1", baseDir, fullName), TCatalogueError);
  EXPECT_TRUE(TQueryHelp::GetValueByHash("HASH1", baseDir, fullName));

  // Dropped during a quiet spell: the loan checks the link first and nothing fails.
  FHome->TerminateOtherSessions();
  // 61,000 ms passes the 60,000 at which Lock checks the link, yet stays far below the 30 minutes
  // at which the keeper would replace the connection.
  Advance(61000);
  EXPECT_TRUE(TQueryHelp::GetValueByHash("HASH1", baseDir, fullName));
  EXPECT_EQ(TQueryHelp::GetCountByHash("HASH1"), 1);
  // A connection not given back after the failure would have forced an extra one and a count of 2.
  EXPECT_EQ(pool->Count(), 1);
}

TEST_P(DBPoolTest, ASlowConnectHoldsUpOnlyItsOwnBorrower) {
  auto pool = StartPool({1, 0, 30});
  TDMData* idle = pool->Lock();
  ASSERT_TRUE(idle->Connected());
  TStalledCatalogue stalled(*FHome);
  // With the one pooled connection lent, this borrower gets an extra one, which reads
  // the settings anew and waits on the stalled catalogue.
  std::thread slow([&] { pool->Unlock(pool->Lock()); });
  struct TJoin {
    TStalledCatalogue& Stalled;
    std::thread& Thread;
    ~TJoin() {
      Stalled.Release();
      Thread.join();
    }
  } join{stalled, slow};
  ASSERT_TRUE(stalled.WaitForConnect());

  // Meanwhile the pooled connection comes back, is lent again and the usage is read.
  auto other = std::async(std::launch::async, [&] {
    pool->Unlock(idle);
    TDMData* again = pool->Lock();
    TPoolUsage usage = pool->Usage();
    pool->Unlock(again);
    return std::make_pair(again == idle && again->Connected(), usage.InUse);
  });
  const bool done = other.wait_for(60s) == std::future_status::ready;
  const bool stillWaiting = done && stalled.StillWaiting();
  stalled.Release();  // so that a failure here never leaves a borrower waiting
  ASSERT_TRUE(done) << "a borrower waited for another one's connect";
  EXPECT_TRUE(stillWaiting) << "the other borrower got through only once the connect gave up";
  auto [same, inUse] = other.get();
  EXPECT_TRUE(same);
  EXPECT_EQ(inUse, 2);  // the lent one and the extra one being made
}

INSTANTIATE_TEST_SUITE_P(Backends, DBPoolTest, ::testing::ValuesIn(testing::AllBackends()), testing::BackendCaseName);

}  // namespace
}  // namespace picserver
