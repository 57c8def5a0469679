#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace ruxo {

/// The body of an upload, drawn by the upload's own loop on the one thread that runs
/// it. The loop asks for bytes whenever the connection can take them; while it cannot
/// (connecting, or held up by the service) it waits on what the body names: a
/// descriptor to read ahead from, and a time when held bytes fall due.
class UploadBody {
 public:
  /// What `fill` watches besides its source while it waits: the upload's connection
  /// (an answer, or its end) and a descriptor that becomes readable on a stop. -1 for
  /// none; without a connection to watch, `fill` does not wait.
  struct Watch {
    int connection = -1;
    int stop = -1;
  };
  enum class State { data, end, pause };
  struct Filled {
    State state = State::pause;
    std::size_t n = 0;  // with `data`: bytes placed at the start of the buffer
  };

  virtual ~UploadBody() = default;
  /// Places the next bytes to send at the start of `into`, waiting for them while
  /// `watch` stays quiet. `pause` when it cannot wait or something of `watch` has
  /// news; the loop then calls again once `ready` says so. `end` once all is given.
  virtual Filled fill(std::span<char> into, const Watch& watch) = 0;
  /// Whether a `fill` would give bytes, or the end, at once.
  virtual bool ready() = 0;
  /// The descriptor the loop watches for reading while it does not draw the body, -1
  /// when the body takes no read now; `readAhead` reads it once it polls readable
  /// (or hung up).
  virtual int aheadFd() const = 0;
  virtual void readAhead() = 0;
  /// Milliseconds until held bytes fall due by the clock; none when nothing waits.
  virtual std::optional<int> dueIn() = 0;
};

}  // namespace ruxo
