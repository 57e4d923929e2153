#pragma once
// How many connections a port holds when [Server] MaxConnections is 0, one rule for
// both ports. The open-descriptor limit, less kReservedDescriptors, is split evenly
// between the upload and the browsing port, and each port's share is divided by what one
// of its connections holds at most.

#include <cstddef>
#include <cstdint>

namespace picserver {

// Kept back for what is not a connection: the catalogue's connections, the logs, the
// listeners and the event loops' own descriptors.
inline constexpr std::uint64_t kReservedDescriptors = 128;
// A connection's socket and the one file its request has open (a picture sent from its
// file, an upload's part, a file being read for a download or a checksum), over TLS or
// not: TLS runs on the connection's own socket.
inline constexpr unsigned kConnectionDescriptors = 2;

// Connections of kConnectionDescriptors a port may hold under the limit aDescriptors (0:
// unknown or unlimited, taken as 2^20); at least 16.
std::size_t DerivedConnectionCap(std::uint64_t aDescriptors);

}  // namespace picserver
