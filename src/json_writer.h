#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ruxo::json {

/// `s` as a JSON string literal, quotes included. Quote and backslash get a backslash;
/// backspace, form feed, line feed, carriage return and tab are \b \f \n \r \t; other
/// characters below U+0020 and < > & are \u00xx; U+2028 and U+2029 are \u2028 and
/// \u2029; each byte of invalid UTF-8 is \ufffd; everything else, DEL included, stays.
std::string quote(std::string_view s);

/// A compact JSON object whose members come out sorted by name, byte by byte, whatever
/// the order they were added in. Adding a name again replaces its value.
class ObjectWriter {
 public:
  ObjectWriter& string(std::string_view name, std::string_view value);
  ObjectWriter& integer(std::string_view name, std::int64_t value);
  ObjectWriter& null(std::string_view name);

  /// The object, with no spaces and no line end: {"exit":130,"reason":"interrupted"}.
  std::string text() const;

 private:
  std::map<std::string, std::string, std::less<>> members_;  // name -> JSON value text
};

}  // namespace ruxo::json
