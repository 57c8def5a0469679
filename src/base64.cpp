/*
 * Converts bytes to base64 text and back, with both directions driven by one alphabet: encoding
 * indexes it, decoding looks characters up in its inverse, built at compile time. Encoding sizes
 * the output once and fills it in place. Decoding first copies the text without line ends, then
 * fails at the first bad character, so no partial result is returned.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace ruxo {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet, "=" included, so the decoder needs only a sign test.
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr std::array<std::int8_t, 256> kDecodeTable = makeDecodeTable();

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  base64EncodeTo(bytes, out);
  return out;
}

void base64EncodeTo(std::string_view bytes, std::string& out) {
  // Taken before the resize, so that writing starts after what `out` already holds. `bytes` must
  // not view `out`, whose storage the resize may move.
  std::size_t at = out.size();
  out.resize(at + base64Size(bytes.size()));
  char* to = out.data() + at;
  const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = from[i] << 16 | from[i + 1] << 8 | from[i + 2];
    to[0] = kAlphabet[group >> 18 & 63];
    to[1] = kAlphabet[group >> 12 & 63];
    to[2] = kAlphabet[group >> 6 & 63];
    to[3] = kAlphabet[group & 63];
    to += 4;
  }
  // One byte left gives two characters and "==", two give three and "=": "M" (0x4D) becomes
  // "TQ==".
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t group = from[i] << 16;
    if (left == 2) group |= from[i + 1] << 8;
    to[0] = kAlphabet[group >> 18 & 63];
    to[1] = kAlphabet[group >> 12 & 63];
    to[2] = left == 2 ? kAlphabet[group >> 6 & 63] : '=';
    to[3] = '=';
  }
}

Result<std::string> base64Decode(std::string_view input) {
  // Line ends are skipped, so that wrapped base64 decodes too.
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\r' && c != '\n') text += c;
  }
  if (text.size() % 4 != 0) {
    return fail("illegal base64 data: length " + std::to_string(text.size()) +
                " is not a multiple of 4");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t padding = 0;
    // Padding counts only at the end of the last group; any other "=", as in "ab=c", reaches the
    // table and fails.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::int8_t value =
          j < 4 - padding ? kDecodeTable[static_cast<unsigned char>(text[i + j])] : std::int8_t{0};
      if (value < 0) {
        return fail("illegal base64 data at input byte " + std::to_string(i + j));
      }
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    // Padded places shifted in zeros, so the bytes keep their positions: "TQ==" gives 0x4D0000, of
    // which only 0x4D is kept.
    out += static_cast<char>(group >> 16 & 0xff);
    if (padding < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

}  // namespace ruxo
