#include "quote.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>

#include "utf8.h"

namespace ruxo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  char32_t first;
  char32_t last;
};

// Characters the C library calls printable but that are not: the space separators other
// than U+0020, the line and paragraph separators, the format characters and the private
// use areas. Sorted, not overlapping.
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool listedAsNotPrintable(char32_t c) {
  const auto* it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), c,
                                    [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(kNotPrintable) && c <= std::prev(it)->last;
}

// The C library's character classes under a UTF-8 locale, made once; null when the
// system lacks such a locale, and then every character not listed above counts as
// printable.
locale_t utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

bool isPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (listedAsNotPrintable(c)) return false;
  const locale_t locale = utf8Locale();
  return locale == locale_t{} || iswprint_l(static_cast<wint_t>(c), locale) != 0;
}

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendEscaped(std::string& out, char32_t c, std::string_view raw) {
  switch (c) {
    case '"':
    case '\\':
      out += '\\';
      out += static_cast<char>(c);
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (isPrintable(c)) {
    out += raw;
  } else if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    appendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    appendHex(out, c, 4);
  } else {
    out += "\\U";
    appendHex(out, c, 8);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const utf8::Rune rune = utf8::decode(text);
    if (rune.valid) {
      appendEscaped(out, rune.value, text.substr(0, rune.size));
    } else {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
    }
    text.remove_prefix(rune.size);
  }
  out += '"';
  return out;
}

}  // namespace ruxo
