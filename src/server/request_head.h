#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ruxo::server {

/// The longest request head (its request line, its fields and the blank line that ends
/// it), and the longest trailer of a chunked request body (its fields and the blank line).
inline constexpr std::size_t kMaxHead = 16 * 1024;
/// The most fields a request head, or a trailer, may hold. The parser stores each field
/// in an allocation of its own, about 64 bytes beside its text, so that bytes alone would
/// let a head of 3,200 fields "a:b" cost 200 KiB. A browser sends about 20 fields, ruxo
/// fewer, a proxy adds a few; 100 is what common servers allow.
inline constexpr std::size_t kMaxFields = 100;

/// What makes a request head too large to read on.
enum class HeadError { length, fields };

/// Whether a line starting with `c` begins a field: not the blank line, nor a line
/// folded onto the one before (starting with a space or a tab).
inline bool beginsField(char c) { return c != '\r' && c != '\n' && c != ' ' && c != '\t'; }

/// The fields begun in `lines`, which starts at the start of a line: the lines that
/// begin a field, whether or not they are complete.
std::size_t countFields(std::string_view lines);

/// Measures a request head as its bytes arrive, so that a head too long or with too
/// many fields is refused before a parser stores them: give it every byte of the head
/// in order, from the request line on, however they are cut. It stops at the blank line
/// that ends the head and ignores what follows.
class HeadMeter {
 public:
  /// Takes the next bytes received: the error once the head is past kMaxHead bytes or
  /// has begun its field number kMaxFields + 1, and from then on.
  std::optional<HeadError> take(std::string_view bytes);
  /// Whether the blank line that ends the head has been taken.
  bool ended() const { return state_ == State::ended; }

 private:
  enum class State { firstLine, lineStart, inLine, blankLine, ended };

  State state_ = State::firstLine;
  std::size_t length_ = 0;  // bytes of the head taken
  std::size_t fields_ = 0;  // fields begun
  std::optional<HeadError> error_;
};

/// A one-line reason for a refusal, lower case.
std::string describe(HeadError error);

}  // namespace ruxo::server
