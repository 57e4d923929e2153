/*
 * Thin calls on stream sockets that turn errno into return values. Receive and send gather up to
 * two buffers into one system call through Vectors, and both readiness waits share SocketWait.
 * Most option setters return nothing and ignore a refusal by the system, so a caller cannot learn
 * from them whether the option took hold.
 */
#include "platform/socket_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace picserver {

namespace {

// Lists the non-empty buffers in order and gives their count: an empty first and a second of 10
// bytes give one entry, the second. The const_cast is there because iovec has no const form;
// sendmsg only reads the bytes.
template <class Byte>
std::size_t Vectors(std::array<iovec, 2>& oVectors, std::span<Byte> aFirst, std::span<Byte> aSecond) {
  std::size_t count = 0;
  for (const auto& b : {aFirst, aSecond})
    if (!b.empty()) oVectors[count++] = iovec{const_cast<std::uint8_t*>(b.data()), b.size()};
  return count;
}

}  // namespace

std::ptrdiff_t SocketReceive(int aSocket, std::span<std::uint8_t> aFirst, std::span<std::uint8_t> aSecond,
                             bool aDontWait) {
  std::array<iovec, 2> vectors{};
  msghdr message{};
  message.msg_iov = vectors.data();
  // At least one buffer must have room: a receive into none gives 0, which reads like the peer's
  // end.
  message.msg_iovlen = Vectors(vectors, aFirst, aSecond);
  ssize_t n;
  do n = ::recvmsg(aSocket, &message, aDontWait ? MSG_DONTWAIT : 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  return n;
}

std::ptrdiff_t SocketSendNow(int aSocket, std::span<const std::uint8_t> aFirst, std::span<const std::uint8_t> aSecond,
                             bool aMore) {
  std::array<iovec, 2> vectors{};
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = Vectors(vectors, aFirst, aSecond);
  ssize_t n;
  do n = ::sendmsg(aSocket, &message, MSG_DONTWAIT | MSG_NOSIGNAL | (aMore ? MSG_MORE : 0));
  while (n < 0 && errno == EINTR);
  // A full socket is no error here. A positive result may also be less than both buffers hold, and
  // the caller must send the rest.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
  return n;
}

void SetSocketCork(int aSocket, bool aOn) {
  const int on = aOn ? 1 : 0;
  ::setsockopt(aSocket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

void SetSocketUnsentLimit(int aSocket, int aBytes) {
  ::setsockopt(aSocket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &aBytes, sizeof aBytes);
}

void BlockBrokenPipeSignal() {
  // The kernel directs the signal of a failed send at the sending thread; blocked there,
  // it stays pending and harmless.
  sigset_t set;
  sigemptyset(&set);
  // SIG_BLOCK adds to the thread's mask and leaves its other signals as they are; threads it
  // starts later inherit the mask.
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

int SocketWait(int aSocket, short aEvents, std::chrono::nanoseconds aTimeout) {
  // A deadline already past gives a negative time, which becomes 0: look once without waiting.
  // 1500000000 ns split into 1 s and 500000000 ns.
  const auto left = std::max<std::int64_t>(aTimeout.count(), 0);
  const timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  pollfd poll{aSocket, aEvents, 0};
  const int ready = ::ppoll(&poll, 1, &timeout, nullptr);
  if (ready < 0) return -errno;
  // An error or hang-up on the socket also counts as ready, although not asked for in aEvents; the
  // next receive or send then tells the reason.
  return ready > 0 ? 1 : 0;
}

}  // namespace

int SocketWaitReadable(int aSocket, std::chrono::nanoseconds aTimeout) { return SocketWait(aSocket, POLLIN, aTimeout); }
int SocketWaitWritable(int aSocket, std::chrono::nanoseconds aTimeout) {
  return SocketWait(aSocket, POLLOUT, aTimeout);
}

void SocketShutdown(int aSocket) { ::shutdown(aSocket, SHUT_RDWR); }

bool SetSocketBlocking(int aSocket, bool aBlocking) {
  const int flags = ::fcntl(aSocket, F_GETFL);
  if (flags < 0) return false;
  // Built from the current flags so that the others survive; when nothing would change, the second
  // call is spared.
  const int wanted = aBlocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || ::fcntl(aSocket, F_SETFL, wanted) == 0;
}

// A timeout of zero means no bound to the kernel: a blocking receive then waits as long as it
// takes.
void SetSocketReceiveTimeout(int aSocket, std::chrono::microseconds aTimeout) {
  const auto micros = aTimeout.count();
  const timeval timeout{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(aSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// With 60 s idle, an interval of 10 s and a count of 5, a silent dead peer is dropped after about
// 60 + 5 * 10 = 110 s.
void SetSocketKeepAlive(int aSocket, std::chrono::seconds aIdle, std::chrono::seconds aInterval, int aCount) {
  const int on = 1;
  const int idle = static_cast<int>(aIdle.count());
  const int interval = static_cast<int>(aInterval.count());
  ::setsockopt(aSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(aSocket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(aSocket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(aSocket, IPPROTO_TCP, TCP_KEEPCNT, &aCount, sizeof aCount);
}

}  // namespace picserver
