/*
 * Turns the text of a remote address into counting keys and log text. Parse reads the text for all
 * three public functions, which differ in how much of the address they keep and in what they
 * return when the text is not an address.
 */
#include "net/base/address_key.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <optional>

namespace net {

namespace {

namespace ip = boost::asio::ip;

// The address, IPv4-mapped IPv6 as IPv4; nullopt for other text.
std::optional<ip::address> Parse(std::string_view text) {
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(text), ec);
  // The overload with an error_code reports bad text here; the one without it would throw on a
  // name or an empty string.
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

// The IPv6 address's first `bits` (a multiple of 8) as "<prefix>/<bits>".
std::string V6Prefix(const ip::address_v6& address, int bits) {
  ip::address_v6::bytes_type bytes = address.to_bytes();
  // Keeps bits / 8 whole bytes: 64 keeps bytes 0 to 7 and clears 8 to 15. Rebuilding from bytes
  // also drops a scope id.
  std::fill(bytes.begin() + bits / 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/" + std::to_string(bits);
}

}  // namespace

std::string AddressKey(std::string_view text) {
  const std::optional<ip::address> address = Parse(text);
  if (!address) return std::string(text);
  if (address->is_v4()) return address->to_string();
  return V6Prefix(address->to_v6(), 64);
}

std::string WidePrefixKey(std::string_view text) {
  const std::optional<ip::address> address = Parse(text);
  if (!address) return std::string();
  if (address->is_v6()) return V6Prefix(address->to_v6(), 48);
  ip::address_v4::bytes_type bytes = address->to_v4().to_bytes();
  bytes[3] = 0;
  return ip::address_v4(bytes).to_string() + "/24";
}

std::string DisplayAddress(std::string_view text) {
  const std::optional<ip::address> address = Parse(text);
  return address ? address->to_string() : std::string(text);
}

}  // namespace net
