/*
 * Checks the three address functions against one table of IPv4, mapped IPv4, IPv6 and non-address
 * texts.
 */
#include "net/base/address_key.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(AddressKeyTest, IPv6CountsByPrefixMappedAsIPv4) {
  // The 2001:db8:1:2 rows share one /64 key and the 2001:DB8:1:3 row has another, yet all three
  // fall in the same /48.
  const struct {
    const char* address;
    const char* key;
    const char* wide;
    const char* display;
  } kCases[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.0/24", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.0/24", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64",
       "2001:db8:1::/48", "2001:db8:1:2:aaaa:bbbb:cccc:dddd"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64", "2001:db8:1::/48",
       "2001:db8:1:2::1"},
      {"2001:DB8:1:3:0::1", "2001:db8:1:3::/64", "2001:db8:1::/48",
       "2001:db8:1:3::1"},
      {"::1", "::/64", "::/48", "::1"},
      {"", "", "", ""},
      {"not an address", "not an address", "", "not an address"},
  };
  for (const auto& c : kCases) {
    // The streamed address tells which row failed.
    EXPECT_EQ(AddressKey(c.address), c.key) << c.address;
    EXPECT_EQ(WidePrefixKey(c.address), c.wide) << c.address;
    EXPECT_EQ(DisplayAddress(c.address), c.display) << c.address;
  }
}

}  // namespace
}  // namespace net
