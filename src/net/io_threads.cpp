/*
 * Runs each I/O context on a thread of its own; work guards keep idle contexts running until Join
 * drops them, after which each run() returns once its work is done.
 */
#include "net/io_threads.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace picserver {

TIoThreads::TIoThreads(int aCount) {
  for (int i = 0; i < std::max(1, aCount); ++i) {
    FContexts.push_back(std::make_unique<boost::asio::io_context>(1));
    FWork.push_back(boost::asio::make_work_guard(*FContexts.back()));
    // A socket object alone makes the reactor (epoll, eventfd); a timer its timer queue.
    boost::asio::ip::tcp::socket socket(*FContexts.back());
    boost::asio::steady_timer timer(*FContexts.back());
  }
}

TIoThreads::~TIoThreads() { Join(); }

void TIoThreads::Start(std::function<void()> aOnThread) {
  for (auto& context : FContexts)
    FThreads.emplace_back([&io = *context, aOnThread] {
      if (aOnThread) aOnThread();
      io.run();
    });
}

void TIoThreads::Join() {
  FWork.clear();
  for (auto& thread : FThreads) thread.join();
  // Emptied so that the destructor's Join after an explicit one finds no thread to join twice.
  FThreads.clear();
}

}  // namespace picserver
