#include "duration.h"

#include <cstdint>
#include <limits>

#include "utf8.h"

namespace ruxo {
namespace {

constexpr std::uint64_t kMicrosecond = 1000;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative duration, one past the largest positive one.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

// Appends the decimals of `value`'s lowest `precision` digits, without trailing zeros
// and with a leading point (nothing when they are all zero), to `reversed`, which is
// built from its end; returns what is left of `value`.
std::uint64_t appendFraction(std::string& reversed, std::uint64_t value, int precision) {
  bool seenNonZero = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(value % 10);
    seenNonZero = seenNonZero || digit != 0;
    if (seenNonZero) reversed += static_cast<char>('0' + digit);
    value /= 10;
  }
  if (seenNonZero) reversed += '.';
  return value;
}

void appendInteger(std::string& reversed, std::uint64_t value) {
  do {
    reversed += static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
}

// The quoting of the duration error messages: non-ASCII and control bytes as \xNN
// (a whole character at a time), quote and backslash escaped, the rest as is.
std::string quoteForError(std::string_view s) {
  constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80 || c < 0x20) {
      const std::size_t size = c < 0x80 ? 1 : utf8::decode(s).size;
      for (std::size_t i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 0xF];
      }
      s.remove_prefix(size);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    s.remove_prefix(1);
  }
  out += '"';
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Takes the leading digits off `s`; false when their value passes 2^63.
bool takeInteger(std::string_view& s, std::uint64_t& value) {
  value = 0;
  while (!s.empty() && isDigit(s[0])) {
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(s[0] - '0');
    if (value > kLimit) return false;
    s.remove_prefix(1);
  }
  return true;
}

// Takes the leading digits of a fraction off `s`: `value` / `scale` is their worth.
// Digits past what 63 bits can hold are dropped.
void takeFraction(std::string_view& s, std::uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool full = false;
  for (; !s.empty() && isDigit(s[0]); s.remove_prefix(1)) {
    if (full) continue;
    if (value > (kLimit - 1) / 10) {
      full = true;
      continue;
    }
    const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(s[0] - '0');
    if (next > kLimit) {
      full = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
}

std::uint64_t unitSize(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00B5s" || unit == "\u03BCs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

}  // namespace

std::string formatDuration(Duration d) {
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Unsigned negation, so that the most negative value has a magnitude too.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = 0 - u;

  std::string reversed;  // built from the end, then turned around
  reversed += 's';
  if (u < kSecond) {
    int precision = 0;
    if (u == 0) {
      return "0s";
    } else if (u < kMicrosecond) {
      reversed += 'n';
    } else if (u < kMillisecond) {
      precision = 3;
      reversed += "\xB5\xC2";  // µ (U+00B5), reversed
    } else {
      precision = 6;
      reversed += 'm';
    }
    u = appendFraction(reversed, u, precision);
    appendInteger(reversed, u);
  } else {
    u = appendFraction(reversed, u, 9);
    appendInteger(reversed, u % 60);
    u /= 60;
    if (u > 0) {
      reversed += 'm';
      appendInteger(reversed, u % 60);
      u /= 60;
      if (u > 0) {
        reversed += 'h';
        appendInteger(reversed, u);
      }
    }
  }
  if (negative) reversed += '-';
  return std::string(reversed.rbegin(), reversed.rend());
}

Result<Duration> parseDuration(std::string_view text) {
  const std::string_view original = text;
  const auto invalid = [original] {
    return fail("time: invalid duration " + quoteForError(original));
  };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration{0};
  if (text.empty()) return invalid();

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (text[0] != '.' && !isDigit(text[0])) return invalid();
    std::uint64_t whole = 0;
    const std::size_t before = text.size();
    if (!takeInteger(text, whole)) return invalid();
    const bool hasWhole = text.size() != before;

    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      const std::size_t atPoint = text.size();
      takeFraction(text, fraction, scale);
      hasFraction = text.size() != atPoint;
    }
    if (!hasWhole && !hasFraction) return invalid();  // ".s", "-.s"

    std::size_t unitLength = 0;
    while (unitLength < text.size() && text[unitLength] != '.' && !isDigit(text[unitLength])) {
      ++unitLength;
    }
    if (unitLength == 0) {
      return fail("time: missing unit in duration " + quoteForError(original));
    }
    const std::string_view unitText = text.substr(0, unitLength);
    text.remove_prefix(unitLength);
    const std::uint64_t unit = unitSize(unitText);
    if (unit == 0) {
      return fail("time: unknown unit " + quoteForError(unitText) + " in duration " +
                  quoteForError(original));
    }

    if (whole > kLimit / unit) return invalid();
    whole *= unit;
    if (fraction > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kLimit) return invalid();
    }
    total += whole;
    if (total > kLimit) return invalid();
  }
  if (negative) return Duration{static_cast<std::int64_t>(0 - total)};
  if (total > kLimit - 1) return invalid();
  return Duration{static_cast<std::int64_t>(total)};
}

}  // namespace ruxo
