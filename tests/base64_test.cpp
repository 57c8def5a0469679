#include "base64.h"

#include <gtest/gtest.h>

#include <string>

namespace ruxo {
namespace {

struct Base64Case {
  std::string bytes;
  std::string text;
};

// The standard vectors, every padding length, and bytes that use + and /.
const Base64Case kCases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/"},
    {std::string("\0\0\0", 3), "AAAA"},
    {"probe-0-120000.123\n", "cHJvYmUtMC0xMjAwMDAuMTIzCg=="},
};

TEST(Base64Test, EncodesAndDecodesStandardVectors) {
  for (const auto& c : kCases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text) << c.text;
    auto decoded = base64Decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

// Every byte value survives a round trip.
TEST(Base64Test, RoundTripsAllBytes) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t cut = 0; cut < 4; ++cut) {
    std::string part = bytes.substr(cut);
    EXPECT_EQ(base64Decode(base64Encode(part)).value(), part);
  }
}

TEST(Base64Test, RefusesMalformedText) {
  const char* bad[] = {
      "Zg",         // padding left out
      "Zm8",        // padding left out
      "Zg=",        // padding cut short
      "Z===",       // too much padding
      "====",       // padding only
      "Zg==Zg==",   // padding in the middle
      "Zm9v YmFy",  // space
      "Zm9-",       // URL-safe alphabet
      "Zm9_",       // URL-safe alphabet
      "Zm9v\x80",   // a byte outside ASCII
  };
  for (const char* text : bad) EXPECT_FALSE(base64Decode(text).has_value()) << text;
}

TEST(Base64Test, SkipsLineEnds) { EXPECT_EQ(base64Decode("Zm9v\r\nYmFy\n").value(), "foobar"); }

}  // namespace
}  // namespace ruxo
