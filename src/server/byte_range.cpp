/*
 * Turns a Range header's text into the span of bytes to send and the matching Content-Range value.
 * byteRangeOf checks the unit, splits the rest at the dash, reads both sides with number and then
 * fits the result to the held bytes. Text it does not take as a range returns a default ByteRange,
 * whose kind is whole; a well-formed range outside the held bytes goes through unsatisfiable
 * instead.
 */
#include "server/byte_range.h"

#include <limits>
#include <optional>

namespace ruxo::server {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool startsWithUnit(std::string_view text) {
  constexpr std::string_view unit = "bytes=";
  if (text.size() < unit.size()) return false;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != unit[i]) return false;
  }
  return true;
}

// Digits as a number, saturating at the largest: a position past any stream is still
// one. Null when `text` is empty or holds anything but digits.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication, which could wrap. With value 1844674407370955161,
    // the digit 5 gives exactly kMax, while 6 lowers the bound to 1844674407370955160 and
    // saturates. Once at kMax, value stays there.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

ByteRange unsatisfiable(std::uint64_t head) {
  return {ByteRange::Kind::unsatisfiable, 0, 0, "bytes */" + std::to_string(head)};
}

}  // namespace

ByteRange byteRangeOf(std::string_view header, std::uint64_t start, std::uint64_t head) {
  header = trimmed(header);
  if (!startsWithUnit(header)) return {};
  std::string_view spec = trimmed(header.substr(6));
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  std::optional<std::uint64_t> from = number(spec.substr(0, dash));
  std::string_view lastText = spec.substr(dash + 1);
  std::optional<std::uint64_t> to = number(lastText);
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (from) {
    // An empty lastText is the open form "a-"; text that is there but gave no number makes the
    // header unreadable.
    if (!lastText.empty() && (!to || *to < *from)) return {};
    first = *from;
    last = to ? *to : kMax;
  } else {
    // "-n": the last n bytes, or all of a shorter stream.
    if (!spec.substr(0, dash).empty() || !to) return {};
    if (*to == 0) return unsatisfiable(head);
    // With head 2000, "-500" gives first 1500, and "-5000" gives 0 rather than wrapping below
    // zero.
    first = *to < head ? head - *to : 0;
    last = kMax;
  }
  // With head 0 this test holds for any first, so the head - 1 below cannot wrap.
  if (first >= head || first < start) return unsatisfiable(head);
  if (last > head - 1) last = head - 1;
  return {
      ByteRange::Kind::partial, first, last,
      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(head)};
}

}  // namespace ruxo::server
