// evloop_bench: the cost of a posted-work round trip (post from another
// thread, the loop runs it, the poster sees it done), first with no watched
// socket, then with 1,000 idle watched sockets (500 pairs, readable
// interest). Prints one line per case: nanoseconds per round trip. Run it
// on both systems in the same session and compare the figures as ratios.
// Usage: evloop_bench [round trips per case, default 20000]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/evloop/loop.h"
#include "internal/evloop/testsock.h"

namespace ostra::evloop {
namespace {

// RoundTrips returns the mean time of n posted round trips in nanoseconds.
double RoundTrips(Loop& loop, int n) {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    loop.Post([&] {
      std::lock_guard<std::mutex> lock(mu);
      ++done;
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done == i + 1; });
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

template <class F>
void OnLoop(Loop& loop, F fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  loop.Post([&] {
    fn();
    std::lock_guard<std::mutex> lock(mu);
    ran = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return ran; });
}

int Main(int trips) {
  auto started = Loop::Start("bench");
  if (!started.ok()) {
    std::fprintf(stderr, "evloop_bench: %s\n", started.error().Text().c_str());
    return 1;
  }
  Loop& loop = *started.value();
  const int kTrips = trips > 0 ? trips : 20000;
  constexpr int kPairs = 500;
  RoundTrips(loop, kTrips / 10 + 1);  // warm up
  std::printf("post_round_trip_ns %.0f\n", RoundTrips(loop, kTrips));

  std::vector<int> fds;
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (int i = 0; i < kPairs; ++i) {
    int sv[2];
    if (!testsock::StreamPair(sv)) {
      std::fprintf(stderr, "evloop_bench: no socket pair after %d\n", i);
      return 1;
    }
    fds.push_back(sv[0]);
    fds.push_back(sv[1]);
  }
  OnLoop(loop, [&] {
    for (int fd : fds) {
      watchers.push_back(std::make_unique<Watcher>(loop, fd, [](uint32_t) {}));
      (void)watchers.back()->SetInterest(kReadable);
    }
  });
  RoundTrips(loop, kTrips / 10 + 1);
  std::printf("post_round_trip_1000_idle_ns %.0f\n", RoundTrips(loop, kTrips));
  OnLoop(loop, [&] { watchers.clear(); });
  for (int fd : fds) testsock::Close(fd);
  return 0;
}

}  // namespace
}  // namespace ostra::evloop

int main(int argc, char** argv) { return ostra::evloop::Main(argc > 1 ? std::atoi(argv[1]) : 0); }
