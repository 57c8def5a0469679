#pragma once

// The server's lines on standard error: one per request, and the server's own (its
// address, its store, a stop), as text or as JSON objects, one a line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ruxo::server {

enum class LogFormat { text, json };

/// "text" or "json"; nothing for any other name.
std::optional<LogFormat> parseLogFormat(std::string_view name);

/// Sets the format of every line from then on. Called once at start, before the server
/// starts a thread: the setting is read afterwards without a lock.
void setLogFormat(LogFormat format);
LogFormat logFormat();

/// What one request did. Holds no key, token or password, and the path no query.
struct RequestLine {
  std::string_view client;  // the client's address
  std::string_view method;
  std::string_view path;
  unsigned status = 0;  // 0 when it ended by a failure
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  double ms = 0;            // how long it took
  std::string_view reason;  // a word on how it ended, when unusual; empty otherwise
};

/// The line of `request` at time `ts`, without its line end. Text:
///   2027-01-02T05:22:43.123Z 127.0.0.1 GET /s/x/raw 200 in=0 out=12 0.3ms dropped
/// JSON, the reason only when there is one:
///   {"ts":"…","client":"127.0.0.1","method":"GET","path":"/s/x/raw","status":200,
///    "in":0,"out":12,"ms":0.3,"reason":"dropped"}
std::string requestLine(const RequestLine& request, std::string_view ts, LogFormat format);

/// The server's own line `message` at time `ts`, without its line end. Text:
/// "ruxo-server: listening on …" (no time, as before a log collector adds its own);
/// JSON: {"ts":"…","msg":"listening on …"}.
std::string messageLine(std::string_view message, std::string_view ts, LogFormat format);

/// Now, as RFC 3339 in UTC with milliseconds: 2027-01-02T05:22:43.123Z.
std::string logTimestamp();

/// Write the line, in the format set, to standard error in one write.
void logRequest(const RequestLine& request);
void logMessage(std::string_view message);

}  // namespace ruxo::server
