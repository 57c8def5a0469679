#pragma once

// A real redis-server for tests: started on a free 127.0.0.1 port with a private data
// directory, stopped, killed, paused or restarted on demand, and always reaped.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace ruxo::test {

struct RedisServerOptions {
  bool appendOnly = false;                  // keep an append-only file (fsync every second)
  std::vector<std::string> extraArgs = {};  // more "--name value" pairs
};

class RedisServer {
 public:
  /// Starts the server and waits until it answers PING; fails the test otherwise.
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  /// True once the server answered PING and until it is stopped or killed.
  bool running() const { return process_ != nullptr; }

  /// Shuts the server down as an operator would (SIGTERM: it writes its files).
  void stop();
  /// Kills it without a chance to write anything (SIGKILL).
  void kill();
  /// Starts it again on the same port and data directory.
  bool restart();
  /// Freezes and thaws it (SIGSTOP, SIGCONT): connections stay open, nothing answers.
  void pause();
  void resume();

  /// Runs one command over a blocking connection of its own and returns the reply as
  /// text (integers in decimal, arrays flattened with newlines, errors as "ERR ...").
  std::string command(const std::vector<std::string>& args) const;
  /// A field of INFO (say "used_memory"), or empty.
  std::string info(const std::string& field) const;

 private:
  bool launch();
  bool waitForPing(std::chrono::milliseconds timeout) const;

  RedisServerOptions options_;
  e2e::TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<e2e::Process> process_;
};

}  // namespace ruxo::test
