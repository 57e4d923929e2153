// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which they need.
#include <mstcpip.h>

#include <array>
#include <cerrno>

#include "platform/socket_io.h"

namespace picserver {

namespace {

SOCKET Native(int aSocket) { return static_cast<SOCKET>(aSocket); }

// The header's negative errno values, from Winsock's codes.
std::ptrdiff_t NegativeErrno(int code) {
  switch (code) {
    case WSAEWOULDBLOCK:
    case WSAETIMEDOUT:
      return -EAGAIN;
    case WSAEINTR:
      return -EINTR;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
      return -ECONNRESET;
    case WSAESHUTDOWN:
      return -EPIPE;
    case WSAENOTSOCK:
      return -EBADF;
    case WSAENOTCONN:
      return -ENOTCONN;
    case WSAEMSGSIZE:
      return -EMSGSIZE;
    default:
      return -EIO;
  }
}

template <class Byte>
DWORD Buffers(std::array<WSABUF, 2>& oBuffers, std::span<Byte> aFirst, std::span<Byte> aSecond) {
  DWORD count = 0;
  for (const auto& b : {aFirst, aSecond})
    if (!b.empty())
      oBuffers[count++] =
          WSABUF{static_cast<ULONG>(b.size()), reinterpret_cast<char*>(const_cast<std::uint8_t*>(b.data()))};
  return count;
}

// Whether the socket is ready for events now, without waiting.
bool ReadyNow(SOCKET socket, SHORT events) {
  WSAPOLLFD poll{socket, events, 0};
  return ::WSAPoll(&poll, 1, 0) > 0;
}

}  // namespace

std::ptrdiff_t SocketReceive(int aSocket, std::span<std::uint8_t> aFirst, std::span<std::uint8_t> aSecond,
                             bool aDontWait) {
  // Winsock has no MSG_DONTWAIT: a socket with nothing to read is not read.
  if (aDontWait && !ReadyNow(Native(aSocket), POLLRDNORM)) return -EAGAIN;
  std::array<WSABUF, 2> buffers{};
  const DWORD count = Buffers(buffers, aFirst, aSecond);
  DWORD received = 0, flags = 0;
  if (::WSARecv(Native(aSocket), buffers.data(), count, &received, &flags, nullptr, nullptr) != 0)
    return NegativeErrno(::WSAGetLastError());
  return static_cast<std::ptrdiff_t>(received);
}

// Windows has no MSG_MORE: aMore is ignored, as the cork is.
std::ptrdiff_t SocketSendNow(int aSocket, std::span<const std::uint8_t> aFirst, std::span<const std::uint8_t> aSecond,
                             bool) {
  if (!ReadyNow(Native(aSocket), POLLWRNORM)) return 0;
  std::array<WSABUF, 2> buffers{};
  const DWORD count = Buffers(buffers, aFirst, aSecond);
  DWORD sent = 0;
  if (::WSASend(Native(aSocket), buffers.data(), count, &sent, 0, nullptr, nullptr) != 0) {
    const int code = ::WSAGetLastError();
    return code == WSAEWOULDBLOCK ? 0 : NegativeErrno(code);
  }
  return static_cast<std::ptrdiff_t>(sent);
}

// Windows has no TCP_CORK; the header and the body leave as they are written.
void SetSocketCork(int, bool) {}

// Windows has no limit of unsent bytes of its own; its send buffer bounds them.
void SetSocketUnsentLimit(int, int) {}

// Windows has no SIGPIPE: a send to a reset connection fails with WSAECONNRESET.
void BlockBrokenPipeSignal() {}

namespace {

int SocketWait(int aSocket, SHORT aEvents, std::chrono::nanoseconds aTimeout) {
  const auto left = std::max<std::int64_t>(aTimeout.count(), 0);
  // Rounded up: a wait of less than a millisecond must still wait.
  const INT milliseconds = static_cast<INT>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 0x7fffffff));
  WSAPOLLFD poll{Native(aSocket), aEvents, 0};
  const int ready = ::WSAPoll(&poll, 1, milliseconds);
  if (ready < 0) return static_cast<int>(NegativeErrno(::WSAGetLastError()));
  return ready > 0 ? 1 : 0;
}

}  // namespace

int SocketWaitReadable(int aSocket, std::chrono::nanoseconds aTimeout) {
  return SocketWait(aSocket, POLLRDNORM, aTimeout);
}
int SocketWaitWritable(int aSocket, std::chrono::nanoseconds aTimeout) {
  return SocketWait(aSocket, POLLWRNORM, aTimeout);
}

void SocketShutdown(int aSocket) { ::shutdown(Native(aSocket), SD_BOTH); }

bool SetSocketBlocking(int aSocket, bool aBlocking) {
  u_long nonBlocking = aBlocking ? 0 : 1;
  return ::ioctlsocket(Native(aSocket), FIONBIO, &nonBlocking) == 0;
}

void SetSocketReceiveTimeout(int aSocket, std::chrono::microseconds aTimeout) {
  const DWORD milliseconds = static_cast<DWORD>((aTimeout.count() + 999) / 1000);
  ::setsockopt(Native(aSocket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
               sizeof milliseconds);
}

void SetSocketKeepAlive(int aSocket, std::chrono::seconds aIdle, std::chrono::seconds aInterval, int aCount) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(aIdle.count() * 1000);
  values.keepaliveinterval = static_cast<ULONG>(aInterval.count() * 1000);
  DWORD returned = 0;
  ::WSAIoctl(Native(aSocket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
#ifdef TCP_KEEPCNT
  // Windows 10 1703 and later; older systems drop the connection after ten probes.
  const DWORD count = static_cast<DWORD>(aCount);
  ::setsockopt(Native(aSocket), IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count), sizeof count);
#else
  (void)aCount;
#endif
}

}  // namespace picserver
