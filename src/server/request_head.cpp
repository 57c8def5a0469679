/*
 * Counts header fields by the first character of each line, either in text already held or as
 * bytes arrive, where state kept between calls lets a cut fall anywhere.
 */
#include "server/request_head.h"

namespace ruxo::server {

std::size_t countFields(std::string_view lines) {
  std::size_t fields = 0;
  for (std::size_t start = 0; start < lines.size();) {
    if (beginsField(lines[start])) ++fields;
    std::size_t end = lines.find('\n', start);
    // An unfinished last line has been counted by now: "a:b\n c\nd" gives 2, the folded " c"
    // adding none.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

std::optional<HeadError> HeadMeter::take(std::string_view bytes) {
  for (char c : bytes) {
    if (error_ || state_ == State::ended) break;
    // Byte 16,384 still passes; the next one fails before its state is looked at, even if it would
    // end the head.
    if (++length_ > kMaxHead) {
      error_ = HeadError::length;
      break;
    }
    switch (state_) {
      case State::lineStart:
        if (c == '\r') {
          state_ = State::blankLine;
          break;
        }
        if (beginsField(c) && ++fields_ > kMaxFields) error_ = HeadError::fields;
        // A bare line feed leaves the state at a line's start, so only "\r\n" there ends the head.
        state_ = c == '\n' ? State::lineStart : State::inLine;
        break;
      case State::blankLine:
        // A carriage return alone at a line's start is no field; the parser refuses it.
        state_ = c == '\n' ? State::ended : State::inLine;
        break;
      case State::firstLine:
      case State::inLine:
        if (c == '\n') state_ = State::lineStart;
        break;
      case State::ended:
        break;
    }
  }
  return error_;
}

std::string describe(HeadError error) {
  if (error == HeadError::fields) {
    return "request head with more than " + std::to_string(kMaxFields) + " fields";
  }
  return "request head longer than " + std::to_string(kMaxHead) + " bytes";
}

}  // namespace ruxo::server
