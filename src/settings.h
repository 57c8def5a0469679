#pragma once

#include <string>

#include "duration.h"

namespace ruxo {

// Program-wide settings, set once by the command line and read by every mode.

/// The service's base URL; every request URL is this text with a path appended.
extern std::string server;
/// Texts sent to the create call as they were typed; empty means not sent.
extern std::string title;
extern std::string ttl;
/// Don't print the stream's URL.
extern bool quiet;
/// Don't echo the streamed bytes to standard output.
extern bool noEcho;
/// The version text, set when the program is built ("dev" when unknown).
extern std::string version;
/// The create call's overall time-out.
extern Duration timeout;

}  // namespace ruxo
