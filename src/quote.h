#pragma once

#include <string>
#include <string_view>

namespace ruxo {

/// Quotes `text` in double quotes with escapes, as Go's %q does for strings:
/// printable characters stay, \a \b \f \n \r \t \v \\ \" are escaped, bytes of
/// invalid UTF-8 become \xNN, other unprintable characters \xNN (below U+0080),
/// \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view text);

}  // namespace ruxo
