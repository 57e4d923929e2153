/*
 * Checks the PROXY header parser against complete, partial and malformed input. One table of good
 * headers serves two tests: one appends client data and expects the parser to stop exactly at the
 * header's end, the other feeds the proper prefixes and expects a request for more. A second table
 * holds headers that must be refused, and the last test covers the largest length version 2 can
 * announce. The V2 helper and the block builders assemble the binary headers.
 */
#include "common/proxy_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace picserver {
namespace {

using TBytes = std::vector<std::uint8_t>;

// A literal passed here ends at its first NUL, which is why the case with a NUL inside the line is
// written as a byte list instead.
TBytes Bytes(std::string_view text) { return TBytes(text.begin(), text.end()); }

// A v2 header: command, family and transport byte, then the block after the length.
TBytes V2(std::uint8_t command, std::uint8_t familyTransport, const TBytes& block) {
  TBytes out{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  // The high nibble carries version 2. The length bytes further down come from the block's real
  // size, so a shortened block gives a header that is complete but announces too little.
  out.push_back(static_cast<std::uint8_t>(0x20 | command));
  out.push_back(familyTransport);
  out.push_back(static_cast<std::uint8_t>(block.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(block.size() & 0xFF));
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

// The tail lands behind the 12 address bytes and is counted in the announced length, as
// type-length-value fields would be.
TBytes Ipv4Block(TBytes tail = {}) {
  TBytes block{192, 0, 2, 7, 10, 0, 0, 1, 0xD4, 0x31, 0x26, 0x0F};  // ports 54321, 9743
  block.insert(block.end(), tail.begin(), tail.end());
  return block;
}

TBytes Ipv6Block() {
  TBytes block{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Fills up to 32 bytes with zeros, making the destination address all zero, so that the ports
  // start at offset 32 where the parser reads them.
  block.resize(32, 0);
  block.insert(block.end(), {0x04, 0xD2, 0x00, 0x50});  // ports 1234, 80
  return block;
}

// Header holds exactly the header's bytes, so its size is also the Length expected. When Relayed
// is false, the address stays empty and the port 0.
struct TGood {
  const char* Name;
  TBytes Header;
  bool Relayed;
  std::string Address;
  std::uint16_t Port;
};

// The longest v1 row, with both IPv6 addresses written out in full and five-digit ports, comes to
// 104 bytes including the line end, within the limit of 107.
std::vector<TGood> GoodHeaders() {
  return {
      {"v1 TCP4", Bytes("PROXY TCP4 192.0.2.7 10.0.0.1 54321 9983\r\n"), true, "192.0.2.7", 54321},
      {"v1 TCP6", Bytes("PROXY TCP6 2001:db8::1 ::1 1234 80\r\n"), true, "2001:db8::1", 1234},
      {"v1 TCP6 v4-mapped", Bytes("PROXY TCP6 ::ffff:192.0.2.9 ::1 0 65535\r\n"), true, "::ffff:192.0.2.9", 0},
      {"v1 UNKNOWN", Bytes("PROXY UNKNOWN\r\n"), false, "", 0},
      {"v1 UNKNOWN with addresses", Bytes("PROXY UNKNOWN ffff::1 ::1 1 2\r\n"), false, "", 0},
      {"v1 longest",
       Bytes("PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
             "65535 65535\r\n"),
       true, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
      {"v2 PROXY IPv4", V2(1, 0x11, Ipv4Block()), true, "192.0.2.7", 54321},
      {"v2 PROXY IPv4 with TLVs", V2(1, 0x11, Ipv4Block({0x03, 0x00, 0x04, 1, 2, 3, 4, 0x05, 0x00, 0x01, 'x'})), true,
       "192.0.2.7", 54321},
      {"v2 PROXY IPv6", V2(1, 0x21, Ipv6Block()), true, "2001:db8::1", 1234},
      {"v2 LOCAL, no block", V2(0, 0x00, {}), false, "", 0},
      {"v2 LOCAL with an IPv4 block", V2(0, 0x11, Ipv4Block()), false, "", 0},
      {"v2 PROXY unspecified family", V2(1, 0x00, {}), false, "", 0},
      {"v2 PROXY unix", V2(1, 0x31, TBytes(216, 'a')), false, "", 0},
  };
}

TEST(ProxyHeader, GoodHeadersAreReadWholeAndLeaveTheClientsBytes) {
  for (const auto& good : GoodHeaders()) {
    SCOPED_TRACE(good.Name);
    TBytes input = good.Header;
    // This data has line ends of its own, so a v1 parse that looked for any but the first would
    // report too great a length.
    const TBytes client = Bytes("GET / HTTP/1.1\r\n\r\n");
    input.insert(input.end(), client.begin(), client.end());
    const TProxyHeader header = ParseProxyHeader(input);
    ASSERT_EQ(header.State, TProxyHeader::TState::Done) << header.Error;
    EXPECT_EQ(header.Length, good.Header.size());
    EXPECT_EQ(header.Relayed, good.Relayed);
    EXPECT_EQ(header.SourceAddress, good.Address);
    EXPECT_EQ(header.SourcePort, good.Port);
  }
}

// Every prefix asks for more, and for no more than the header holds: a reader that reads
// what it is told never takes the client's bytes with the header.
TEST(ProxyHeader, EveryPrefixOfAGoodHeaderNeedsMoreWithinTheHeader) {
  for (const auto& good : GoodHeaders()) {
    SCOPED_TRACE(good.Name);
    // Starts at 0, so empty input is covered, and stops one byte short of the whole header.
    for (std::size_t n = 0; n < good.Header.size(); ++n) {
      const TProxyHeader header = ParseProxyHeader(std::span(good.Header).first(n));
      ASSERT_EQ(header.State, TProxyHeader::TState::NeedMore) << n << ": " << header.Error;
      // The length must exceed what was given; otherwise a reader that waits for that many bytes
      // would call again with the same input and never get further.
      EXPECT_GT(header.Length, n);
      EXPECT_LE(header.Length, good.Header.size()) << n;
    }
  }
}

TEST(ProxyHeader, MalformedHeadersAreRefused) {
  TBytes shortV4 = Ipv4Block();
  // One byte less than the 12 an IPv4 block needs. The announced length shrinks with it, so the
  // parser sees a whole header and must refuse it rather than ask for more.
  shortV4.resize(11);
  TBytes shortV6 = Ipv6Block();
  shortV6.resize(35);
  TBytes version1 = V2(1, 0x11, Ipv4Block());
  // Version 1 in the high nibble, with the PROXY command left as it was, so only the version is
  // wrong.
  version1[12] = 0x11;
  // Most rows spoil one detail of an otherwise good header, so that a refusal points to the rule
  // named. The row without a line end is 114 bytes long and fails on reaching the limit of 107.
  const std::vector<std::pair<const char*, TBytes>> bad{
      {"plain HTTP", Bytes("GET / HTTP/1.1\r\n\r\n")},
      {"an upload frame", TBytes{0x10, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"lower-case", Bytes("proxy TCP4 192.0.2.7 10.0.0.1 1 2\r\n")},
      {"v1 four fields", Bytes("PROXY TCP4 192.0.2.7 10.0.0.1 1\r\n")},
      {"v1 six fields", Bytes("PROXY TCP4 192.0.2.7 10.0.0.1 1 2 3\r\n")},
      {"v1 double space", Bytes("PROXY TCP4  192.0.2.7 10.0.0.1 1 2\r\n")},
      {"v1 trailing space", Bytes("PROXY TCP4 192.0.2.7 10.0.0.1 1 2 \r\n")},
      {"v1 UDP4", Bytes("PROXY UDP4 192.0.2.7 10.0.0.1 1 2\r\n")},
      {"v1 IPv6 under TCP4", Bytes("PROXY TCP4 ::1 ::1 1 2\r\n")},
      {"v1 IPv4 under TCP6", Bytes("PROXY TCP6 192.0.2.7 10.0.0.1 1 2\r\n")},
      {"v1 zone", Bytes("PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n")},
      {"v1 bad address", Bytes("PROXY TCP4 192.0.2.256 10.0.0.1 1 2\r\n")},
      {"v1 host name", Bytes("PROXY TCP4 example.com 10.0.0.1 1 2\r\n")},
      {"v1 port too large", Bytes("PROXY TCP4 192.0.2.7 10.0.0.1 65536 2\r\n")},
      {"v1 port leading zero", Bytes("PROXY TCP4 192.0.2.7 10.0.0.1 01 2\r\n")},
      {"v1 negative port", Bytes("PROXY TCP4 192.0.2.7 10.0.0.1 -1 2\r\n")},
      {"v1 bare LF", Bytes("PROXY TCP4 192.0.2.7 10.0.0.1 1 2\n")},
      {"v1 CR inside", Bytes("PROXY TCP4 192.0.2.7\r10.0.0.1 1 2\r\n")},
      {"v1 NUL inside", TBytes{'P', 'R', 'O', 'X', 'Y', ' ', 'T', 0, '\r', '\n'}},
      {"v1 no line end in 107 bytes", Bytes("PROXY UNKNOWN " + std::string(100, 'a'))},
      {"v2 version 1", version1},
      {"v2 command 2", V2(2, 0x11, Ipv4Block())},
      {"v2 family 4", V2(1, 0x41, Ipv4Block())},
      {"v2 transport 3", V2(1, 0x13, Ipv4Block())},
      {"v2 datagram", V2(1, 0x12, Ipv4Block())},
      {"v2 IPv4 block short", V2(1, 0x11, shortV4)},
      {"v2 IPv6 block short", V2(1, 0x21, shortV6)},
      {"v2 signature broken",
       [] {
         TBytes b = V2(1, 0x11, Ipv4Block());
         // Changes a byte inside the 12-byte signature, so the input matches neither version and
         // is refused before any field is read.
         b[7] = 'q';
         return b;
       }()},
  };
  for (const auto& [name, input] : bad) {
    SCOPED_TRACE(name);
    const TProxyHeader header = ParseProxyHeader(input);
    EXPECT_EQ(header.State, TProxyHeader::TState::Invalid);
    EXPECT_FALSE(header.Error.empty());
  }
}

TEST(ProxyHeader, AV2LengthIsWaitedForWholeAndBounded) {
  // 12 address bytes and 65523 zeros fill the 16-bit length to 65535, for 65551 bytes in all. The
  // zeros are skipped unread, so they need not form valid fields.
  TBytes header = V2(1, 0x11, Ipv4Block(TBytes(65535 - 12, 0)));
  ASSERT_EQ(header.size(), kProxyHeaderMaxLength);
  // The fixed 16 bytes are enough to learn the full length, so a reader can fetch the rest in one
  // step.
  EXPECT_EQ(ParseProxyHeader(std::span(header).first(16)).Length, kProxyHeaderMaxLength);
  EXPECT_EQ(ParseProxyHeader(header).State, TProxyHeader::TState::Done);
}

}  // namespace
}  // namespace picserver
