#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace ruxo {

/// Encodes `bytes` with the standard base64 alphabet (A-Z a-z 0-9 + /), padded with "="
/// to a multiple of four characters.
std::string base64Encode(std::string_view bytes);
/// The same, appended to `out`.
void base64EncodeTo(std::string_view bytes, std::string& out);
/// The length of the encoding of `size` bytes.
constexpr std::size_t base64Size(std::size_t size) { return (size + 2) / 3 * 4; }

/// Decodes standard base64. The padding is required: without line ends the length must
/// be a multiple of four. Only the standard alphabet is accepted (no spaces, no URL-safe
/// characters); carriage returns and line feeds are skipped; "=" may only end the text.
Result<std::string> base64Decode(std::string_view text);

}  // namespace ruxo
