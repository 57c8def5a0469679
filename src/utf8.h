#pragma once

#include <cstddef>
#include <string_view>

namespace ruxo::utf8 {

/// One character read from the front of a byte string.
struct Rune {
  char32_t value;    // the code point; U+FFFD when not valid
  std::size_t size;  // bytes taken: 1 when not valid
  bool valid;
};

/// Decodes the character at the front of `s`, which must not be empty. Overlong forms,
/// surrogates, values above U+10FFFF and cut-off sequences are not valid: such a byte
/// is taken alone, so that every byte of a bad sequence is reported on its own.
inline Rune decode(std::string_view s) {
  const auto byteAt = [s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byteAt(0);
  if (lead < 0x80) return {lead, 1, true};
  constexpr Rune invalid{0xFFFD, 1, false};
  std::size_t size = 0;
  char32_t value = 0;
  // The allowed range of the second byte; narrower than 80..BF after the leads
  // whose full range would allow overlong forms, surrogates or values past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return invalid;
  }
  if (s.size() < size) return invalid;
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char b = byteAt(i);
    if (b < low || b > high) return invalid;
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (b & 0x3F);
  }
  return {value, size, true};
}

}  // namespace ruxo::utf8
