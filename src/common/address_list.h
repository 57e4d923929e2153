#pragma once
// Who may use a service: a list of IP addresses and networks ("127.0.0.1", "::1",
// "10.0.0.0/8", "fd00::/8"), separated by commas, semicolons or blanks. One rule for
// every such setting (UploadAllow, MetricsAllow, ProxyFrom).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace picserver {

// Whether text is one IP address (IPv4 or IPv6, no prefix length).
bool IsIpAddress(std::string_view text);
// The text of an address as the logs and the lists name it: an IPv4 client of a
// dual-stack listener (::ffff:a.b.c.d) as a.b.c.d; other text unchanged.
std::string PlainAddress(std::string_view text);

class TAddressList {
 public:
  // Empty: holds no one.
  TAddressList() = default;
  // Raises std::invalid_argument with the reason (see Check).
  static TAddressList Parse(std::string_view text);
  // Why text is not such a list (naming the item), or nothing when it is one. An empty
  // text is a list, of no one.
  static std::optional<std::string> Check(std::string_view text);

  bool Empty() const { return FNetworks.empty(); }
  // Whether address (the text of an IPv4 or IPv6 address) lies in one of the networks.
  // An IPv4 client of a dual-stack listener (::ffff:a.b.c.d) counts as IPv4. Text that is
  // no address lies nowhere.
  bool Contains(std::string_view address) const;

 private:
  struct TNetwork {
    bool V4 = true;
    std::array<std::uint8_t, 16> Bytes{};  // network order, the first 4 for IPv4
    unsigned Prefix = 0;
  };
  static std::optional<std::string> ParseInto(std::string_view text, std::vector<TNetwork>& oNetworks);
  std::vector<TNetwork> FNetworks;
};

}  // namespace picserver
