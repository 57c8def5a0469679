/*
 * Builds each log line as one complete string and writes it to standard error. logRequest and
 * logMessage take the current time, have requestLine or messageLine lay the line out in the format
 * set, and pass it to writeLine, which adds the line end. The two layout functions get time and
 * format as arguments, so their result depends on nothing else. The state shared between threads
 * is format_, which has no lock and so must be set before other threads log.
 */
#include "server/log.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "json_writer.h"

namespace ruxo::server {
namespace {

LogFormat format_ = LogFormat::text;  // set once at start, before any thread

void writeLine(std::string line) {
  line += '\n';
  // Standard error is unbuffered: one call, one write, so that lines of concurrent
  // writers never mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Rounds to one decimal, so 0.349 becomes "0.3". The text goes unquoted into the JSON line as a
// number, so the C locale's decimal sign must stay a point.
std::string millisecondsText(double ms) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", ms);
  return text.data();
}

}  // namespace

std::optional<LogFormat> parseLogFormat(std::string_view name) {
  if (name == "text") return LogFormat::text;
  if (name == "json") return LogFormat::json;
  return std::nullopt;
}

void setLogFormat(LogFormat format) { format_ = format; }

LogFormat logFormat() { return format_; }

std::string requestLine(const RequestLine& request, std::string_view ts, LogFormat format) {
  const std::string ms = millisecondsText(request.ms);
  if (format == LogFormat::text) {
    std::string line(ts);
    for (std::string_view part : {request.client, request.method, request.path}) {
      line += ' ';
      line += part;
    }
    line += ' ' + std::to_string(request.status) + " in=" + std::to_string(request.bytesIn) +
            " out=" + std::to_string(request.bytesOut) + ' ' + ms + "ms";
    // The reason comes last and only when there is one, so the fields before it keep their
    // positions.
    if (!request.reason.empty()) {
      line += ' ';
      line += request.reason;
    }
    return line;
  }
  // In a fixed order, the time first, as a reader scans them.
  std::string line = "{\"ts\":" + json::quote(ts) + ",\"client\":" + json::quote(request.client) +
                     ",\"method\":" + json::quote(request.method) +
                     ",\"path\":" + json::quote(request.path) +
                     ",\"status\":" + std::to_string(request.status) +
                     ",\"in\":" + std::to_string(request.bytesIn) +
                     ",\"out\":" + std::to_string(request.bytesOut) + ",\"ms\":" + ms;
  if (!request.reason.empty()) line += ",\"reason\":" + json::quote(request.reason);
  return line + "}";
}

std::string messageLine(std::string_view message, std::string_view ts, LogFormat format) {
  if (format == LogFormat::text) return "ruxo-server: " + std::string(message);
  return "{\"ts\":" + json::quote(ts) + ",\"msg\":" + json::quote(message) + "}";
}

std::string logTimestamp() {
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  std::tm utc{};
  // gmtime_r fills the caller's own buffer; gmtime's shared one could be overwritten by another
  // logging thread.
  gmtime_r(&now.tv_sec, &utc);
  std::array<char, 32> text{};
  std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  // Continues at the terminator strftime left, after n = 19 characters. The division cuts off
  // rather than rounds: 999999999 ns gives ".999Z" and never a fourth digit.
  std::snprintf(text.data() + n, text.size() - n, ".%03ldZ", now.tv_nsec / 1000000);
  return text.data();
}

void logRequest(const RequestLine& request) {
  writeLine(requestLine(request, logTimestamp(), format_));
}

void logMessage(std::string_view message) {
  writeLine(messageLine(message, logTimestamp(), format_));
}

}  // namespace ruxo::server
