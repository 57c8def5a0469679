#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/stream.h"

namespace ruxo::server {

/// The Content-Security-Policy of every page: scripts, styles and connections from this
/// server only; style attributes allowed (the output's colours use them).
extern const std::string_view kContentSecurityPolicy;

/// `text` safe inside HTML text and quoted attribute values: & < > " ' are escaped.
std::string htmlEscape(std::string_view text);

/// A duration as people write it: "24h", "30m", "1h30m", "90ms"; zero units
/// are left out, and hours are not grouped into days.
std::string readableDuration(std::chrono::nanoseconds duration);

/// The landing page: how to stream to this server, with `base` (its public URL) and the
/// default stream lifetime filled in, and where streams are kept (`store`: "memory" or
/// the store's description, such as "redis redis://127.0.0.1:6379").
std::string landingPage(std::string_view base, std::chrono::nanoseconds defaultTtl,
                        std::string_view store = "memory");

/// The viewer page of `stream`; its title is escaped, its script and styles are static
/// files linked relative to the page.
std::string viewerPage(const Stream& stream);
std::string viewerPage(std::string_view id, std::string_view title, std::int64_t createdUnixMs);

/// A small page for a stream that does not exist or no longer does.
std::string missingPage(std::string_view message);

}  // namespace ruxo::server
