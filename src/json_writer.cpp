/*
 * Builds compact JSON text in memory. Values are turned into finished JSON text as they are added
 * and held in a map ordered by name, so producing the object only has to quote the names and join
 * the pairs. Names and string values go through the same escaping.
 */
#include "json_writer.h"

#include "utf8.h"

namespace ruxo::json {

std::string quote(std::string_view s) {
  constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then pass
    // the ASCII test.
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(c);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // The HTML-significant characters are escaped too, so the text is safe to embed.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const utf8::Rune rune = utf8::decode(s);
    if (!rune.valid) {
      out += "\\ufffd";
    } else if (rune.value == 0x2028 || rune.value == 0x2029) {
      // Valid JSON, but line ends to JavaScript source.
      out += rune.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out += s.substr(0, rune.size);
    }
    // The size must be nonzero even for an invalid sequence, or the loop would never end.
    s.remove_prefix(rune.size);
  }
  out += '"';
  return out;
}

ObjectWriter& ObjectWriter::string(std::string_view name, std::string_view value) {
  members_.insert_or_assign(std::string(name), quote(value));
  return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view name, std::int64_t value) {
  members_.insert_or_assign(std::string(name), std::to_string(value));
  return *this;
}

ObjectWriter& ObjectWriter::null(std::string_view name) {
  // Stored bare, unlike the string "null", which keeps its quotes.
  members_.insert_or_assign(std::string(name), "null");
  return *this;
}

std::string ObjectWriter::text() const {
  std::string out = "{";
  for (const auto& [name, value] : members_) {
    // Longer than the opening brace means a member precedes this one.
    if (out.size() > 1) out += ',';
    out += quote(name);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

}  // namespace ruxo::json
