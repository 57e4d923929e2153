// The shared listening side over real sockets on loopback.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "net/connection_budget.h"
#include "net/io_threads.h"
#include "net/listener.h"
#include "net/live_registry.h"

namespace picserver {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Both ports at their derived caps, each connection holding its most, stay within the
// limit and its reserve, and leave little of it unused.
TEST(ConnectionBudget, BothPortsFitUnderTheLimit) {
  for (const std::uint64_t limit : {1024ull, 4096ull, 65536ull, 1048576ull}) {
    const std::uint64_t cap = DerivedConnectionCap(limit);
    const std::uint64_t held = 2 * cap * kConnectionDescriptors;
    EXPECT_LE(held + kReservedDescriptors, limit) << limit;
    // Rounding down may cost each port up to one connection, hence the allowance of 2 * 2 * 2 = 8
    // descriptors. At 1024 nothing is lost: 2 * 224 * 2 + 128 is exactly 1024.
    EXPECT_GT(held + kReservedDescriptors + 2 * kConnectionDescriptors * 2, limit) << limit;
  }
  EXPECT_EQ(DerivedConnectionCap(1024), (1024u - 128) / 4);
  // 100 is too low for the reserve, so half of it, 50, is shared: 25 per port, 12 connections,
  // raised to 16.
  EXPECT_EQ(DerivedConnectionCap(100), 16u);                          // a floor for tiny limits
  EXPECT_EQ(DerivedConnectionCap(0), DerivedConnectionCap(1 << 20));  // unknown
}

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() : FThreads(2), FStrand(asio::make_strand(FThreads.Context(0))) {}
  // The listener has to close before Join, as its pending accept would keep the context running
  // and the join waiting. Close belongs on the strand, so it is posted and awaited. That works
  // only while threads run, hence the check of FStarted.
  ~ListenerTest() override {
    if (FListener && FStarted) {
      std::promise<void> closed;
      asio::post(FStrand, [&] {
        FListener->Close();
        closed.set_value();
      });
      closed.get_future().wait();
    }
    FThreads.Join();
  }
  void Make() {
    // Place alternates between the two contexts, so successive connections land on 0, 1, 0, 1.
    FListener.emplace(FStrand, FThreads, "test",
                      TListener::TEvents{.Place = [this] { return FNext++ % 2; },
                                         .Accepted =
                                             [this](tcp::socket socket, std::size_t thread) {
                                               // Counted before FAccepted, so a test that sees the
                                               // total also sees the complete counts per thread.
                                               FOnThread[thread] += socket.is_open() ? 1 : 0;
                                               ++FAccepted;
                                             },
                                         .Failed = [] {}});
  }
  bool Eventually(const std::function<bool()>& aDone) {
    // Polls for about ten seconds at least before giving up, and returns as soon as the condition
    // holds.
    for (int i = 0; i < 2000 && !aDone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return aDone();
  }

  // Declared before the strand and the listener, which use its contexts and so must be destroyed
  // first.
  TIoThreads FThreads;
  asio::strand<asio::io_context::executor_type> FStrand;
  std::optional<TListener> FListener;
  bool FStarted = false;
  std::size_t FNext = 0;  // strand only
  std::atomic<int> FOnThread[2] = {0, 0};
  std::atomic<int> FAccepted{0};
};

TEST_F(ListenerTest, EveryAddressTakesIpv4AndConnectionsGoWhereTheyArePlaced) {
  Make();
  // An error code converts to false on success.
  ASSERT_FALSE(FListener->Listen("", 0));
  ASSERT_NE(FListener->Port(), 0);
  // Only posts the first accept; it runs once the threads start on the next line.
  FListener->Start();
  FThreads.Start();
  FStarted = true;
  asio::io_context io;
  for (int i = 0; i < 4; ++i) {
    tcp::socket client(io);
    // The client closes at the end of each pass; being accepted is all that counts here.
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), FListener->Port()));
  }
  EXPECT_TRUE(Eventually([&] { return FAccepted == 4; }));
  EXPECT_EQ(FOnThread[0], 2);
  EXPECT_EQ(FOnThread[1], 2);
}

TEST_F(ListenerTest, RefusedAddressesAndPortsSayWhy) {
  // Holds its port for the whole test, so that the cases below run into it.
  tcp::acceptor taken(FThreads.Context(1), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  struct Case {
    const char* Address;
    std::uint16_t Port;
  } cases[] = {{"not an address", 0}, {"127.0.0.1", port}, {"", port}};
  // The empty address must fail as well: its socket covers IPv4 too, where the port is taken.
  for (const auto& c : cases) {
    Make();
    EXPECT_TRUE(FListener->Listen(c.Address, c.Port)) << c.Address << " " << c.Port;
    FListener.reset();
  }
  Make();
  EXPECT_FALSE(FListener->Listen("127.0.0.1", 0));
  EXPECT_NE(FListener->Port(), port);
}

struct TSession {};

TEST(LiveRegistry, StopRefusesNewSessionsAndWaitsForTheLiveOnes) {
  TLiveRegistry<TSession> registry;
  auto first = std::make_shared<TSession>();
  auto second = std::make_shared<TSession>();
  using TAdmission = TLiveRegistry<TSession>::TAdmission;
  EXPECT_EQ(registry.Admit(first, 1), TAdmission::Admitted);
  // The limit of 1 is reached by the first session, and the refused one must not be counted.
  EXPECT_EQ(registry.Admit(second, 1), TAdmission::Full);
  EXPECT_EQ(registry.Count(), 1u);
  auto live = registry.BeginStop();
  ASSERT_EQ(live.size(), 1u);
  // No limit is given here, so the refusal comes from the stop alone.
  EXPECT_EQ(registry.Admit(second), TAdmission::Stopping);
  // The variable first still owns the session, so WaitEmpty returns because of Remove and not
  // because the object is gone.
  std::thread ender([&] {
    live.clear();
    registry.Remove(first.get());
  });
  registry.WaitEmpty();
  ender.join();
  EXPECT_EQ(registry.Count(), 0u);
  registry.Reopen();
  EXPECT_EQ(registry.Admit(second), TAdmission::Admitted);
}

}  // namespace
}  // namespace picserver
