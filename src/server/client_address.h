#pragma once

// Who a request comes from: IP addresses, CIDR ranges of trusted proxies, and the
// choice of the client's address from X-Forwarded-For. No sockets: pure text and bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace ruxo::server {

/// An IPv4 or IPv6 address. IPv4 is kept as its IPv4-mapped IPv6 form
/// (::ffff:a.b.c.d), so that a peer seen through an IPv6 socket and the same peer
/// seen through an IPv4 socket are one address.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};

  bool isV4() const;
  /// "192.0.2.1" or "2001:db8::1".
  std::string text() const;
  /// The address that rate and connection limits count by: the address itself for
  /// IPv4, its /64 network for IPv6 (one host usually holds a whole /64).
  IpAddress limitKey() const;
  /// The wider network that the caps on a crowd of addresses count by: the address
  /// itself for IPv4, its /48 network for IPv6 (what one site is usually given).
  IpAddress networkKey() const;
  /// The network of networkKey() as text: "192.0.2.1" or "2001:db8:1::/48".
  std::string networkText() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

/// Hashes an address by its bytes, for unordered containers.
struct IpAddressHash {
  std::size_t operator()(const IpAddress& address) const noexcept;
};

/// Parses "192.0.2.1" or "2001:db8::1". Nothing else: no brackets, ports, zones or
/// surrounding spaces.
std::optional<IpAddress> parseIpAddress(std::string_view text);

/// Parses one X-Forwarded-For entry as proxies write them: an address, optionally
/// with a port ("192.0.2.1:443", "[2001:db8::1]:443") or in brackets, with spaces
/// around it. Empty for anything else ("unknown", obfuscated names, garbage).
std::optional<IpAddress> parseForwardedEntry(std::string_view text);

/// A network: an address and a prefix length. A bare address is a network of one.
struct Cidr {
  IpAddress base;  // with every bit past the prefix zero
  int prefix = 0;  // in bits of the 128-bit (mapped) form

  bool contains(const IpAddress& address) const;
};

/// Parses "10.0.0.0/8", "2001:db8::/32", "127.0.0.1" or "::1". An address with bits
/// set past its prefix ("10.0.0.1/8") is refused, as most likely a typing mistake.
Result<Cidr> parseCidr(std::string_view text);

/// The networks of the proxies whose X-Forwarded-For is believed.
class TrustedProxies {
 public:
  /// Parses a comma-separated list of networks (spaces around entries allowed).
  /// An empty text trusts no one.
  static Result<TrustedProxies> parse(std::string_view list);

  bool empty() const { return networks_.empty(); }
  bool trusts(const IpAddress& address) const;

 private:
  std::vector<Cidr> networks_;
};

/// The client's address for a request that arrived from `peer` with the given
/// X-Forwarded-For value (every field of that name joined by commas; empty when
/// absent). Only a trusted peer's header is read. Walking from the right, the first
/// entry that is not a trusted proxy is the client; when every entry is trusted, the
/// left-most one. An unreadable entry ends the walk: the client is then the last
/// trusted hop seen, since nothing left of it can be believed.
IpAddress clientAddress(const IpAddress& peer, std::string_view forwardedFor,
                        const TrustedProxies& trusted);

}  // namespace ruxo::server
