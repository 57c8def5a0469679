// The client among real peers: Debian's tinyproxy as the HTTP proxy, the service's own
// TLS behind a test certificate authority, and nginx speaking HTTP/2 in front of the
// service. Every peer runs as a child of the test, with a private configuration, on
// 127.0.0.1 at a port that was free a moment before.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "harness.h"

namespace ruxo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The service's host name in these tests: mapped to 127.0.0.1 in a private /etc/hosts,
// so that it is not a loopback name (which is never proxied) and no DNS is asked.
constexpr std::string_view kServiceHost = "ruxo-service.test";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The system's hosts file with the service's host name added for 127.0.0.1, written
// into `dir`. Everything else stays as it was, so that no other name a peer looks up
// (its own host name, say) has to go to DNS.
std::filesystem::path hostsFile(const TempDir& dir) {
  return dir.write("hosts",
                   readFile("/etc/hosts") + "\n127.0.0.1 " + std::string(kServiceHost) + "\n");
}

// A port that nothing listened on a moment ago. A peer that needs a fixed port in its
// configuration gets one of these, and the test retries should another process take it.
unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepting(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Whether the process is still running (not ended, not yet reaped or not).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t end = text.rfind(") ");
  return end != std::string::npos && text[end + 2] != 'Z';
}

// Waits until `peer` accepts connections on `port`; false if it ended first or took
// too long.
bool waitUntilAccepting(const Process& peer, unsigned short port) {
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline && running(peer.pid())) {
    if (accepting(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Runs a tool to its end and fails the test if it does not succeed.
void runTool(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = argv;
  Process tool(std::move(options));
  ASSERT_EQ(tool.wait(30s), ExitStatus::exited(0)) << argv[0] << ":\n" << tool.err();
}

// Waits until the file at `path` holds `needle`; returns the file's text.
std::string waitForText(const std::filesystem::path& path, const std::string& needle) {
  const auto deadline = Clock::now() + 10s;
  std::string text = readFile(path);
  while (text.find(needle) == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    text = readFile(path);
  }
  return text;
}

/// A test certificate authority and two server certificates it signed, made with the
/// openssl tool: one for the service's names, one for another host.
class TestPki {
 public:
  TestPki() {
    makeAuthority();
    makeServer("good", "subjectAltName=DNS:" + std::string(kServiceHost) + ",IP:127.0.0.1");
    makeServer("other", "subjectAltName=DNS:other.test");
  }
  std::string authority() const { return (dir_.path() / "ca.pem").string(); }
  std::string cert(const std::string& name) const {
    return (dir_.path() / (name + ".pem")).string();
  }
  std::string key(const std::string& name) const {
    return (dir_.path() / (name + ".key")).string();
  }

 private:
  std::string path(const std::string& file) const { return (dir_.path() / file).string(); }

  void makeAuthority() {
    runTool({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             path("ca.key"),
             "-out",
             path("ca.pem"),
             "-days",
             "2",
             "-subj",
             "/CN=ruxo test authority",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign"});
  }

  void makeServer(const std::string& name, const std::string& altNames) {
    auto extensions = dir_.write(name + ".ext", altNames +
                                                    "\nbasicConstraints=CA:FALSE\n"
                                                    "keyUsage=digitalSignature\n"
                                                    "extendedKeyUsage=serverAuth\n");
    runTool({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj",
             "/CN=" + name});
    runTool({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey",
             path("ca.key"), "-CAcreateserial", "-days", "2", "-out", path(name + ".pem"),
             "-extfile", extensions.string()});
  }

  TempDir dir_;
};

// Checks that no stream key handed out through `tap` shows in any of `texts`.
void expectKeysHidden(const FaultProxy& tap, const std::vector<std::string>& texts) {
  const auto keys = streamKeysSeen(tap);
  EXPECT_FALSE(keys.empty()) << "no create answer passed the tap";
  for (const std::string& key : keys) {
    for (const std::string& text : texts) {
      EXPECT_EQ(text.find(key), std::string::npos) << "the stream key shows in:\n" << text;
    }
  }
}

// ---- tinyproxy ----

/// Debian's tinyproxy, on a port of its own, logging every request to a file. It runs
/// where the service's host name resolves to 127.0.0.1.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::filesystem::path& hosts) {
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
      port_ = freePort();
      auto config = dir_.write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                                     "\nListen 127.0.0.1\nTimeout 60\n"
                                                     "LogFile \"" +
                                                     logPath().string() +
                                                     "\"\nLogLevel Info\nMaxClients 50\n"
                                                     "Allow 127.0.0.1\n");
      SpawnOptions options;
      options.argv = withHostsFile(hosts, {"tinyproxy", "-d", "-c", config.string()});
      options.output = Output::kNull;
      auto process = std::make_unique<Process>(std::move(options));
      if (waitUntilAccepting(*process, port_)) process_ = std::move(process);
    }
    if (!process_) ADD_FAILURE() << "tinyproxy did not start:\n" << log();
  }

  bool running() const { return process_ != nullptr; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return readFile(logPath()); }

 private:
  std::filesystem::path logPath() const { return dir_.path() / "tinyproxy.log"; }

  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<Process> process_;
};

// The create and end calls go through the proxy, named by upper-case variables; the
// upload connects to the service directly, past the proxy.
TEST(Peers, tinyproxy_carries_the_control_calls_and_never_the_upload) {
  TempDir dir;
  auto hosts = hostsFile(dir);
  ServerProcess server;
  ASSERT_FALSE(server.baseUrl().empty());
  // A tap in front of the service reads the stream key off the create answer.
  FaultProxy tap(server.port());
  Tinyproxy proxy(hosts);
  ASSERT_TRUE(proxy.running());

  const std::string service =
      "http://" + std::string(kServiceHost) + ":" + std::to_string(tap.port());
  SpawnOptions options = clientOptions({"run", "--", "sh", "-c", "echo through; exit 3"}, service);
  options.env.emplace_back("HTTP_PROXY", proxy.url());
  options.env.emplace_back("HTTPS_PROXY", proxy.url());
  options.argv = withHostsFile(hosts, options.argv);
  Process ruxo(std::move(options));
  ASSERT_EQ(ruxo.wait(30s), ExitStatus::exited(3)) << ruxo.err();
  EXPECT_EQ(ruxo.out(), "through\n");

  const std::string id = streamIdIn(ruxo.err());
  ASSERT_FALSE(id.empty()) << ruxo.err();
  const std::string log = proxy.log();
  EXPECT_NE(log.find("POST " + service + "/api/streams HTTP/1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("POST " + service + "/s/" + id + "/end HTTP/1.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("PUT "), std::string::npos) << "the upload went through the proxy:\n" << log;
  // And the service did get the upload.
  EXPECT_TRUE(server.waitForLog(" PUT /s/" + id + " 200 in=8 ")) << server.log();
  EXPECT_TRUE(server.waitForLog(" POST /s/" + id + "/end 204 ")) << server.log();
  expectKeysHidden(tap, {log, server.log(), ruxo.out(), ruxo.err()});
}

// Lower-case variables work the same, and the self-test's event feed goes through
// the proxy too.
TEST(Peers, tinyproxy_carries_the_event_feed_of_the_self_test) {
  TempDir dir;
  auto hosts = hostsFile(dir);
  ServerProcess server;
  ASSERT_FALSE(server.baseUrl().empty());
  Tinyproxy proxy(hosts);
  ASSERT_TRUE(proxy.running());

  const std::string service =
      "http://" + std::string(kServiceHost) + ":" + std::to_string(server.port());
  SpawnOptions options = clientOptions({"selftest", "-lines", "3", "-gap", "100ms"}, service);
  options.env.emplace_back("http_proxy", proxy.url());
  options.argv = withHostsFile(hosts, options.argv);
  Process ruxo(std::move(options));
  ASSERT_EQ(ruxo.wait(40s), ExitStatus::exited(0)) << ruxo.err();
  EXPECT_NE(ruxo.err().find("selftest: PASS"), std::string::npos) << ruxo.err();

  const std::string id = streamIdIn(ruxo.err());
  const std::string log = proxy.log();
  EXPECT_NE(log.find("GET " + service + "/s/" + id + "/events HTTP/1.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("PUT "), std::string::npos) << log;
}

// ---- TLS ----

class Tls : public ::testing::Test {
 protected:
  // The client in pipe mode against `service`, trusting `authority` (none: the
  // system's store).
  std::unique_ptr<Process> pipeTo(const std::string& service, std::optional<std::string> authority,
                                  std::string input) {
    SpawnOptions options = clientOptions({"-no-echo"}, service);
    options.env.emplace_back("SSL_CERT_FILE", std::move(authority));
    options.env.emplace_back("SSL_CERT_DIR", std::nullopt);
    options.input = Input::kString;
    options.inputText = std::move(input);
    return std::make_unique<Process>(std::move(options));
  }

  TestPki pki_;
};

// The service's own TLS with a certificate from a CA that SSL_CERT_FILE trusts: pipe
// mode streams over it, and the self-test reads its feed over it.
TEST_F(Tls, works_with_a_trusted_certificate) {
  ServerProcess server({"-tls-cert", pki_.cert("good"), "-tls-key", pki_.key("good")});
  ASSERT_TRUE(server.baseUrl().starts_with("https://127.0.0.1:")) << server.baseUrl();

  auto ruxo = pipeTo(server.baseUrl(), pki_.authority(), "over tls\n");
  ASSERT_EQ(ruxo->wait(30s), ExitStatus::exited(0)) << ruxo->err();
  const std::string id = streamIdIn(ruxo->err());
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(server.waitForLog(" PUT /s/" + id + " 200 in=9 ")) << server.log();

  SpawnOptions options =
      clientOptions({"selftest", "-lines", "3", "-gap", "100ms"}, server.baseUrl());
  options.env.emplace_back("SSL_CERT_FILE", pki_.authority());
  Process selftest(std::move(options));
  ASSERT_EQ(selftest.wait(40s), ExitStatus::exited(0)) << selftest.err();
  EXPECT_NE(selftest.err().find("selftest: PASS"), std::string::npos);
}

// Over TLS a chunk is cut shorter, to fill whole records: a large input still
// arrives whole.
TEST_F(Tls, large_input_arrives_whole) {
  ServerProcess server({"-tls-cert", pki_.cert("good"), "-tls-key", pki_.key("good")});
  std::string input;
  for (int i = 0; input.size() < 300000; ++i) input += "line " + std::to_string(i) + "\n";
  auto ruxo = pipeTo(server.baseUrl(), pki_.authority(), input);
  ASSERT_EQ(ruxo->wait(30s), ExitStatus::exited(0)) << ruxo->err();
  const std::string id = streamIdIn(ruxo->err());
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(server.waitForLog(" PUT /s/" + id + " 200 in=" + std::to_string(input.size()) + " "))
      << server.log();
}

// A proxy on 127.0.0.1 that tunnels the first CONNECT to the service's port and
// refuses every later one with 403, recording each request line.
class TunnelOnceProxy {
 public:
  explicit TunnelOnceProxy(unsigned short servicePort) : servicePort_(servicePort) {
    listenFd_ = listenOnLoopback(&port_);
    if (listenFd_ < 0) return;
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~TunnelOnceProxy() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requestLines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  static bool waitReadable(int fd, std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd readable{fd, POLLIN, 0};
      int ready = ::poll(&readable, 1, 50);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
    return false;
  }

  // Copies bytes both ways until either side closes or the proxy stops.
  static void splice(int a, int b, std::stop_token& stop) {
    char buffer[16384];
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        if (::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  void serve(std::stop_token stop) {
    int served = 0;
    std::vector<std::jthread> tunnels;
    while (waitReadable(listenFd_, stop)) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && waitReadable(fd, stop)) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      if (served++ == 0 && head.starts_with("CONNECT ")) {
        int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(servicePort_);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
          (void)!::send(fd, established.data(), established.size(), MSG_NOSIGNAL);
          tunnels.emplace_back([fd, upstream](std::stop_token tunnelStop) {
            splice(fd, upstream, tunnelStop);
            ::close(upstream);
            ::close(fd);
          });
          continue;
        }
        ::close(upstream);
      }
      const std::string refusal =
          "HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\nConnection: close\r\n\r\nforbidden\n";
      (void)!::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  unsigned short servicePort_;
  int listenFd_ = -1;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
  std::jthread thread_;
};

// The self-test's event feed goes through the proxy; a proxy that refuses that
// tunnel gives no feed at all, never its own 403 taken for the service's answer.
TEST_F(Tls, self_test_feed_refused_by_the_proxy_is_never_opened) {
  TempDir dir;
  auto hosts = hostsFile(dir);
  ServerProcess server({"-tls-cert", pki_.cert("good"), "-tls-key", pki_.key("good")});
  ASSERT_FALSE(server.baseUrl().empty());
  TunnelOnceProxy proxy(server.port());
  const std::string service =
      "https://" + std::string(kServiceHost) + ":" + std::to_string(server.port());
  SpawnOptions options = clientOptions({"selftest", "-lines", "2", "-gap", "50ms"}, service);
  options.env.emplace_back("SSL_CERT_FILE", pki_.authority());
  options.env.emplace_back("HTTPS_PROXY", proxy.url());
  options.argv = withHostsFile(hosts, options.argv);
  Process selftest(std::move(options));
  selftest.wait(40s);
  const std::string err = selftest.err();
  EXPECT_NE(err.find("selftest: cannot open event feed: Get \"" + service + "/s/"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("selftest: FAIL"), std::string::npos) << err;
  auto lines = proxy.requestLines();
  ASSERT_EQ(lines.size(), 2u) << "the create call and the event feed, each through a tunnel";
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("CONNECT " + std::string(kServiceHost) + ":")) << line;
  }
}

// A certificate the client cannot trust, or one for another host: the create call
// fails with the TLS reason, status 2, and nothing reaches the service.
TEST_F(Tls, refuses_an_untrusted_or_wrong_host_certificate) {
  struct Case {
    std::string name;
    std::string cert;
    std::optional<std::string> authority;
  };
  const std::vector<Case> cases = {
      {"untrusted", "good", std::nullopt},
      {"wrong host", "other", pki_.authority()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server({"-tls-cert", pki_.cert(c.cert), "-tls-key", pki_.key(c.cert)});
    ASSERT_FALSE(server.baseUrl().empty());
    auto ruxo = pipeTo(server.baseUrl(), c.authority, "never sent\n");
    ASSERT_EQ(ruxo->wait(30s), ExitStatus::exited(2)) << ruxo->err();
    const std::string prefix = "ruxo: cannot reach " + server.baseUrl() + ": Post \"" +
                               server.baseUrl() + "/api/streams\": ";
    const std::string err = ruxo->err();
    EXPECT_TRUE(err.starts_with(prefix)) << err;
    EXPECT_NE(err.find("certificate"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(server.log().find("POST /api/streams"), std::string::npos) << server.log();
  }
}

// ---- nginx with HTTP/2 ----

/// Debian's nginx in front of the service: TLS with HTTP/2 on a port of its own,
/// request and answer buffering off, as the deploy notes configure it. Its access log
/// records the protocol of every request.
class Nginx {
 public:
  Nginx(const TestPki& pki, unsigned short servicePort) {
    std::filesystem::create_directories(dir_.path() / "logs");
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
      port_ = freePort();
      const std::string base = dir_.path().string();
      auto config = dir_.write("nginx.conf", R"(
user root;
worker_processes 1;
pid )" + base + R"(/nginx.pid;
error_log )" + base + R"(/logs/error.log info;
events { worker_connections 64; }
http {
  log_format proto '$request_method $request_uri $server_protocol $status';
  access_log )" + base + R"(/logs/access.log proto;
  client_body_temp_path )" + base + R"(/body;
  proxy_temp_path )" + base + R"(/proxy;
  fastcgi_temp_path )" + base + R"(/fastcgi;
  uwsgi_temp_path )" + base + R"(/uwsgi;
  scgi_temp_path )" + base + R"(/scgi;
  server {
    listen 127.0.0.1:)" + std::to_string(port_) + R"( ssl http2;
    ssl_certificate )" + pki.cert("good") + R"(;
    ssl_certificate_key )" + pki.key("good") + R"(;
    location / {
      proxy_pass http://127.0.0.1:)" + std::to_string(servicePort) +
                                                 R"(;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_request_buffering off;
      proxy_buffering off;
      proxy_read_timeout 1h;
      client_max_body_size 0;
    }
  }
}
)");
      SpawnOptions options;
      options.argv = {"nginx",         "-p", base,         "-e", base + "/logs/error.log", "-c",
                      config.string(), "-g", "daemon off;"};
      options.output = Output::kNull;
      auto process = std::make_unique<Process>(std::move(options));
      if (waitUntilAccepting(*process, port_)) process_ = std::move(process);
    }
    if (!process_) {
      ADD_FAILURE() << "nginx did not start:\n" << readFile(dir_.path() / "logs/error.log");
    }
  }
  ~Nginx() {
    // A graceful stop (SIGQUIT) lets the worker go too.
    if (process_) {
      process_->signal(SIGQUIT);
      process_->wait(10s);
    }
  }

  bool running() const { return process_ != nullptr; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string errorLog() const { return readFile(dir_.path() / "logs/error.log"); }
  /// The access log, once it holds `needle` (or after a while).
  std::string accessLog(const std::string& needle) const {
    return waitForText(dir_.path() / "logs/access.log", needle);
  }

 private:
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<Process> process_;
};

// Through nginx the control calls speak HTTP/2 and work; the upload stays HTTP/1.1
// and streams through; the self-test's feed comes back live.
TEST_F(Tls, http2_control_calls_through_nginx_work) {
  ServerProcess server;
  ASSERT_FALSE(server.baseUrl().empty());
  FaultProxy tap(server.port());
  Nginx nginx(pki_, tap.port());
  ASSERT_TRUE(nginx.running());

  SpawnOptions options =
      clientOptions({"run", "--", "sh", "-c", "echo via nginx; exit 5"}, nginx.url());
  options.env.emplace_back("SSL_CERT_FILE", pki_.authority());
  Process ruxo(std::move(options));
  ASSERT_EQ(ruxo.wait(30s), ExitStatus::exited(5)) << ruxo.err();
  EXPECT_EQ(ruxo.out(), "via nginx\n");
  const std::string id = streamIdIn(ruxo.err());
  ASSERT_FALSE(id.empty()) << ruxo.err();

  SpawnOptions probe = clientOptions({"selftest", "-lines", "3", "-gap", "100ms"}, nginx.url());
  probe.env.emplace_back("SSL_CERT_FILE", pki_.authority());
  Process selftest(std::move(probe));
  ASSERT_EQ(selftest.wait(40s), ExitStatus::exited(0)) << selftest.err();
  EXPECT_NE(selftest.err().find("selftest: PASS"), std::string::npos) << selftest.err();
  const std::string probeId = streamIdIn(selftest.err());

  const std::string log = nginx.accessLog("/s/" + probeId + "/events");
  EXPECT_NE(log.find("POST /api/streams HTTP/2.0 201"), std::string::npos) << log;
  EXPECT_NE(log.find("PUT /s/" + id + "?keepopen=1 HTTP/1.1 200"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /s/" + id + "/end HTTP/2.0 204"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /s/" + probeId + "/events HTTP/2.0 200"), std::string::npos) << log;
  EXPECT_TRUE(server.waitForLog(" PUT /s/" + id + " 200 in=10 ")) << server.log();
  EXPECT_TRUE(server.waitForLog(" POST /s/" + id + "/end 204 ")) << server.log();
  expectKeysHidden(tap,
                   {log, nginx.errorLog(), server.log(), ruxo.out(), ruxo.err(), selftest.err()});
}

}  // namespace
}  // namespace ruxo::e2e
