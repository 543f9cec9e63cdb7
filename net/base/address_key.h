// The keys under which a remote address is counted, the same at every door:
// the caps on connections and sessions per address and the login throttle.
// One host can hold a whole IPv6 /64, so an IPv6 address counts by its /64;
// an IPv4-mapped IPv6 address counts as the IPv4 one. Free functions
// without state, callable from any thread.

#ifndef NET_BASE_ADDRESS_KEY_H_
#define NET_BASE_ADDRESS_KEY_H_

#include <string>
#include <string_view>

namespace net {

// "192.0.2.7" for 192.0.2.7 and ::ffff:192.0.2.7; "2001:db8:1:2::/64" for
// any address of that /64; any other text (an empty one, a name) as given.
std::string AddressKey(std::string_view address);

// The wider prefix that the address's key falls in, for counting many keys
// of one holder together: "2001:db8:1::/48" for an IPv6 address,
// "192.0.2.0/24" for an IPv4 one; empty for any other text.
std::string WidePrefixKey(std::string_view address);

// The address as a log line shows it: an IPv4-mapped IPv6 address as the
// IPv4 one, an address in its canonical form; any other text as given.
std::string DisplayAddress(std::string_view address);

}  // namespace net

#endif  // NET_BASE_ADDRESS_KEY_H_
