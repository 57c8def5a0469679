// Answers the client must tell apart: a base URL that does not parse, a proxy that
// refuses the tunnel, and status lines of hops before the final answer. And, in every
// message of every mode, a password in the base URL stays hidden.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "harness.h"

namespace ruxo::e2e {
namespace {

// A peer on 127.0.0.1 that reads each request's head and answers with the next of its
// scripted replies (the last one again once they run out), then closes the
// connection. As a proxy it refuses every CONNECT; in front of the client it stands
// for a service that sends interim or redirect status lines.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listenFd_ = listenOnLoopback(&port_);
    if (listenFd_ < 0) return;
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~ScriptedPeer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
  }
  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// The first line of every request head received so far.
  std::vector<std::string> requestLines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void serve(std::stop_token stop) {
    std::size_t next = 0;
    while (!stop.stop_requested()) {
      pollfd wait{listenFd_, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (head.find("\r\n\r\n") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      const std::string& reply = replies_[std::min(next++, replies_.size() - 1)];
      (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      // Let the client read the reply before the connection goes.
      pollfd closed{fd, POLLIN, 0};
      (void)::poll(&closed, 1, 200);
      ::close(fd);
    }
  }

  std::vector<std::string> replies_;
  int listenFd_ = -1;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
  std::jthread thread_;
};

std::string reply(std::string statusLine, std::string headers, std::string body) {
  return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// How each mode is started, and the prefix of its messages.
struct Mode {
  const char* name;
  std::vector<std::string> args;
  const char* prefix;
};
const Mode kModes[] = {
    {"pipe", {"-no-echo"}, "ruxo: "},
    {"run", {"run", "--", "true"}, "ruxo: "},
    {"selftest", {"selftest", "-lines", "2", "-gap", "10ms"}, "selftest: "},
};

// ---- a base URL that does not parse ----

struct Unparsable {
  const char* server;
  const char* error;
};
const Unparsable kUnparsable[] = {
    {"http://[::1", R"(parse "http://[::1/api/streams": missing ']' in host)"},
    {"http://exa mple.com", R"(parse "http://exa mple.com/api/streams": invalid character " " in host name)"},
    {"http://ci:s3cret-pw@[::1", R"(parse "http://ci:xxxxx@[::1/api/streams": missing ']' in host)"},
};

// A base URL that does not parse is a request that cannot be built, told as the URL
// parser tells it, never as an unreachable service; the same in every mode.
TEST(Answers, unparsable_base_url_is_a_parse_error_in_every_mode) {
  for (const Mode& mode : kModes) {
    for (const Unparsable& bad : kUnparsable) {
      Process ruxo(clientOptions(mode.args, bad.server));
      EXPECT_EQ(ruxo.wait(), ExitStatus::exited(2)) << mode.name << " " << bad.server;
      EXPECT_EQ(ruxo.err(), std::string(mode.prefix) + bad.error + "\n") << mode.name;
      EXPECT_EQ(ruxo.out(), "");
    }
  }
}

// ---- a proxy that refuses the tunnel ----

// The service's host name: mapped to 127.0.0.1 in a private /etc/hosts, so that it is
// not a loopback name (which is never proxied) and no DNS is asked.
constexpr std::string_view kServiceHost = "ruxo-service.test";

std::filesystem::path hostsFile(const TempDir& dir) {
  std::ifstream in("/etc/hosts", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return dir.write("hosts", text.str() + "\n127.0.0.1 " + std::string(kServiceHost) + "\n");
}

// A proxy's answer to CONNECT is not the service's: the service was never reached.
TEST(Answers, proxy_refusing_the_tunnel_means_the_service_cannot_be_reached) {
  TempDir dir;
  auto hosts = hostsFile(dir);
  RefusingPort nowhere;  // the service itself: nothing may ever connect to it
  const std::string service =
      "https://" + std::string(kServiceHost) + ":" + std::to_string(nowhere.port());
  const std::vector<std::string> refusals = {
      reply("403 Forbidden", "Content-Type: text/plain\r\n", "tunnels are not allowed\n"),
      reply("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"p\"\r\n",
            "who are you?\n"),
  };
  for (const std::string& refusal : refusals) {
    ScriptedPeer proxy({refusal});
    for (const Mode& mode : kModes) {
      SpawnOptions options = clientOptions(mode.args, service);
      options.env.emplace_back("HTTPS_PROXY", proxy.url());
      options.argv = withHostsFile(hosts, options.argv);
      Process ruxo(std::move(options));
      EXPECT_EQ(ruxo.wait(), ExitStatus::exited(2)) << mode.name << ": " << ruxo.err();
      const std::string err = ruxo.err();
      EXPECT_TRUE(err.starts_with(std::string(mode.prefix) + "cannot reach " + service + ": "))
          << mode.name << ": " << err;
      EXPECT_EQ(err.find("create failed"), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
    auto lines = proxy.requestLines();
    ASSERT_EQ(lines.size(), std::size(kModes));
    for (const std::string& line : lines) {
      EXPECT_EQ(line, "CONNECT " + std::string(kServiceHost) + ":" +
                          std::to_string(nowhere.port()) + " HTTP/1.1");
    }
  }
}

// ---- hops before the final answer ----

// A redirect whose target cannot be reached leaves no answer: its own status line is
// not taken for one.
TEST(Answers, redirect_to_nowhere_is_no_answer) {
  RefusingPort nowhere;
  const std::string target = "http://127.0.0.1:" + std::to_string(nowhere.port());
  for (const char* status : {"301 Moved Permanently", "307 Temporary Redirect"}) {
    ScriptedPeer service(
        {reply(status, "Location: " + target + "/api/streams\r\n", "moved\n")});
    Process ruxo(clientOptions({"-no-echo"}, service.url()));
    EXPECT_EQ(ruxo.wait(), ExitStatus::exited(2));
    EXPECT_TRUE(ruxo.err().starts_with("ruxo: cannot reach " + service.url() + ": "))
        << status << ": " << ruxo.err();
  }
}

// An interim "100 Continue" before the create answer is not the answer either.
TEST(Answers, interim_status_before_the_create_answer_is_skipped) {
  const std::string created = R"({"id":"s1","url":"http://x/s/s1","key":"k"})";
  ScriptedPeer service({"HTTP/1.1 100 Continue\r\n\r\n" +
                            reply("201 Created", "Content-Type: application/json\r\n", created),
                        reply("200 OK", "", "")});
  Process ruxo(clientOptions({"-no-echo"}, service.url()));
  EXPECT_EQ(ruxo.wait(), ExitStatus::exited(0)) << ruxo.err();
  EXPECT_EQ(ruxo.err(), "\n  \u25B6 http://x/s/s1\n\n");
}

// ---- a password in the base URL ----

constexpr std::string_view kPassword = "s3cret-pw";

std::string withPassword(const std::string& url) {
  return "http://ci:" + std::string(kPassword) + "@" + url.substr(std::string("http://").size());
}

void expectHidden(const Process& ruxo, const std::string& what) {
  for (const std::string& output : {ruxo.out(), ruxo.err()}) {
    EXPECT_EQ(output.find(kPassword), std::string::npos) << what << " shows the password:\n"
                                                         << output;
  }
}

// Whatever goes wrong, and in whatever mode, no message shows the password; where the
// server's URL is shown, the user is kept and the password reads "xxxxx".
TEST(Answers, password_in_base_url_is_never_shown) {
  RefusingPort nowhere;
  const std::string unreachable = withPassword("http://127.0.0.1:" + std::to_string(nowhere.port()));
  for (const Mode& mode : kModes) {
    Process ruxo(clientOptions(mode.args, unreachable));
    EXPECT_EQ(ruxo.wait(), ExitStatus::exited(2)) << mode.name;
    expectHidden(ruxo, std::string(mode.name) + ", cannot reach");
    EXPECT_NE(ruxo.err().find("cannot reach http://ci:xxxxx@127.0.0.1:"), std::string::npos)
        << ruxo.err();
  }
  {
    FakeService service;
    service.answerCreate({401, "bad credentials for ci\n", "text/plain"});
    for (const Mode& mode : kModes) {
      Process ruxo(clientOptions(mode.args, withPassword(service.baseUrl())));
      EXPECT_EQ(ruxo.wait(), ExitStatus::exited(2)) << mode.name;
      expectHidden(ruxo, std::string(mode.name) + ", create refused");
    }
  }
  {
    FakeService service;
    service.scriptUpload({.dropAfter = 1});
    SpawnOptions options = clientOptions({"-no-echo"}, withPassword(service.baseUrl()));
    options.input = Input::kString;
    options.inputText = "a line\n";
    Process ruxo(std::move(options));
    EXPECT_EQ(ruxo.wait(), ExitStatus::exited(3)) << ruxo.err();
    expectHidden(ruxo, "upload failure");
    EXPECT_NE(ruxo.err().find("http://ci:xxxxx@127.0.0.1:"), std::string::npos) << ruxo.err();
  }
  {
    // The list of flags shows the server from the environment as its default.
    Process ruxo(clientOptions({"-no-such-flag"}, unreachable));
    EXPECT_EQ(ruxo.wait(), ExitStatus::exited(2));
    expectHidden(ruxo, "the list of flags");
    Process help(clientOptions({"help"}, unreachable));
    help.wait();
    expectHidden(help, "the usage text");
  }
}

}  // namespace
}  // namespace ruxo::e2e
