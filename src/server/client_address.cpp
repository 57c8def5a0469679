/*
 * Parses IP addresses and networks and works out which address a request came from. Addresses of
 * both families are held as 16 bytes, IPv4 in mapped form, so one masking routine serves limitKey,
 * networkKey, parseCidr and Cidr::contains. TrustedProxies::parse builds its list through
 * parseCidr, and clientAddress walks the forwarded header from the right, reading entries with
 * parseForwardedEntry and asking trusts about each address. Parse failures come back as an empty
 * optional or an error that quotes the text.
 */
#include "server/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ruxo::server {
namespace {

// The 12 bytes that stand before the four of an IPv4 address, hence the offset 12 wherever those
// four are read or written.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// The longest text form of an address, with room for the terminating zero.
constexpr std::size_t kMaxAddressText = INET6_ADDRSTRLEN;

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Zeroes every bit of `address` past the first `prefix`.
IpAddress masked(IpAddress address, int prefix) {
  for (int i = 0; i < 16; ++i) {
    // Gives how many leading bits of byte i survive. For prefix 20, bytes 0 and 1 keep 8, byte 2
    // keeps 4 (0xff00 >> 4 ends in 0xf0) and the later ones keep 0, which clears them.
    int kept = std::clamp(prefix - i * 8, 0, 8);
    address.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> kept);
  }
  return address;
}

// from_chars takes no sign or leading blank for an unsigned, and the comparison of end refuses
// digits followed by other text, such as "80x".
bool isPort(std::string_view text) {
  unsigned port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() && port <= 65535;
}

}  // namespace

bool IpAddress::isV4() const {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

std::string IpAddress::text() const {
  char out[kMaxAddressText] = {};
  if (isV4()) {
    inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out);
  } else {
    inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  }
  return out;
}

// IPv4 must skip the mask: cutting the mapped form at 64 bits would clear the whole address and
// put all IPv4 clients under one key.
IpAddress IpAddress::limitKey() const { return isV4() ? *this : masked(*this, 64); }

IpAddress IpAddress::networkKey() const { return isV4() ? *this : masked(*this, 48); }

std::string IpAddress::networkText() const { return isV4() ? text() : networkKey().text() + "/48"; }

std::size_t IpAddressHash::operator()(const IpAddress& address) const noexcept {
  std::string_view bytes(reinterpret_cast<const char*>(address.bytes.data()), address.bytes.size());
  return std::hash<std::string_view>{}(bytes);
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  // A zero byte would end the text early for inet_pton: refuse it outright.
  if (text.empty() || text.size() >= kMaxAddressText || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // The size check above leaves at least one zero after the copied text, which inet_pton needs as
  // its end.
  char zeroEnded[kMaxAddressText] = {};
  std::memcpy(zeroEnded, text.data(), text.size());
  IpAddress address;
  if (inet_pton(AF_INET, zeroEnded, address.bytes.data() + 12) == 1) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
    return address;
  }
  if (inet_pton(AF_INET6, zeroEnded, address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::optional<IpAddress> parseForwardedEntry(std::string_view text) {
  text = trimSpaces(text);
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = text.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && isPort(after.substr(1)))) return std::nullopt;
    return parseIpAddress(text.substr(1, close - 1));
  }
  // The whole text is tried before any split at a colon, since a bare IPv6 address holds colons of
  // its own.
  if (auto address = parseIpAddress(text)) return address;
  // IPv4 with a port; an IPv6 address with a port always comes in brackets.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos ||
      !isPort(text.substr(colon + 1))) {
    return std::nullopt;
  }
  auto address = parseIpAddress(text.substr(0, colon));
  if (!address || !address->isV4()) return std::nullopt;
  return address;
}

bool Cidr::contains(const IpAddress& address) const { return masked(address, prefix) == base; }

Result<Cidr> parseCidr(std::string_view text) {
  std::string shown(text);
  std::size_t slash = text.find('/');
  auto address = parseIpAddress(text.substr(0, slash));
  if (!address) return fail(shown + " is not an IP address or network");
  int bits = address->isV4() ? 32 : 128;
  // Without a slash the full length stands, which makes a bare address a network of one.
  int prefix = bits;
  if (slash != std::string_view::npos) {
    std::string_view length = text.substr(slash + 1);
    auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), prefix);
    if (length.empty() || error != std::errc() || end != length.data() + length.size() ||
        prefix < 0 || prefix > bits) {
      return fail(shown + ": the prefix length must be 0 to " + std::to_string(bits));
    }
  }
  // IPv4 networks are kept in the mapped form: their prefix counts from bit 96.
  if (address->isV4()) prefix += 96;
  Cidr network{masked(*address, prefix), prefix};
  if (!(network.base == *address)) {
    return fail(shown + " has bits set past its prefix length (the network is " +
                network.base.text() + "/" + std::to_string(bits == 32 ? prefix - 96 : prefix) +
                ")");
  }
  return network;
}

Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies trusted;
  if (trimSpaces(list).empty()) return trusted;
  for (bool more = true; more;) {
    std::size_t comma = list.find(',');
    std::string_view entry = trimSpaces(list.substr(0, comma));
    more = comma != std::string_view::npos;
    if (more) list.remove_prefix(comma + 1);
    if (entry.empty()) return fail("empty entry in the list of networks");
    auto network = parseCidr(entry);
    if (!network) return std::unexpected(network.error());
    trusted.networks_.push_back(*network);
  }
  return trusted;
}

bool TrustedProxies::trusts(const IpAddress& address) const {
  // With no networks this is false, and clientAddress then returns the peer without reading the
  // header.
  return std::any_of(networks_.begin(), networks_.end(),
                     [&](const Cidr& network) { return network.contains(address); });
}

IpAddress clientAddress(const IpAddress& peer, std::string_view forwardedFor,
                        const TrustedProxies& trusted) {
  if (!trusted.trusts(peer)) return peer;
  IpAddress hop = peer;
  std::string_view rest = forwardedFor;
  while (!trimSpaces(rest).empty()) {
    std::size_t comma = rest.rfind(',');
    std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
    // Empty entries ("a,,b") carry nothing and are passed over.
    if (trimSpaces(entry).empty()) continue;
    auto address = parseForwardedEntry(entry);
    if (!address) return hop;
    if (!trusted.trusts(*address)) return *address;
    hop = *address;
  }
  return hop;
}

}  // namespace ruxo::server
