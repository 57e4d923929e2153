/*
 * Checks which texts TAddressList accepts as a list and which addresses a parsed list holds.
 */
#include "common/address_list.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace picserver {
namespace {

TEST(AddressList, ListsAreCheckedWhole) {
  for (const char* good :
       {"", "127.0.0.1", "127.0.0.1, ::1", "10.0.0.0/8 fd00::/8;192.168.1.7/32", "0.0.0.0/0", "::/0"})
    EXPECT_FALSE(TAddressList::Check(good)) << good;
  // 33 and 129 are one past the longest prefix of each family. In the item with two commas it is
  // "-1" that is refused, after a good address.
  for (const char* bad : {"localhost", "10.0.0.0/33", "::1/129", "1.2.3", "10.0.0.0/", "10.0.0.0/x",
                          "127.0.0.1,, ::1/-1", "10.0.0.0/+8", "*"})
    EXPECT_TRUE(TAddressList::Check(bad)) << bad;
  EXPECT_THROW(TAddressList::Parse("10.0.0.0/33"), std::invalid_argument);
  EXPECT_TRUE(TAddressList::Parse("").Empty());
}

TEST(AddressList, AddressesAreMatchedAgainstNetworksOfTheirFamily) {
  const TAddressList list = TAddressList::Parse("::1, fd00::/8, 192.168.0.0/16, 127.0.0.1, 10.1.2.3/8");
  for (const char* inside :
       {"127.0.0.1", "::ffff:127.0.0.1", "::1", "fd12:3456::1", "192.168.255.1", "::ffff:192.168.1.1", "10.200.0.1"})
    EXPECT_TRUE(list.Contains(inside)) << inside;
  for (const char* outside : {"127.0.0.2", "fe80::1", "192.169.0.1", "11.0.0.1", "not an address", "", "::2"})
    EXPECT_FALSE(list.Contains(outside)) << outside;
  EXPECT_FALSE(TAddressList().Contains("127.0.0.1"));
  // Holding everyone takes both entries, since a network is compared only with addresses of its
  // own family.
  EXPECT_TRUE(TAddressList::Parse("0.0.0.0/0 ::/0").Contains("203.0.113.9"));
  EXPECT_TRUE(TAddressList::Parse("0.0.0.0/0 ::/0").Contains("2001:db8::1"));
}

}  // namespace
}  // namespace picserver
