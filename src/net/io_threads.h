#pragma once
// A server's I/O threads: one io_context each, run by a thread of its own, so that a
// connection's handlers never run at once and every completion is handled by the thread
// that waited for it (with one shared io_context, the thread in epoll would hand each
// completion to another thread: one more wake-up per receive).

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace picserver {

// Start, Join and the destructor belong to one controlling thread; the contexts may be
// used from any thread.
class TIoThreads {
 public:
  // Makes aCount contexts (at least one) and their event loops' own descriptors (an
  // epoll and an eventfd each) at once: made lazily by a context's first socket or
  // timer, they would throw when that came at the descriptor limit.
  explicit TIoThreads(int aCount);
  // Joins.
  ~TIoThreads();

  std::size_t Size() const { return FContexts.size(); }
  boost::asio::io_context& Context(std::size_t aIndex) { return *FContexts[aIndex]; }

  // Runs every context on a thread of its own; aOnThread first, on each of them.
  void Start(std::function<void()> aOnThread = {});
  // Lets the contexts run out of work and joins the threads: every handler posted
  // before has run, or been destroyed with the context later.
  void Join();

  TIoThreads(const TIoThreads&) = delete;
  TIoThreads& operator=(const TIoThreads&) = delete;

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> FContexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> FWork;
  std::vector<std::thread> FThreads;
};

}  // namespace picserver
