#pragma once
// Raw calls on connected stream sockets, for the upload server's reader hand-over (a
// logic worker receiving on a descriptor that the event loop has let go of) and its
// reply sent at once. Results are a count of bytes, or a negative errno; EINTR is
// retried inside.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace picserver {

// One receive into up to two buffers, filled in order. Waits (up to the socket's receive
// timeout) unless aDontWait or the descriptor is non-blocking. 0: the peer has ended
// its side; -EAGAIN: nothing came in time.
std::ptrdiff_t SocketReceive(int aSocket, std::span<std::uint8_t> aFirst, std::span<std::uint8_t> aSecond,
                             bool aDontWait);
// One send of up to two buffers that never waits and never raises SIGPIPE; what the
// socket took (0 when it would block), or a negative errno. With aMore the bytes wait
// for the next send (MSG_MORE), to leave with it in full segments.
std::ptrdiff_t SocketSendNow(int aSocket, std::span<const std::uint8_t> aFirst, std::span<const std::uint8_t> aSecond,
                             bool aMore = false);
// TCP_CORK: while on, only full segments leave; turning it off sends what is left. Around
// a header and the body sent from its file, so that both leave in full segments.
void SetSocketCork(int aSocket, bool aOn);
// TCP_NOTSENT_LOWAT: the socket takes more bytes (and polls writable) only while fewer
// than aBytes of what it holds are still unsent. Where the system has no such option,
// nothing changes.
void SetSocketUnsentLimit(int aSocket, int aBytes);
// Blocks SIGPIPE on the calling thread for good: a send to a connection the peer has
// reset then fails with EPIPE instead of ending the process. For threads that call
// sendfile, which has no MSG_NOSIGNAL.
void BlockBrokenPipeSignal();
// Waits until the socket is readable (or has an error or the peer's end): 1, or 0 when
// the time ran out, or a negative errno.
int SocketWaitReadable(int aSocket, std::chrono::nanoseconds aTimeout);
// The same for room to send.
int SocketWaitWritable(int aSocket, std::chrono::nanoseconds aTimeout);
// Ends both directions: a receive blocked on it returns, the peer sees the end.
void SocketShutdown(int aSocket);
bool SetSocketBlocking(int aSocket, bool aBlocking);
// Bounds every blocking receive on the socket.
void SetSocketReceiveTimeout(int aSocket, std::chrono::microseconds aTimeout);
// TCP keepalive: the first probe after aIdle of silence, then every aInterval, the
// connection dropped after aCount unanswered probes.
void SetSocketKeepAlive(int aSocket, std::chrono::seconds aIdle, std::chrono::seconds aInterval, int aCount);

}  // namespace picserver
