#pragma once
// The PROXY protocol header (HAProxy's, versions 1 and 2), which a proxy sends ahead of
// the first byte it relays, naming the client it relays for. Pure: bytes in, result out.
//
// Layouts, all lengths in bytes:
//   v1  "PROXY " ("TCP4" | "TCP6") " " src " " dst " " srcport " " dstport "\r\n", or
//       "PROXY UNKNOWN" and anything up to "\r\n"; the whole line at most 107.
//   v2  12 signature "\r\n\r\n\0\r\nQUIT\n", 1 version (high nibble 2) and command (low:
//       0 LOCAL, 1 PROXY), 1 family (high: 0 unspecified, 1 IPv4, 2 IPv6, 3 unix) and
//       transport (low: 0 unspecified, 1 stream, 2 datagram), 2 length (big-endian) of
//       what follows: IPv4 src 4, dst 4, srcport 2, dstport 2 (12); IPv6 16, 16, 2, 2
//       (36); unix 108, 108 (216); then type-length-value fields, which are skipped.
//
// A header that names no client (v1 UNKNOWN, v2 LOCAL, an unspecified or unix family)
// is the proxy's own connection, its health checks: the connection's own addresses stand.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace picserver {

struct TProxyHeader {
  enum class TState {
    NeedMore,  // the bytes so far begin a header; Length: at least this many in all
    Done,      // Length: the header's bytes; the client's own bytes follow them
    Invalid,   // not a header (Error says why); the connection is to be closed
  };
  TState State = TState::NeedMore;
  std::size_t Length = 0;
  // Done: whether the header names a relayed client; false for the proxy's own.
  bool Relayed = false;
  // Relayed: the client's address ("192.0.2.7", "2001:db8::1") and port.
  std::string SourceAddress;
  std::uint16_t SourcePort = 0;
  std::string Error;
};

// The largest header: v2's 16 bytes and the longest length it can announce.
inline constexpr std::size_t kProxyHeaderMaxLength = 16 + 65535;

// Reads the header at the start of bytes, which may hold more (the client's first
// bytes) or less (NeedMore: call again with more). Never reads past bytes.
TProxyHeader ParseProxyHeader(std::span<const std::uint8_t> bytes);

}  // namespace picserver
