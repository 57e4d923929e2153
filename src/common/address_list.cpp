/*
 * Turns a text of addresses and networks into TNetwork entries and tests client addresses against
 * them. Parse and Check share ParseInto and differ only in the outcome: Parse throws the error
 * text, Check returns it and drops the networks. Entries are stored with their host bits cleared,
 * so Contains need only mask the client's address by each entry's prefix length and compare. Lone
 * addresses and clients' addresses both pass through MakeAddress and then Plain, so a v4-mapped
 * address meets IPv4 entries as IPv4.
 */
#include "common/address_list.h"

#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace picserver {

namespace ip = boost::asio::ip;

namespace {

// IPv4 clients of a dual-stack listener arrive as v4-mapped IPv6 addresses.
ip::address Plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

bool IsSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t'; }

// An IPv4 address is four dotted decimal parts everywhere: Windows' parser, which Asio
// calls there, also takes "1.2.3", "127.1" or "0x7f.0.0.1", which glibc's refuses.
bool IsDottedQuad(std::string_view text) {
  int parts = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  // parts counts dots, so a full address ends with three of them and an open run of digits:
  // "1.2.3" stops at two and is refused. Values above 255 are not looked at here; make_address has
  // refused them already.
  return digits > 0 && parts == 3;
}

ip::address MakeAddress(std::string_view text, boost::system::error_code& ec) {
  ip::address address = ip::make_address(std::string(text), ec);
  // The dotted check applies to IPv4 results alone, since the colons of an IPv6 text would fail
  // it. On failure the returned address is only a default one, so callers must look at ec before
  // using it.
  if (!ec && address.is_v4() && !IsDottedQuad(text)) {
    ec = make_error_code(boost::system::errc::invalid_argument);
    return {};
  }
  return address;
}

}  // namespace

bool IsIpAddress(std::string_view text) {
  boost::system::error_code ec;
  MakeAddress(text, ec);
  return !ec;
}

std::string PlainAddress(std::string_view text) {
  boost::system::error_code ec;
  const ip::address address = MakeAddress(text, ec);
  return ec ? std::string(text) : Plain(address).to_string();
}

// Stops at the first bad item and names it; networks read before it stay in oNetworks. Runs of
// separators are skipped, so an empty text adds nothing and succeeds.
std::optional<std::string> TAddressList::ParseInto(std::string_view text, std::vector<TNetwork>& oNetworks) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsSeparator(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string item(text.substr(i, end - i));
    i = end;
    boost::system::error_code ec;
    TNetwork network;
    const std::size_t slash = item.find('/');
    if (slash == std::string::npos) {
      const ip::address address = Plain(MakeAddress(item, ec));
      if (ec) return "'" + item + "' is not an IP address or network";
      network.V4 = address.is_v4();
      // A lone address is a network of full length, which spares Contains a separate case.
      network.Prefix = network.V4 ? 32 : 128;
      if (network.V4) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), network.Bytes.begin());
      } else {
        network.Bytes = address.to_v6().to_bytes();
      }
    } else {
      // The prefix length must be plain digits: the parsers would take " 8" or "+8".
      const std::string bits = item.substr(slash + 1);
      if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos)
        return "'" + item + "' has no valid prefix length";
      const ip::address base = MakeAddress(std::string_view(item).substr(0, slash), ec);
      if (ec) return "'" + item + "' is not an IP address or network";
      if (base.is_v4()) {
        // The range is checked here: "33" is all digits and passes the test above, but is too long
        // for IPv4.
        const ip::network_v4 parsed = ip::make_network_v4(item, ec);
        if (ec) return "'" + item + "' has no valid prefix length";
        const auto bytes = parsed.canonical().address().to_bytes();
        std::copy(bytes.begin(), bytes.end(), network.Bytes.begin());
        network.Prefix = parsed.prefix_length();
      } else {
        const ip::network_v6 parsed = ip::make_network_v6(item, ec);
        if (ec) return "'" + item + "' has no valid prefix length";
        network.V4 = false;
        network.Bytes = parsed.canonical().address().to_bytes();
        network.Prefix = parsed.prefix_length();
      }
    }
    oNetworks.push_back(network);
  }
  return std::nullopt;
}

TAddressList TAddressList::Parse(std::string_view text) {
  TAddressList list;
  if (auto error = ParseInto(text, list.FNetworks)) throw std::invalid_argument(*error);
  return list;
}

std::optional<std::string> TAddressList::Check(std::string_view text) {
  std::vector<TNetwork> ignored;
  return ParseInto(text, ignored);
}

bool TAddressList::Contains(std::string_view text) const {
  boost::system::error_code ec;
  const ip::address address = Plain(MakeAddress(text, ec));
  if (ec) return false;
  for (const auto& network : FNetworks) {
    // Skipping the other family also keeps to_v4 and to_v6 below from throwing.
    if (network.V4 != address.is_v4()) continue;
    if (network.V4) {
      const ip::address_v4 base({network.Bytes[0], network.Bytes[1], network.Bytes[2], network.Bytes[3]});
      if (ip::network_v4(address.to_v4(), static_cast<unsigned short>(network.Prefix)).canonical() ==
          ip::network_v4(base, static_cast<unsigned short>(network.Prefix)))
        return true;
    } else {
      if (ip::network_v6(address.to_v6(), static_cast<unsigned short>(network.Prefix)).canonical() ==
          ip::network_v6(ip::address_v6(network.Bytes), static_cast<unsigned short>(network.Prefix)))
        return true;
    }
  }
  return false;
}

}  // namespace picserver
