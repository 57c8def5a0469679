#pragma once

// Runs the Asio loop of a Redis test until a condition holds, within a time-out.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ruxo::test {

class Loop {
 public:
  boost::asio::io_context& context() { return context_; }
  auto executor() { return context_.get_executor(); }

  /// Runs handlers until `done()` is true; false if `timeout` passed first.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      context_.restart();
      context_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  /// Runs handlers for `time`.
  void runFor(std::chrono::milliseconds time) {
    auto deadline = std::chrono::steady_clock::now() + time;
    runUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, time * 2);
  }

  /// Calls `start(handler)` and runs until the handler got its result (or the time-out:
  /// then nullopt).
  template <class T, class Start>
  std::optional<T> await(Start start,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Shared, so that a handler called after a time-out writes nowhere harmful.
    auto result = std::make_shared<std::optional<T>>();
    start([result](T value) { result->emplace(std::move(value)); });
    runUntil([&] { return result->has_value(); }, timeout);
    return *result;
  }

 private:
  boost::asio::io_context context_;
};

}  // namespace ruxo::test
