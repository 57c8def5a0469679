#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ruxo::server {

/// How to answer a request for a stream's bytes with the given Range header.
struct ByteRange {
  enum class Kind {
    whole,          ///< no range, or one we do not serve: 200 with every held byte
    partial,        ///< 206 with the bytes [first, last] and `contentRange`
    unsatisfiable,  ///< 416 with `contentRange`
  };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;   ///< partial: the first byte's stream offset
  std::uint64_t last = 0;    ///< partial: the last byte's stream offset, inclusive
  std::string contentRange;  ///< "bytes first-last/head", or "bytes */head" when unsatisfiable
};

/// Decides the answer to `header` (a Range header's value, empty when there is none) for
/// a stream of which the bytes [start, head) are held, offsets counted from the stream's
/// first byte. The total in Content-Range is `head`, the stream's length so far.
///
/// One range of the unit "bytes" is served: "a-b" (the last byte clamped to head - 1),
/// "a-" (to the end) and "-n" (the last n bytes, or every byte of a shorter stream). Anything else
/// (another unit, several ranges, "b" before "a", text that is not a range) is ignored, as RFC 9110
/// allows: the whole is served.
///
/// A range that begins at or past `head`, or before `start` (bytes the stream no longer
/// keeps), is unsatisfiable, even when it ends inside [start, head): serving it from
/// `start` would hand the viewer bytes that do not begin where it asked, and the 416
/// tells it that the bytes before `start` are gone, so that it shows the gap instead. So
/// is "-n" when the last n bytes reach before `start`, and "-0".
ByteRange byteRangeOf(std::string_view header, std::uint64_t start, std::uint64_t head);

}  // namespace ruxo::server
