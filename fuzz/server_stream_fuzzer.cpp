// The service's stream history and its resumption by Last-Event-ID. A stream takes
// output in pieces of any size; viewers join at any offset a Last-Event-ID can name,
// take their events in batches of any size, report their writes or fall behind, and
// leave; the stream may end at any point. Whatever the order, every viewer's events,
// read back with the client's event-feed decoders, carry the stream's bytes in order
// from where the viewer joined, without overlap or hole: a gap event covers bytes
// dropped from the history, and the end event comes last, once the viewer is caught up.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "server/stream.h"
#include "sse.h"

namespace {

using ruxo::fuzz::check;
using ruxo::server::Stream;

constexpr std::size_t kMaxOutput = 256 << 10;  // bytes the stream may take in one run

struct Watcher {
  std::shared_ptr<ruxo::server::Viewer> viewer;
  std::uint64_t next = 0;  // the offset its next event must start at
  bool endSeen = false;
};

// One event's fields, from its text ("event: ...\nid: ...\ndata: ...\n\n").
struct Event {
  std::string name;
  std::optional<std::uint64_t> id;
  std::string dataLine;  // the whole "data: ..." line
};

Event parseEvent(std::string_view text) {
  check(text.ends_with("\n\n"), "an event ends with a blank line");
  text.remove_suffix(1);
  Event event;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.starts_with("event: ")) {
      event.name = line.substr(7);
    } else if (line.starts_with("id: ")) {
      event.id = std::stoull(std::string(line.substr(4)));
    } else {
      check(ruxo::dataLinePayload(line).has_value(), "an event line is a name, an id or data");
      check(event.dataLine.empty(), "an event has one data line");
      event.dataLine = line;
    }
  }
  check(event.id.has_value() && !event.dataLine.empty(), "an event has an id and data");
  return event;
}

// Checks one event against what `watcher` expects next, and moves it on.
void checkEvent(Watcher& watcher, const Event& event, const Stream& stream,
                const std::string& output) {
  check(!watcher.endSeen, "nothing follows the end event");
  const nlohmann::json data = nlohmann::json::parse(*ruxo::dataLinePayload(event.dataLine));
  if (event.name == "gap") {
    const auto from = data.at("from").get<std::uint64_t>();
    const auto to = data.at("to").get<std::uint64_t>();
    check(from == watcher.next && to > from && to == *event.id, "a gap starts where the viewer is");
    check(to <= stream.historyStart(), "a gap covers only bytes dropped from the history");
    watcher.next = to;
  } else if (event.name == "end") {
    check(stream.ended().has_value() && watcher.next == stream.head(),
          "the end event comes once the viewer is caught up");
    watcher.endSeen = true;
  } else {
    check(event.name.empty(), "data events have no name");
    const auto bytes = ruxo::eventBytes(event.dataLine);
    check(bytes.has_value(), "the client decodes every data event");
    check(*event.id >= bytes->size() && *event.id - bytes->size() == watcher.next,
          "a data event starts where the viewer is");
    check(output.compare(watcher.next, bytes->size(), *bytes) == 0,
          "a data event carries the stream's bytes");
    watcher.next = *event.id;
  }
}

void take(Watcher& watcher, Stream& stream, std::uint64_t maxBytes, bool written,
          const std::string& output) {
  const bool ready = !watcher.endSeen && (watcher.next < stream.head() || stream.ended());
  const bool endSeenBefore = watcher.endSeen;
  const auto batch = stream.take(*watcher.viewer, maxBytes);
  if (watcher.viewer->dropped()) {
    check(batch.events.empty(), "a dropped viewer gets nothing");
    return;
  }
  check(!ready || !batch.events.empty(), "a viewer with events ready gets at least one");
  std::uint64_t bytes = 0;
  for (const auto& text : batch.events) {
    bytes += text->size();
    checkEvent(watcher, parseEvent(*text), stream, output);
  }
  check(bytes == batch.bytes, "a batch counts its bytes");
  check(batch.last == (watcher.endSeen && !endSeenBefore),
        "a batch is last when it holds the end event");
  if (written) stream.written(*watcher.viewer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  ruxo::server::StreamLimits limits;
  limits.history = input.ConsumeIntegralInRange<std::uint64_t>(0, 128 << 10);
  limits.viewerQueue = input.ConsumeIntegralInRange<std::uint64_t>(0, 128 << 10);
  Stream stream("id", "key", "title", ruxo::server::Clock::now(), 0, limits);
  std::string output;  // every byte the stream took
  std::vector<Watcher> watchers;

  while (input.remaining_bytes() > 0) {
    switch (input.ConsumeIntegralInRange(0, 7)) {
      case 0: {  // output as it arrives
        std::string bytes = input.ConsumeRandomLengthString(512);
        if (output.size() + bytes.size() > kMaxOutput) break;
        stream.append(bytes);
        if (!stream.ended()) output += bytes;
        break;
      }
      case 1: {  // a burst, larger than one event holds
        const auto count = input.ConsumeIntegralInRange<std::size_t>(0, 100 << 10);
        const std::string bytes(count, static_cast<char>(input.ConsumeIntegral<char>()));
        if (output.size() + bytes.size() > kMaxOutput) break;
        stream.append(bytes);
        if (!stream.ended()) output += bytes;
        break;
      }
      case 2: {  // a viewer comes, maybe resuming
        std::uint64_t from = input.ConsumeBool()
                                 ? input.ConsumeIntegral<std::uint64_t>()
                                 : input.ConsumeIntegralInRange<std::uint64_t>(0, stream.head());
        Watcher watcher{stream.attach(from, [] {}), std::min(from, stream.head())};
        watchers.push_back(std::move(watcher));
        break;
      }
      case 3:
      case 4: {  // a viewer takes what is ready
        if (watchers.empty()) break;
        auto& watcher = watchers[input.ConsumeIntegralInRange<std::size_t>(0, watchers.size() - 1)];
        const auto maxBytes = input.ConsumeIntegralInRange<std::uint64_t>(0, 512 << 10);
        take(watcher, stream, maxBytes, input.ConsumeBool(), output);
        break;
      }
      case 5: {  // a viewer leaves
        if (watchers.empty()) break;
        watchers.erase(watchers.begin() +
                       input.ConsumeIntegralInRange<std::size_t>(0, watchers.size() - 1));
        break;
      }
      case 6: {  // the upload comes and goes
        if (stream.beginUpload([] {})) {
          stream.finishUpload(input.ConsumeBool(), input.ConsumeBool(), ruxo::server::Clock::now());
        }
        break;
      }
      default: {  // the stream ends
        std::optional<std::int64_t> exit;
        if (input.ConsumeBool()) exit = input.ConsumeIntegral<std::int64_t>();
        stream.end(exit, input.ConsumeRandomLengthString(64), 0);
        break;
      }
    }
    check(stream.head() == output.size(), "the head counts the bytes taken");
    check(stream.historyStart() <= stream.head() &&
              stream.head() - stream.historyStart() <= limits.history,
          "the history stays within its limit");
  }
  check(stream.raw() == std::string_view(output).substr(stream.historyStart()),
        "the raw bytes are the history");
  // Every viewer still there, unless dropped, reads on to the end.
  if (!stream.ended()) stream.end(std::nullopt, "eof", 0);
  for (auto& watcher : watchers) {
    for (int i = 0; i < 1000 && !watcher.endSeen && !watcher.viewer->dropped(); ++i) {
      take(watcher, stream, 64 << 10, true, output);
    }
    check(watcher.endSeen || watcher.viewer->dropped(), "every viewer reaches the end");
  }
  return 0;
}
