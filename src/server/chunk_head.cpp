#include "server/chunk_head.h"

#include <algorithm>

namespace ruxo::server {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<ChunkHeadError> checkChunkHead(std::string_view pending) {
  // The line end after the previous chunk's data comes first.
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  std::size_t digits = 0;
  while (digits < pending.size() && digits <= kMaxChunkSizeDigits && isHexDigit(pending[digits])) {
    ++digits;
  }
  if (digits > kMaxChunkSizeDigits) return ChunkHeadError::sizeDigits;
  std::size_t lineEnd = pending.find("\r\n", digits);
  if (lineEnd == std::string_view::npos) {
    // The line goes on: what it holds so far counts, but for a last '\r' that may
    // start its end.
    std::size_t extension = pending.size() - digits - (pending.ends_with('\r') ? 1 : 0);
    if (extension > kMaxChunkExtension) return ChunkHeadError::extension;
    return std::nullopt;
  }
  if (lineEnd - digits > kMaxChunkExtension) return ChunkHeadError::extension;
  bool last = digits > 0 && std::all_of(pending.begin(), pending.begin() + digits,
                                        [](char c) { return c == '0'; });
  if (!last) return std::nullopt;
  // The trailer follows the last chunk's line and ends at the first blank line: at
  // the first CRLF CRLF counted from the line's own end.
  std::string_view rest = pending.substr(lineEnd);
  std::size_t end = rest.find("\r\n\r\n");
  std::size_t trailer = (end == std::string_view::npos ? rest.size() : end + 4) - 2;
  // Whichever limit the trailer passes first, as its bytes come in order, is the one told.
  std::string_view fields = rest.substr(2, end).substr(0, kMaxHead);
  if (countFields(fields) > kMaxFields) return ChunkHeadError::trailerFields;
  if (trailer > kMaxHead) return ChunkHeadError::trailer;
  return std::nullopt;
}

std::string describe(ChunkHeadError error) {
  switch (error) {
    case ChunkHeadError::extension:
      return "chunk extension longer than " + std::to_string(kMaxChunkExtension) + " bytes";
    case ChunkHeadError::sizeDigits:
      return "chunk size longer than " + std::to_string(kMaxChunkSizeDigits) + " digits";
    case ChunkHeadError::trailerFields:
      return "trailer with more than " + std::to_string(kMaxFields) + " fields";
    case ChunkHeadError::trailer:
      break;
  }
  return "trailer longer than " + std::to_string(kMaxHead) + " bytes";
}

}  // namespace ruxo::server
