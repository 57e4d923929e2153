/*
 * Recognises a PROXY protocol header at the start of a byte sequence and extracts the client's
 * address and port. ParseProxyHeader picks the version by signature and hands over to ParseV1 for
 * the text line or ParseV2 for the binary form; both build their answers through the small result
 * helpers. Nothing is kept between calls, so after NeedMore the caller passes the bytes again from
 * the first one, with more behind them. Done gives the length to strip before the client's own
 * data.
 */
#include "common/proxy_header.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "common/address_list.h"

namespace picserver {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kV1Signature = "PROXY ";
constexpr std::array<std::uint8_t, 12> kV2Signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV1MaxLine = 107;
constexpr std::size_t kV2Fixed = 16;

TProxyHeader Invalid(std::string error) {
  TProxyHeader header;
  header.State = TProxyHeader::TState::Invalid;
  header.Error = std::move(error);
  return header;
}

// State keeps its default, NeedMore. The length is a total counted from the first byte, not the
// number of bytes still to come.
TProxyHeader NeedMore(std::size_t length) {
  TProxyHeader header;
  header.Length = length;
  return header;
}

TProxyHeader Local(std::size_t length) {
  TProxyHeader header;
  header.State = TProxyHeader::TState::Done;
  header.Length = length;
  return header;
}

TProxyHeader Relayed(std::size_t length, std::string address, std::uint16_t port) {
  TProxyHeader header = Local(length);
  header.Relayed = true;
  header.SourceAddress = std::move(address);
  header.SourcePort = port;
  return header;
}

// Whether the bytes so far agree with the start of the signature.
template <class Signature>
bool Begins(std::span<const std::uint8_t> bytes, const Signature& signature) {
  // Only the shorter length is compared, so a partial signature counts as a match and the caller
  // must check separately that it has arrived whole.
  const std::size_t n = std::min(bytes.size(), signature.size());
  return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), signature.begin(),
                    [](std::uint8_t a, auto b) { return a == static_cast<std::uint8_t>(b); });
}

// A port in decimal, 0 to 65535, without a sign or leading zeros.
bool ReadPort(std::string_view text, std::uint16_t& oPort) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // At most five digits get here, so the value cannot exceed 99999 and the range check can wait
    // until after the loop: "65536" is read in full, then refused.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  oPort = static_cast<std::uint16_t>(value);
  return true;
}

// Writes the parser's own spelling of the address, not the text received, so different spellings
// of one IPv6 address come out alike.
bool ReadAddress(std::string_view text, bool v4, std::string& oAddress) {
  boost::system::error_code ec;
  if (v4) {
    // IsIpAddress holds the dotted-quad rule that Windows' parser alone would not.
    if (!IsIpAddress(text)) return false;
    const auto address = ip::make_address_v4(std::string(text), ec);
    if (ec) return false;
    oAddress = address.to_string();
  } else {
    // An IPv6 field holds no zone ("%eth0") and no IPv4 dotted form alone.
    if (text.find('%') != std::string_view::npos || text.find(':') == std::string_view::npos) return false;
    const auto address = ip::make_address_v6(std::string(text), ec);
    if (ec) return false;
    oAddress = address.to_string();
  }
  return true;
}

TProxyHeader ParseV1(std::span<const std::uint8_t> bytes) {
  // Looking at no more than 107 bytes keeps a line break in the client's data from being taken for
  // the end of an overlong header.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kV1MaxLine));
  const std::size_t end = text.find("\r\n");
  if (end == std::string_view::npos) {
    // A line break anywhere but before the last byte, or a NUL, ends the line too early.
    const std::size_t bad = text.find_first_of(std::string_view("\n\0", 2));
    if (bad != std::string_view::npos) return Invalid("PROXY v1 line holds a stray line break or NUL");
    // A CR as the very last byte may be the first half of the line end, so it is no error yet;
    // with any other byte after it, it is.
    const std::size_t cr = text.find('\r');
    if (cr != std::string_view::npos && cr + 1 < text.size()) return Invalid("PROXY v1 line holds a stray line break");
    if (text.size() >= kV1MaxLine) return Invalid("PROXY v1 line longer than 107 bytes");
    // Asks for just one byte more, since the end of the line is unknown; a larger request could
    // take client bytes along with the header.
    return NeedMore(text.size() + 1);
  }
  // The line starts with the signature, which holds no CR, so end is at least 6 and the
  // subtraction below cannot wrap around.
  const std::size_t length = end + 2;
  std::string_view line = text.substr(kV1Signature.size(), end - kV1Signature.size());
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return Invalid("PROXY v1 line holds a stray line break or NUL");
  // UNKNOWN: the proxy could not tell (or has no client); whatever follows is ignored.
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return Local(length);
  std::array<std::string_view, 5> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t space = line.find(' ');
    // The last field must have no space after it and the earlier ones must have one. Four fields
    // fail at the fourth, while six fields or a trailing space fail at the fifth. A double space
    // gets past this test but leaves an empty field, caught below.
    if ((space == std::string_view::npos) != (i + 1 == fields.size()))
      return Invalid("PROXY v1 line does not have five fields separated by single spaces");
    fields[i] = line.substr(0, space);
    if (fields[i].empty()) return Invalid("PROXY v1 line does not have five fields separated by single spaces");
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  bool v4 = fields[0] == "TCP4";
  if (!v4 && fields[0] != "TCP6") return Invalid("PROXY v1 protocol is not TCP4, TCP6 or UNKNOWN");
  std::string source, destination;
  std::uint16_t sourcePort = 0, destinationPort = 0;
  // The destination is checked like the source but then dropped; a malformed one still refuses the
  // header.
  if (!ReadAddress(fields[1], v4, source) || !ReadAddress(fields[2], v4, destination))
    return Invalid(std::string("PROXY v1 address is not an ") + (v4 ? "IPv4" : "IPv6") + " address");
  if (!ReadPort(fields[3], sourcePort) || !ReadPort(fields[4], destinationPort))
    return Invalid("PROXY v1 port is not a number from 0 to 65535");
  return Relayed(length, std::move(source), sourcePort);
}

TProxyHeader ParseV2(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kV2Fixed) return NeedMore(kV2Fixed);
  const std::uint8_t version = bytes[12] >> 4, command = bytes[12] & 0x0F;
  const std::uint8_t family = bytes[13] >> 4, transport = bytes[13] & 0x0F;
  if (version != 2) return Invalid("PROXY v2 header of version " + std::to_string(version));
  if (command > 1) return Invalid("PROXY v2 command " + std::to_string(command) + " is neither LOCAL nor PROXY");
  if (family > 3 || transport > 2) return Invalid("PROXY v2 address family or transport is unknown");
  // Big-endian: bytes 0x00 0x0C give 12, so the whole header is 28 bytes. The checks above need
  // only the fixed part, so a bad version or command is refused without waiting for the block.
  const std::size_t rest = (std::size_t{bytes[14]} << 8) | bytes[15];
  const std::size_t length = kV2Fixed + rest;
  if (bytes.size() < length) return NeedMore(length);
  // LOCAL: the proxy's own connection; its address block, whatever it holds, is skipped.
  if (command == 0) return Local(length);
  if (transport == 2) return Invalid("PROXY v2 header relays datagrams to a stream port");
  // Unspecified or unix: no IP address to name the client by.
  if (family == 0 || family == 3) return Local(length);
  const std::uint8_t* block = bytes.data() + kV2Fixed;
  if (family == 1) {
    // A longer block is fine, as the extra bytes count in length and are skipped. A shorter one
    // would put the reads below outside the announced header.
    if (rest < 12) return Invalid("PROXY v2 IPv4 block shorter than 12 bytes");
    ip::address_v4::bytes_type source;
    std::copy(block, block + 4, source.begin());
    // The source port follows the two 4-byte addresses: 0xD4 0x31 is 212 * 256 + 49 = 54321.
    const auto port = static_cast<std::uint16_t>((block[8] << 8) | block[9]);
    return Relayed(length, ip::make_address_v4(source).to_string(), port);
  }
  if (rest < 36) return Invalid("PROXY v2 IPv6 block shorter than 36 bytes");
  ip::address_v6::bytes_type source;
  std::copy(block, block + 16, source.begin());
  // Here the two 16-byte addresses come first, which puts the source port at offset 32.
  const auto port = static_cast<std::uint16_t>((block[32] << 8) | block[33]);
  return Relayed(length, ip::make_address_v6(source).to_string(), port);
}

}  // namespace

TProxyHeader ParseProxyHeader(std::span<const std::uint8_t> bytes) {
  // Empty input would match both signatures, so it is answered first. From one byte on at most one
  // can match, as they differ in their first byte.
  if (bytes.empty()) return NeedMore(1);
  const bool v1 = Begins(bytes, kV1Signature);
  const bool v2 = Begins(bytes, kV2Signature);
  if (!v1 && !v2) return Invalid("the connection does not begin with a PROXY header");
  if (v1 && bytes.size() < kV1Signature.size()) return NeedMore(kV1Signature.size());
  if (v2 && bytes.size() < kV2Signature.size()) return NeedMore(kV2Signature.size());
  return v1 ? ParseV1(bytes) : ParseV2(bytes);
}

}  // namespace picserver
