#pragma once

// Reading a stream's event feed: server-sent events whose data lines carry the
// stream's bytes as {"b":"<base64>"}. The client's self-test reads the feed this way,
// and the service's tests read the service's own feed with the same pieces.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace ruxo {

/// Splits an event feed's body into lines while it arrives, more strictly than a
/// browser does: only a line feed ends a line (a lone carriage return is part of the
/// line), and a carriage return right before the line feed is dropped. A last line
/// without a line feed counts once the body has ended (`finish`).
///
/// Lines are gathered in a buffer that starts at 64 KiB and grows up to 1 MiB. A line
/// that, with its line end, does not fit in 1 MiB ends the reading: nothing more is
/// passed on, not even the lines of the piece that held it after it.
class SseLineReader {
 public:
  static constexpr std::size_t kInitialBuffer = 64 * 1024;
  static constexpr std::size_t kMaxLine = 1024 * 1024;

  /// Called with each line, without its line end. The view is valid during the call.
  using LineHandler = std::function<void(std::string_view line)>;

  SseLineReader();

  /// Takes the next piece of the body and passes on every line it completes, in order.
  /// Returns false once the reading has ended (a line was too long); later pieces are
  /// then ignored.
  bool feed(std::string_view piece, const LineHandler& onLine);

  /// The body has ended: passes on the last line if it had no line feed. Does nothing
  /// once the reading has ended.
  void finish(const LineHandler& onLine);

  /// Whether a line too long for the buffer has ended the reading.
  bool tooLong() const { return tooLong_; }

 private:
  void keep(std::string_view bytes);

  std::string partial_;  // the start of a line whose line feed has not come yet
  bool tooLong_ = false;
};

/// The text after "data: " when `line` begins with exactly those six characters
/// (lower case, a colon and one space); nothing for every other line: event names,
/// identifiers, comments, blank separators, and "data:" without the space.
std::optional<std::string_view> dataLinePayload(std::string_view line);

/// The JSON payload of one event: `B` is the member "b", the event's bytes in base64.
struct wire {
  std::string B;
};

/// Decodes one event payload. It must be exactly one JSON value, with nothing but
/// white space after it. The member "b" is found in any letter case (where it occurs
/// more than once the last one counts) and must be a string or null; other members
/// are ignored. The literal null, an object without "b", or "b": null give an empty
/// `B`. Any other value than an object or null is an error. Bytes that are not valid
/// UTF-8 inside strings are read as U+FFFD, each on its own.
Result<wire> decodeWire(std::string_view payload);

/// The bytes that one feed line carries, or nothing when the line carries none: not a
/// data line (`dataLinePayload`), a payload that does not decode (`decodeWire`), an
/// empty `B`, or a `B` that is not standard base64 with its padding.
std::optional<std::string> eventBytes(std::string_view line);

}  // namespace ruxo
