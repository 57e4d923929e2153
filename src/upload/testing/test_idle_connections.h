#pragma once
// For tests of the descriptor limits: another process holding idle connections to a
// loopback port until told to let go. It is made (forked) before the test lowers its own
// descriptor limit, so that it keeps the limit the test had; it learns the port later.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace picserver::testing {

// Sets this process's descriptor limits for a test and puts the ones it found back when
// the test ends, however it ends (root may raise a lowered hard limit again).
class TDescriptorLimitScope {
 public:
  TDescriptorLimitScope() { ::getrlimit(RLIMIT_NOFILE, &FOriginal); }
  ~TDescriptorLimitScope() { ::setrlimit(RLIMIT_NOFILE, &FOriginal); }
  TDescriptorLimitScope(const TDescriptorLimitScope&) = delete;
  TDescriptorLimitScope& operator=(const TDescriptorLimitScope&) = delete;

  const rlimit& Original() const { return FOriginal; }
  bool Set(rlim_t aSoft, rlim_t aHard) {
    const rlimit limit{aSoft, aHard};
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }

 private:
  rlimit FOriginal{};
};

class TIdleConnectionHolder {
 public:
  TIdleConnectionHolder() {
    if (::pipe(FOrders) != 0 || ::pipe(FAnswers) != 0) throw std::runtime_error("pipe");
    FChild = ::fork();
    if (FChild < 0) throw std::runtime_error("fork");
    if (FChild == 0) Serve();  // never returns
  }
  ~TIdleConnectionHolder() {
    if (FChild <= 0) return;
    ::close(FOrders[1]);  // the holder's read ends: it closes everything and leaves
    ::waitpid(FChild, nullptr, 0);
  }
  TIdleConnectionHolder(const TIdleConnectionHolder&) = delete;
  TIdleConnectionHolder& operator=(const TIdleConnectionHolder&) = delete;

  // Opens aCount connections to 127.0.0.1:aPort and keeps them; true when all connected.
  bool Open(int aPort, int aCount) {
    const int order[2] = {aPort, aCount};
    if (::write(FOrders[1], order, sizeof order) != sizeof order) return false;
    char answer = 0;
    return ::read(FAnswers[0], &answer, 1) == 1 && answer == 'y';
  }
  // Closes them all.
  void Release() {
    const int order[2] = {0, 0};
    (void)!::write(FOrders[1], order, sizeof order);
    char answer = 0;
    (void)!::read(FAnswers[0], &answer, 1);
  }

 private:
  // Only raw calls in the child: the parent's other threads do not exist here.
  [[noreturn]] void Serve() {
    ::close(FOrders[1]);
    ::close(FAnswers[0]);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    int held[4096];
    int count = 0;
    int order[2];
    while (::read(FOrders[0], order, sizeof order) == sizeof order) {
      for (int i = 0; i < count; ++i) ::close(held[i]);
      count = 0;
      int opened = 0;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(order[0]));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int i = 0; i < order[1] && count < 4096; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) continue;
        held[count++] = fd;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ++opened;
      }
      const char answer = opened == order[1] ? 'y' : 'n';
      (void)!::write(FAnswers[1], &answer, 1);
    }
    ::_exit(0);
  }

  pid_t FChild = -1;
  int FOrders[2] = {-1, -1};
  int FAnswers[2] = {-1, -1};
};

}  // namespace picserver::testing
