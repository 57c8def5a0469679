#include <gtest/gtest.h>

#include "server/client_address.h"

namespace ruxo::server {
namespace {

IpAddress ip(std::string_view text) {
  auto address = parseIpAddress(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(IpAddress{});
}

// Addresses read back in their usual form; IPv4 and IPv4-mapped IPv6 are one address.
TEST(ClientAddressTest, ParsesAndPrintsAddresses) {
  struct Case {
    std::string_view text;
    std::string_view shown;  // empty: refused
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"::1", "::1"},
      {"", ""},
      {"192.0.2", ""},
      {"192.0.2.256", ""},
      {"192.0.2.01", ""},
      {" 192.0.2.1", ""},
      {"192.0.2.1:80", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"unknown", ""},
      {std::string_view("192.0.2.1\0", 10), ""},
  };
  for (const auto& c : cases) {
    auto address = parseIpAddress(c.text);
    if (c.shown.empty()) {
      EXPECT_FALSE(address) << c.text;
    } else {
      ASSERT_TRUE(address) << c.text;
      EXPECT_EQ(address->text(), c.shown);
    }
  }
  EXPECT_TRUE(ip("10.1.2.3").isV4());
  EXPECT_FALSE(ip("::1").isV4());
}

// X-Forwarded-For entries may carry ports and brackets; anything else is unreadable.
TEST(ClientAddressTest, ParsesForwardedEntries) {
  struct Case {
    std::string_view text;
    std::string_view shown;  // empty: unreadable
  };
  const Case cases[] = {
      {" 192.0.2.1 ", "192.0.2.1"},
      {"192.0.2.1:8080", "192.0.2.1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"192.0.2.1:", ""},
      {"192.0.2.1:99999", ""},
      {"[2001:db8::1]x", ""},
      {"[2001:db8::1", ""},
      {"unknown", ""},
      {"_hidden", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto address = parseForwardedEntry(c.text);
    if (c.shown.empty()) {
      EXPECT_FALSE(address) << c.text;
    } else {
      ASSERT_TRUE(address) << c.text;
      EXPECT_EQ(address->text(), c.shown) << c.text;
    }
  }
}

TEST(ClientAddressTest, NetworksContainTheirAddressesOnly) {
  struct Case {
    std::string_view network;
    std::string_view address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1/32", "127.0.0.1", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 network holds no IPv6 address
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"::/0", "2001:db8::1", true},
      {"fc00::/7", "fdff::1", true},
      {"fc00::/7", "fe00::1", false},
  };
  for (const auto& c : cases) {
    auto network = parseCidr(c.network);
    ASSERT_TRUE(network) << c.network << ": " << network.error().message();
    EXPECT_EQ(network->contains(ip(c.address)), c.inside) << c.network << " " << c.address;
  }
}

TEST(ClientAddressTest, RefusesMalformedNetworks) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"10.0.0.1/8", "10.0.0.1/8 has bits set past its prefix length (the network is 10.0.0.0/8)"},
      {"10.0.0.0/33", "10.0.0.0/33: the prefix length must be 0 to 32"},
      {"::/129", "::/129: the prefix length must be 0 to 128"},
      {"10.0.0.0/", "10.0.0.0/: the prefix length must be 0 to 32"},
      {"10.0.0.0/-1", "10.0.0.0/-1: the prefix length must be 0 to 32"},
      {"10.0.0.0/8x", "10.0.0.0/8x: the prefix length must be 0 to 32"},
      {"localhost", "localhost is not an IP address or network"},
      {"/8", "/8 is not an IP address or network"},
      {"fd00::/7", "fd00::/7 has bits set past its prefix length (the network is fc00::/7)"},
  };
  for (const auto& c : cases) {
    auto network = parseCidr(c.text);
    ASSERT_FALSE(network) << c.text;
    EXPECT_EQ(network.error().message(), c.message);
  }
}

TEST(ClientAddressTest, ParsesListsOfTrustedProxies) {
  auto trusted = TrustedProxies::parse(" 127.0.0.1/32, ::1 ,10.0.0.0/8");
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_TRUE(trusted->trusts(ip("127.0.0.1")));
  EXPECT_TRUE(trusted->trusts(ip("::1")));
  EXPECT_TRUE(trusted->trusts(ip("10.9.9.9")));
  EXPECT_FALSE(trusted->trusts(ip("192.0.2.1")));

  auto none = TrustedProxies::parse("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(none->trusts(ip("127.0.0.1")));

  EXPECT_FALSE(TrustedProxies::parse("127.0.0.1,,10.0.0.0/8"));
  EXPECT_FALSE(TrustedProxies::parse("127.0.0.1,"));
  EXPECT_FALSE(TrustedProxies::parse("127.0.0.1 10.0.0.0/8"));
}

// The client is the right-most entry that is not a trusted proxy.
TEST(ClientAddressTest, PicksTheClientFromForwardedFor) {
  auto trusted = TrustedProxies::parse("127.0.0.1/32,10.0.0.0/8");
  ASSERT_TRUE(trusted);
  struct Case {
    std::string_view peer;
    std::string_view forwardedFor;
    std::string_view client;
  };
  const Case cases[] = {
      // Without a trusted peer the header is ignored, whatever it says.
      {"192.0.2.7", "203.0.113.9", "192.0.2.7"},
      // A trusted peer with no header, or an empty one, is the client itself.
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", " , ", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.9", "203.0.113.9"},
      // What a client wrote itself stays left of what the proxy appended.
      {"127.0.0.1", "198.51.100.1, 203.0.113.9", "203.0.113.9"},
      // Trusted hops are walked over, from the right.
      {"127.0.0.1", "203.0.113.9, 10.1.1.1, 10.2.2.2", "203.0.113.9"},
      {"::ffff:127.0.0.1", "203.0.113.9", "203.0.113.9"},
      // Every hop trusted: the left-most.
      {"127.0.0.1", "10.1.1.1, 10.2.2.2", "10.1.1.1"},
      // Unreadable entries: the walk stops at the last trusted hop it saw.
      {"127.0.0.1", "203.0.113.9, garbage", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.9, unknown, 10.2.2.2", "10.2.2.2"},
      // ... but only entries still being walked matter.
      {"127.0.0.1", "garbage, 203.0.113.9", "203.0.113.9"},
      // Ports and brackets as some proxies write them; empty entries are skipped.
      {"127.0.0.1", "203.0.113.9:5555", "203.0.113.9"},
      {"127.0.0.1", "[2001:db8::5]:443,,", "2001:db8::5"},
      {"127.0.0.1", "2001:db8::5, 10.0.0.1", "2001:db8::5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientAddress(ip(c.peer), c.forwardedFor, *trusted).text(), c.client)
        << c.peer << " / " << c.forwardedFor;
  }
}

}  // namespace
}  // namespace ruxo::server
