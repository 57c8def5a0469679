// The create call's answer as a hostile service may send it: decoding gives a record or
// an error and never fails otherwise; and the trimming of an error answer's excerpt
// leaves a piece of the text that trimming does not change again.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "service_client.h"

namespace {

using ruxo::fuzz::check;

void checkTrim(std::string_view text) {
  const std::string trimmed = ruxo::trimSpace(text);
  check(text.find(trimmed) != std::string_view::npos, "trimming keeps a piece of the text");
  check(ruxo::trimSpace(trimmed) == trimmed, "trimming twice changes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = ruxo::fuzz::asText(data, size);
  const auto record = ruxo::decodeCreated(body);
  if (!record) {
    check(record.error().message().starts_with("json: "), "decoding errors read like json: ...");
  }
  checkTrim(body);
  // The excerpt of an error answer may end inside a character.
  checkTrim(body.substr(0, size / 2));
  return 0;
}
