#include "server/drain.h"

#include <algorithm>
#include <csignal>

#include "duration.h"
#include "server/http_common.h"
#include "server/log.h"

namespace ruxo::server {
namespace {

// After the cut: the longest the connections are waited for before the loops stop.
constexpr std::chrono::seconds kCutGrace{5};
// How often a drain looks at what is left.
constexpr std::chrono::milliseconds kDrainLook{50};

}  // namespace

Drain::Drain(ServerShared& shared, std::vector<ServerState*> threads,
             asio::ip::tcp::acceptor& acceptor, const SystemdNotifier& notifier,
             std::function<void()> stopLoops)
    : shared_(shared),
      threads_(std::move(threads)),
      acceptor_(acceptor),
      notifier_(notifier),
      stopLoops_(std::move(stopLoops)) {}

void Drain::signal(int number) {
  std::string name = "signal " + std::to_string(number);
  if (number == SIGTERM && !shared_.stopping &&
      shared_.config.drainTimeout > std::chrono::nanoseconds::zero()) {
    logMessage(name + ": draining, for at most " + formatDuration(shared_.config.drainTimeout));
    begin();
    return;
  }
  if (shared_.halting) return;  // the cut is under way
  logMessage(name + ": shutting down");
  cut();
}

void Drain::begin() {
  notifier_.notify("STOPPING=1");
  // Set before the drain first counts the uploads: an upload counts itself before it
  // looks at this, so that one of the two sees the other.
  shared_.stopping = true;
  ServerState& home = *threads_.front();
  bool sharedStore = home.store->shared();
  if (sharedStore) closeListener();
  for (ServerState* state : threads_) {
    if (!sharedStore) continue;
    asio::post(state->executor, [state] {
      // With a shared store, viewers are let go, and come back through another
      // instance from where they were; connections idle between requests are closed,
      // lest a balancer send new work down them.
      state->mirrors->closeAll();
      auto idle = state->idleConnections;
      for (auto& [id, close] : idle) close();
    });
  }
  asio::co_spawn(home.executor, awaitDrained(),
                 [&home](std::exception_ptr error) { reportFailure(home, "drain", error); });
}

bool Drain::workLeft() {
  if (shared_.runningUploads > 0) return true;
  // With a shared store the end calls go to the other instances.
  return !threads_.front()->store->shared() && shared_.endCalls.awaited(Clock::now());
}

asio::awaitable<void> Drain::awaitDrained() {
  // A drain time of years is as good as none, and keeps the deadline in range.
  auto deadline = Clock::now() + std::min<std::chrono::nanoseconds>(shared_.config.drainTimeout,
                                                                    std::chrono::hours(24 * 365));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!shared_.halting && workLeft() && Clock::now() < deadline) {
    timer.expires_after(kDrainLook);
    co_await timer.async_wait(kAwait);
  }
  if (shared_.halting) co_return;  // a signal cut the drain short
  std::size_t uploads = shared_.runningUploads;
  if (uploads > 0) {
    logMessage("drain time over: cutting " + std::to_string(uploads) + " running upload" +
               (uploads == 1 ? "" : "s"));
  } else {
    logMessage("drained");
  }
  cut();
}

void Drain::cut() {
  if (shared_.halting) return;
  shared_.halting = true;
  if (!shared_.stopping) {
    notifier_.notify("STOPPING=1");
    shared_.stopping = true;
  }
  closeListener();
  ServerState& home = *threads_.front();
  // Streams of this process end with it. Those of a shared store outlive it: the
  // viewers and uploads are let go, to come back through another instance.
  home.store->endAll("shutdown");
  bool sharedStore = home.store->shared();
  for (ServerState* state : threads_) {
    asio::post(state->executor, [state, sharedStore] {
      // A stream of this process is ended: its viewers hear the end as it comes.
      if (sharedStore) state->mirrors->closeAll();
      auto uploads = state->uploads;
      for (auto& [id, cancel] : uploads) cancel();
      for (auto* waiting : {&state->idleConnections, &state->newConnections}) {
        auto closers = *waiting;
        for (auto& [id, close] : closers) close();
      }
    });
  }
  asio::co_spawn(home.executor, awaitQuiet(),
                 [&home](std::exception_ptr error) { reportFailure(home, "shutdown", error); });
}

void Drain::closeListener() {
  beast::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> Drain::awaitQuiet() {
  auto deadline = Clock::now() + kCutGrace;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (shared_.openConnections > 0 && Clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(kAwait);
  }
  stopLoops_();
}

}  // namespace ruxo::server
