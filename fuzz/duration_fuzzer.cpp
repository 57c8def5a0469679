// Duration text both ways. Any text that parses formats to a text that parses back to
// the same duration; and any duration (the input's first eight bytes) formats to a text
// that parses back to it. A text that does not parse gets a message in the usual form.

#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "duration.h"

namespace {

using ruxo::fuzz::check;

void roundTrip(ruxo::Duration d) {
  const std::string text = ruxo::formatDuration(d);
  const auto again = ruxo::parseDuration(text);
  check(again.has_value(), "a formatted duration parses");
  check(*again == d, "a formatted duration parses back to the same value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = ruxo::parseDuration(ruxo::fuzz::asText(data, size));
  if (parsed) {
    roundTrip(*parsed);
  } else {
    check(parsed.error().message().starts_with("time: "), "errors read like time: ...");
  }
  if (size >= sizeof(std::int64_t)) {
    std::int64_t count = 0;
    std::memcpy(&count, data, sizeof count);
    roundTrip(ruxo::Duration{count});
  }
  return 0;
}
