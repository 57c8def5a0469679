#include "sse.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base64.h"
#include "utf8.h"

namespace ruxo {

// ---- lines ----

SseLineReader::SseLineReader() { partial_.reserve(kInitialBuffer); }

bool SseLineReader::feed(std::string_view piece, const LineHandler& onLine) {
  while (!tooLong_ && !piece.empty()) {
    const std::size_t lineFeed = piece.find('\n');
    const std::size_t taken = lineFeed == std::string_view::npos ? piece.size() : lineFeed + 1;
    if (partial_.size() + taken > kMaxLine) {
      tooLong_ = true;
      partial_ = std::string();  // let the buffer go: nothing more will be read
      break;
    }
    if (lineFeed == std::string_view::npos) {
      keep(piece);
      break;
    }
    std::string_view line = piece.substr(0, lineFeed);
    if (!partial_.empty()) {
      keep(line);
      line = partial_;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    onLine(line);
    partial_.clear();
    piece.remove_prefix(taken);
  }
  return !tooLong_;
}

void SseLineReader::keep(std::string_view bytes) {
  const std::size_t needed = partial_.size() + bytes.size();
  if (needed > partial_.capacity()) {
    // Grow by doubling, but never past the limit.
    partial_.reserve(std::min(kMaxLine, std::max(needed, 2 * partial_.capacity())));
  }
  partial_.append(bytes);
}

void SseLineReader::finish(const LineHandler& onLine) {
  if (tooLong_ || partial_.empty()) return;
  std::string_view line = partial_;
  if (line.ends_with('\r')) line.remove_suffix(1);
  onLine(line);
  partial_.clear();
}

std::optional<std::string_view> dataLinePayload(std::string_view line) {
  constexpr std::string_view kPrefix = "data: ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  return line.substr(kPrefix.size());
}

// ---- payloads ----

namespace {

using Json = nlohmann::json;

bool isMemberB(std::string_view name) { return name == "b" || name == "B"; }

// Picks "b" out of one JSON value as the parser reads it, in document order, so that
// repeated members and members in other letter cases are taken as they come.
class WireReader : public nlohmann::json_sax<Json> {
 public:
  wire result;
  std::optional<std::string> typeError;  // the first value of the wrong type
  std::string syntaxError;

  bool null() override { return scalar("null", nullptr, true); }
  bool boolean(bool) override { return scalar("bool", nullptr, false); }
  bool number_integer(number_integer_t) override { return scalar("number", nullptr, false); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number", nullptr, false); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar("number", nullptr, false);
  }
  bool string(string_t& value) override { return scalar("string", &value, false); }
  bool binary(binary_t&) override { return scalar("binary", nullptr, false); }

  bool start_object(std::size_t) override { return open("object"); }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    // Only members of the outermost value count; keys come only inside objects, and
    // an outermost array has already been refused.
    memberB_ = depth_ == 1 && isMemberB(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    syntaxError = error.what();
    return false;
  }

 private:
  // A value that is not an object or array. `text` is set for strings.
  bool scalar(const char* kind, std::string* text, bool isNull) {
    if (depth_ == 0) {
      if (!isNull) refuse(kind, "");
    } else if (memberB_) {
      if (text) {
        result.B = std::move(*text);
      } else if (!isNull) {
        refuse(kind, " into member \"b\" of type string");
      }
    }
    memberB_ = false;
    return true;
  }

  bool open(const char* kind) {
    if (depth_ == 0 && std::string_view(kind) == "array") refuse(kind, "");
    if (memberB_) refuse(kind, " into member \"b\" of type string");
    memberB_ = false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  void refuse(const char* kind, std::string_view where) {
    if (!typeError) {
      typeError = std::string("cannot read a JSON ") + kind + std::string(where);
    }
  }

  int depth_ = 0;
  bool memberB_ = false;  // the next value is the outermost object's member "b"
};

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD. Such
// bytes can only stand inside strings in valid JSON, where they are read that way.
std::string withValidUtf8(std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::Rune rune = utf8::decode(text);
    if (rune.valid) {
      out.append(text.substr(0, rune.size));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    text.remove_prefix(rune.size);
  }
  return out;
}

// The parser's message without its "[json.exception.parse_error.101] " label.
std::string plainMessage(std::string message) {
  if (auto close = message.find("] ");
      message.starts_with("[json.") && close != std::string::npos) {
    message.erase(0, close + 2);
  }
  return message;
}

}  // namespace

Result<wire> decodeWire(std::string_view payload) {
  const std::string text = withValidUtf8(payload);
  WireReader reader;
  bool parsed = false;
  try {
    // Strict: nothing but white space may follow the value.
    parsed = Json::sax_parse(text, &reader, Json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& error) {
    reader.syntaxError = error.what();
  }
  if (!parsed) {
    return fail("json: " +
                plainMessage(reader.syntaxError.empty() ? "syntax error" : reader.syntaxError));
  }
  if (reader.typeError) return fail("json: " + *reader.typeError);
  return std::move(reader.result);
}

std::optional<std::string> eventBytes(std::string_view line) {
  auto payload = dataLinePayload(line);
  if (!payload) return std::nullopt;
  auto decoded = decodeWire(*payload);
  if (!decoded || decoded->B.empty()) return std::nullopt;
  auto bytes = base64Decode(decoded->B);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace ruxo
