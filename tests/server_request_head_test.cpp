#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/request_head.h"

namespace ruxo::server {
namespace {

std::string fields(std::size_t count, const std::string& field = "A: b") {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += field + "\r\n";
  return text;
}

const std::string kLine = "POST /api/streams HTTP/1.1\r\n";

// A head of exactly `length` bytes with `count` fields: the first one pads it.
std::string headOf(std::size_t length, std::size_t count) {
  std::string rest = fields(count - 1) + "\r\n";
  std::string pad = "X-Pad: ";
  std::size_t fill = length - kLine.size() - rest.size() - pad.size() - 2;
  return kLine + pad + std::string(fill, 'p') + "\r\n" + rest;
}

// What the meter says of a head given whole, byte by byte and in pieces of 7 bytes: the
// same whatever the cut. Its length and its fields at their limits and past them, those
// still arriving, and what is no field (folded lines, what follows the head) not counted.
TEST(HeadMeterTest, HoldsTheHeadToItsLengthAndFieldsHoweverItArrives) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<HeadError> error;
    bool ended;
  };
  const Case cases[] = {
      {"a small head", kLine + "Host: x\r\n\r\n", std::nullopt, true},
      {"no fields", kLine + "\r\n", std::nullopt, true},
      {"still arriving", kLine + "Host: x\r\n\r", std::nullopt, false},
      {"fields at the limit", kLine + fields(kMaxFields) + "\r\n", std::nullopt, true},
      {"one field past the limit", kLine + fields(kMaxFields + 1) + "\r\n", HeadError::fields,
       false},
      {"the field past the limit just begun", kLine + fields(kMaxFields) + "A", HeadError::fields,
       false},
      {"3,200 fields of a:b", kLine + fields(3200, "a:b") + "\r\n", HeadError::fields, false},
      {"folded lines are no fields",
       kLine + fields(kMaxFields - 1) + "X: a\r\n b\r\n\tc\r\n" + "\r\n", std::nullopt, true},
      {"what follows the head is not looked at",
       kLine + "Content-Length: 100000\r\n\r\n" + fields(kMaxFields * 10) +
           std::string(2 * kMaxHead, 'x'),
       std::nullopt, true},
      {"length at the limit", headOf(kMaxHead, 3), std::nullopt, true},
      {"length at the limit, fields too", headOf(kMaxHead, kMaxFields), std::nullopt, true},
      {"length past the limit", headOf(kMaxHead + 1, 3), HeadError::length, false},
      {"length past the limit, still arriving", kLine + "X-Pad: " + std::string(kMaxHead, 'p'),
       HeadError::length, false},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
      HeadMeter meter;
      std::optional<HeadError> error;
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
        error = meter.take(std::string_view(c.bytes).substr(at, piece));
      }
      EXPECT_EQ(error, c.error) << c.name << ", in pieces of " << piece;
      EXPECT_EQ(meter.ended(), c.ended) << c.name << ", in pieces of " << piece;
    }
  }
}

TEST(HeadMeterTest, CountsTheFieldsOfLinesBegun) {
  struct Case {
    std::string lines;
    std::size_t fields;
  };
  const Case cases[] = {
      {"", 0},           {"A: b\r\n", 1}, {"A: b\r\nC", 2},   {"A: b\r\n d\r\n", 1},
      {"A: b\r\n\r", 1}, {"\r\n", 0},     {fields(250), 250},
  };
  for (const auto& c : cases) EXPECT_EQ(countFields(c.lines), c.fields) << c.lines;
}

}  // namespace
}  // namespace ruxo::server
