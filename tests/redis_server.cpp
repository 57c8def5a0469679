/*
 * Runs a real redis-server child process and talks to it through hiredis. The constructor and
 * `restart` both go through `launch`, which spawns the server and polls it with PING until it
 * answers. `process_` is the shared state: it is non-null while a server is held, and `stop`,
 * `kill` and a failed launch clear it. `port_` and `dir_` outlive the process, so a restarted
 * server finds the same address and files. `command` opens a fresh connection per call, so nothing
 * needs reconnecting after a restart.
 */
#include "redis_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace ruxo::test {

using namespace std::chrono_literals;

namespace {

/// A port the kernel picks on 127.0.0.1, released again at once. redis-server cannot
/// be asked for port 0, so it gets this one; another process may take it in between,
/// which `RedisServer` handles by trying again.
unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  unsigned short port = 0;
  // The zeroed port makes `bind` choose one, and `getsockname` reads it back. If either fails, 0
  // is returned, which the constructor counts as a used-up attempt.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Recurses into nested arrays. Nil adds no text, so the array "a", nil, 3 becomes "a\n\n3", and a
// lone nil looks like an empty string.
void appendReply(std::ostringstream& out, const redisReply* reply) {
  switch (reply->type) {
    case REDIS_REPLY_INTEGER:
      out << reply->integer;
      break;
    case REDIS_REPLY_ARRAY:
      for (std::size_t i = 0; i < reply->elements; ++i) {
        if (i) out << '\n';
        appendReply(out, reply->element[i]);
      }
      break;
    case REDIS_REPLY_NIL:
      break;
    default:
      out.write(reply->str, static_cast<std::streamsize>(reply->len));
  }
}

}  // namespace

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)) {
  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    port_ = freePort();
    if (port_ != 0) launch();
  }
  if (!process_) ADD_FAILURE() << "redis-server did not start";
}

RedisServer::~RedisServer() {
  if (process_) {
    resume();
    kill();
  }
}

bool RedisServer::launch() {
  e2e::SpawnOptions spawn;
  // Without daemonizing, the server stays the spawned child itself, so signals and `wait` reach
  // it.
  spawn.argv = {"redis-server",
                "--port",
                std::to_string(port_),
                "--bind",
                "127.0.0.1",
                "--dir",
                dir_.path().string(),
                "--save",
                "",
                "--appendonly",
                options_.appendOnly ? "yes" : "no",
                "--daemonize",
                "no",
                "--logfile",
                ""};
  spawn.argv.insert(spawn.argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  spawn.output = e2e::Output::kCapture;
  auto process = std::make_unique<e2e::Process>(spawn);
  process_ = std::move(process);
  if (waitForPing(10s)) return true;
  // Most likely another process took the port: stop this one and let the caller retry.
  process_->signal(SIGKILL);
  process_->wait(5s);
  process_.reset();
  return false;
}

// A refused connection comes back from `command` as an "ERR" text and just means another try 20 ms
// later. The deadline is checked between tries, so a slow last one can overrun it.
bool RedisServer::waitForPing(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A server with a password answers NOAUTH: it is up all the same.
    std::string answer = command({"PING"});
    if (answer == "PONG" || answer.starts_with("ERR NOAUTH")) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void RedisServer::stop() {
  if (!process_) return;
  // A process frozen by `pause` would not act on SIGTERM until continued.
  resume();
  process_->signal(SIGTERM);
  auto status = process_->wait(20s);
  EXPECT_EQ(status, e2e::ExitStatus::exited(0)) << process_->out();
  process_.reset();
}

void RedisServer::kill() {
  if (!process_) return;
  process_->signal(SIGKILL);
  process_->wait(10s);
  process_.reset();
}

// Makes one attempt on the old port, unlike the constructor, which picks a new port each time.
bool RedisServer::restart() {
  if (process_) stop();
  return launch();
}

void RedisServer::pause() {
  if (process_) process_->signal(SIGSTOP);
}

void RedisServer::resume() {
  if (process_) process_->signal(SIGCONT);
}

std::string RedisServer::command(const std::vector<std::string>& args) const {
  timeval timeout{2, 0};
  redisContext* context = redisConnectWithTimeout("127.0.0.1", port_, timeout);
  if (!context || context->err) {
    if (context) redisFree(context);
    return "ERR cannot connect";
  }
  // Limits the wait for a reply too: a paused server may still accept the connection, then yields
  // "ERR no reply".
  redisSetTimeout(context, timeout);
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    // Explicit lengths let arguments hold spaces or zero bytes.
    lengths.push_back(arg.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(args.size()), argv.data(), lengths.data()));
  std::ostringstream out;
  if (!reply) {
    out << "ERR no reply";
  } else {
    // Marks top-level errors only; one inside an array is written without the prefix.
    if (reply->type == REDIS_REPLY_ERROR) out << "ERR ";
    appendReply(out, reply);
    freeReplyObject(reply);
  }
  redisFree(context);
  return out.str();
}

std::string RedisServer::info(const std::string& field) const {
  std::string text = command({"INFO", "all"});
  // The colon keeps "used_memory" from matching "used_memory_human:".
  std::string needle = field + ":";
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(needle)) {
      line = line.substr(needle.size());
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      return line;
    }
  }
  return "";
}

}  // namespace ruxo::test
