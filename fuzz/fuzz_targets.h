#pragma once
// Entry points of the fuzz targets. They are linked into the libFuzzer binaries and into
// the ordinary test binary that replays the committed corpus. Each returns 0 and aborts
// when an invariant breaks; decode errors of malformed input are expected, not findings.

#include <cstddef>
#include <cstdint>

namespace picserver::fuzz {

// Decodes the input as one document (from a buffer and from a memory stream), reads every
// node through the conversions, and checks that re-encoding is stable.
int FuzzDocumentDecoder(const std::uint8_t* pvData, std::size_t aSize);

// The first byte picks a piece size; the rest is received in such pieces and must yield
// the same payloads and the same end as when received whole.
int FuzzFrameDecoder(const std::uint8_t* pvData, std::size_t aSize);

// The input is a request target for the browsing service (web_route_target.cpp, linked
// with the browsing library): segment decoding and route matching never crash, agree
// with each other and with the request handler's status, and a matched route read back
// from a target rebuilt from its percent-encoded arguments is the same route.
int FuzzWebRoute(const std::uint8_t* pvData, std::size_t aSize);

// The input as the first bytes of a connection from a trusted proxy: the PROXY header
// decoder's answer stays within the input, names an address exactly when it relays a
// client, and is the same when the bytes come one request for more at a time.
int FuzzProxyHeader(const std::uint8_t* pvData, std::size_t aSize);

// The input as the head of a picture file: the EXIF capture-time reader stays within it,
// gives only real times of day, and a shorter head never gives another time.
int FuzzExifTime(const std::uint8_t* pvData, std::size_t aSize);

}  // namespace picserver::fuzz
