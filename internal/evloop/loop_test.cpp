// Tests of the event loop: order of posted work, timers, descriptor
// readiness, and Stop while the loop is busy or fed from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "internal/evloop/loop.h"
#include "internal/evloop/testsock.h"

namespace ostra::evloop {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Loop> StartLoop() {
  auto loop = Loop::Start("test");
  EXPECT_TRUE(loop.ok()) << loop.error().Text();
  return loop.value();
}

// RunOn runs fn on the loop and waits for it.
template <class F>
auto RunOn(Loop& loop, F fn) -> decltype(fn()) {
  // The caller blocks on the future. Posted work runs in order per thread, so once RunOn returns,
  // everything this thread posted earlier has run, and fn's reference captures stay valid
  // throughout.
  std::promise<decltype(fn())> p;
  auto f = p.get_future();
  EXPECT_TRUE(loop.Post([&] {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  }));
  return f.get();
}

TEST(Loop, PostedWorkRunsInOrderPerThreadAndOnTheLoopThread) {
  auto loop = StartLoop();
  constexpr int kThreads = 4, kEach = 5000;
  // Each vector is written only by callbacks on the loop thread and read after the RunOn barrier,
  // so no lock is needed.
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the loop thread
  std::atomic<int> off_loop{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(loop->Post([&, t, i] {
          if (!loop->InLoop()) off_loop++;
          seen[t].push_back(i);
        }));
      }
    });
  }
  for (auto& th : posters) th.join();
  RunOn(*loop, [] {});  // everything posted before has run
  EXPECT_EQ(off_loop.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t{kEach});
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
  EXPECT_FALSE(loop->InLoop());
  loop->Stop();
  // Post refuses once stopping_ is set, and the callback is dropped.
  EXPECT_FALSE(loop->Post([] {})) << "work posted after Stop is refused";
}

TEST(Loop, WorkPostedFromTheLoopRunsAfterTheCurrentCallback) {
  auto loop = StartLoop();
  std::vector<int> order;
  RunOn(*loop, [&] {
    // RunPosted has already swapped out the queue, so this work lands in posted_ and runs on a
    // later drain, after 1 is pushed.
    loop->Post([&] { order.push_back(2); });
    order.push_back(1);
  });
  // A second barrier, so the nested post has run before `order` is read.
  RunOn(*loop, [] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Loop, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  auto loop = StartLoop();
  std::vector<int> fired;
  std::promise<void> done;
  std::vector<std::unique_ptr<Timer>> timers;
  RunOn(*loop, [&] {
    // Deadlines given out of order; ties keep the order of arming.
    const int delays_ms[] = {30, 10, 20, 10, 40, 25};
    for (int i = 0; i < 6; ++i) {
      // Delays 30,10,20,10,40,25 for timers 0..5. Sorting gives 10(1),10(3),20(2),25(5,
      // cancelled),30(0),40(4), with the 10 ms tie broken by seq. The result is 1,3,2,0,4.
      timers.push_back(std::make_unique<Timer>(*loop, [&, i] { fired.push_back(i); }));
      timers.back()->ArmAfter(std::chrono::milliseconds(delays_ms[i]));
    }
    EXPECT_TRUE(timers[5]->Cancel());
    EXPECT_FALSE(timers[5]->Cancel()) << "a second cancel finds nothing armed";
    timers.push_back(std::make_unique<Timer>(*loop, [&] { done.set_value(); }));
    timers.back()->ArmAfter(60ms);
  });
  done.get_future().wait();
  RunOn(*loop, [&] {
    EXPECT_EQ(fired, (std::vector<int>{1, 3, 2, 0, 4}));
    // RunTimers removes each timer from the heap before its callback, so none is left once all
    // have fired.
    EXPECT_EQ(loop->TimerCount(), 0u);
    // Timers are destroyed on the loop thread, as loop.h requires.
    timers.clear();
  });
}

TEST(Loop, TimerRearmedMovesItsDeadlineAndMayRearmItselfFromItsCallback) {
  auto loop = StartLoop();
  std::atomic<int> ticks{0};
  std::promise<Clock::duration> late_fired;
  std::unique_ptr<Timer> ticker, moved;
  Clock::time_point start;
  RunOn(*loop, [&] {
    // ArmAfter counts from the loop's time of this turn, which may be a few
    // milliseconds before the clock's now under a slow (sanitizer) build.
    start = loop->Now();
    // Moved later twice before it fires: only the last deadline counts.
    moved = std::make_unique<Timer>(*loop, [&] { late_fired.set_value(Clock::now() - start); });
    moved->ArmAfter(5ms);
    // Each ArmAt removes the timer from the heap and pushes it again with a new seq, so only the
    // 50 ms deadline remains and the callback fires once.
    moved->ArmAfter(10ms);
    moved->ArmAfter(50ms);
    // A periodic timer made of re-arms.
    ticker = std::make_unique<Timer>(*loop, [&] {
      // The timer was removed from the heap before this call. Its new seq is at least RunTimers'
      // last_seq, so the re-arm runs on a later turn and cannot loop inside one.
      if (++ticks < 5) ticker->ArmAfter(1ms);
    });
    ticker->ArmAfter(1ms);
  });
  EXPECT_GE(late_fired.get_future().get(), 50ms);
  RunOn(*loop, [&] {
    EXPECT_EQ(ticks.load(), 5);
    // A fired timer is not armed: HeapRemove set its index to kNotArmed.
    EXPECT_FALSE(moved->Armed());
    ticker.reset();
    moved.reset();
  });
}

TEST(Loop, ManyTimersWithRandomCancelsFireExactlyTheLiveOnesInOrder) {
  auto loop = StartLoop();
  constexpr int kTimers = 20000;
  std::vector<std::unique_ptr<Timer>> timers(kTimers);
  std::vector<Clock::time_point> deadlines(kTimers);
  std::vector<bool> cancelled(kTimers, false);
  std::vector<int> fired;
  std::promise<void> done;
  RunOn(*loop, [&] {
    // A fixed seed makes the deadlines and any failure reproducible.
    std::mt19937 rng(7);
    const auto base = Clock::now() + 20ms;
    for (int i = 0; i < kTimers; ++i) {
      timers[i] = std::make_unique<Timer>(*loop, [&, i] { fired.push_back(i); });
      deadlines[i] = base + std::chrono::microseconds(rng() % 100000);
      timers[i]->ArmAt(deadlines[i]);
    }
    // Every third timer (0, 3, 6, ...) is cancelled.
    for (int i = 0; i < kTimers; i += 3) {
      cancelled[i] = true;
      timers[i]->Cancel();
    }
    // A few moved, some of those to the past; arming a cancelled one makes it live again.
    for (int i = 1; i < kTimers; i += 97) {
      // i = 1, 98, 195, ... covers all residues mod 3; for example 195 was cancelled above and is
      // live again. Deadlines fall in [base-20ms, base+80ms), some already passed.
      cancelled[i] = false;
      deadlines[i] = base + std::chrono::microseconds(rng() % 100000) - 20ms;
      timers[i]->ArmAt(deadlines[i]);
    }
    // The timer is owned by `timers`, so clear() destroys it on the loop thread. base+200ms is
    // later than every other deadline (at most base+100ms).
    Timer* last = new Timer(*loop, [&] { done.set_value(); });
    last->ArmAt(base + 200ms);
    timers.emplace_back(last);
  });
  done.get_future().wait();
  RunOn(*loop, [&] {
    size_t live = 0;
    for (int i = 0; i < kTimers; ++i) live += cancelled[i] ? 0 : 1;
    ASSERT_EQ(fired.size(), live);
    for (size_t k = 1; k < fired.size(); ++k) {
      // LE rather than LT: equal deadlines are allowed, and seq orders them.
      ASSERT_LE(deadlines[fired[k - 1]], deadlines[fired[k]]) << "out of order at " << k;
    }
    for (int i : fired) ASSERT_FALSE(cancelled[i]);
    timers.clear();
  });
}

TEST(Loop, WatcherReportsReadinessAndFollowsInterestChanges) {
  auto loop = StartLoop();
  int sv[2];
  ASSERT_TRUE(testsock::StreamPair(sv));
  std::unique_ptr<Watcher> w;
  std::atomic<int> writable{0};
  std::promise<std::string> got;
  std::string buf;
  RunOn(*loop, [&] {
    w = std::make_unique<Watcher>(*loop, sv[0], [&](uint32_t ev) {
      if (ev & kWritable) {
        writable++;
        // Without dropping kWritable, the level-triggered writable event would run the callback on
        // every turn.
        ASSERT_FALSE(w->SetInterest(kReadable));  // writable once is enough
      }
      if (ev & kReadable) {
        char b[64];
        int n = testsock::Recv(sv[0], b, sizeof b);
        if (n > 0) buf.append(b, static_cast<size_t>(n));
        // "hel" and "lo" may arrive in one read or two, so bytes are collected until 5 have come
        // or the peer ends.
        if (n == 0 || buf.size() >= 5) {
          // Interest 0 stops further calls, so the promise is set only once; a second set_value
          // would throw.
          ASSERT_FALSE(w->SetInterest(0));
          got.set_value(buf);
        }
      }
    });
    ASSERT_FALSE(w->SetInterest(kReadable | kWritable));
  });
  ASSERT_EQ(testsock::Send(sv[1], "hel", 3), 3);
  std::this_thread::sleep_for(10ms);
  ASSERT_EQ(testsock::Send(sv[1], "lo", 2), 2);
  EXPECT_EQ(got.get_future().get(), "hello");
  RunOn(*loop, [&] {
    EXPECT_EQ(writable.load(), 1);
    EXPECT_EQ(w->Interest(), 0u);
    // The watcher is destroyed before its socket is closed.
    w.reset();
    EXPECT_EQ(loop->WatcherCount(), 0u);
  });
  testsock::Close(sv[0]);
  testsock::Close(sv[1]);
}

TEST(Loop, WatcherRemovedByAnEarlierCallbackOfTheSameTurnIsNotCalled) {
  auto loop = StartLoop();
  int a[2], b[2];
  ASSERT_TRUE(testsock::StreamPair(a));
  ASSERT_TRUE(testsock::StreamPair(b));
  std::unique_ptr<Watcher> wa, wb;
  std::atomic<int> calls{0};
  RunOn(*loop, [&] {
    // Whichever runs first removes both; the other must not run.
    auto cb = [&](uint32_t) {
      calls++;
      // Resetting its own watcher parks the callback in dead_io_. The other watcher is erased from
      // watchers_, so Dispatch's lookup skips its event from this same wait.
      wa.reset();
      wb.reset();
    };
    wa = std::make_unique<Watcher>(*loop, a[0], cb);
    wb = std::make_unique<Watcher>(*loop, b[0], cb);
    ASSERT_FALSE(wa->SetInterest(kReadable));
    ASSERT_FALSE(wb->SetInterest(kReadable));
  });
  // Both ready before the loop next waits.
  RunOn(*loop, [&] {
    // Sent from a loop callback, so both sockets are ready by the loop's next epoll_wait and
    // arrive in one turn.
    ASSERT_EQ(testsock::Send(a[1], "x", 1), 1);
    ASSERT_EQ(testsock::Send(b[1], "x", 1), 1);
  });
  std::this_thread::sleep_for(50ms);
  RunOn(*loop, [] {});
  EXPECT_EQ(calls.load(), 1);
  for (int fd : {a[0], a[1], b[0], b[1]}) testsock::Close(fd);
}

TEST(Loop, PeerEndIsReadableOnceAndAnUnreadEndDoesNotKeepTheLoopTurning) {
  auto loop = StartLoop();
  int sv[2];
  ASSERT_TRUE(testsock::StreamPair(sv));
  std::unique_ptr<Watcher> w;
  std::promise<uint32_t> ended;
  RunOn(*loop, [&] {
    w = std::make_unique<Watcher>(*loop, sv[0], [&](uint32_t ev) {
      char b[8];
      if ((ev & kReadable) && testsock::Recv(sv[0], b, sizeof b) == 0) {
        // The end is read; the owner stops reading for now (busy elsewhere).
        ASSERT_FALSE(w->SetInterest(0));
        ended.set_value(ev);
      }
    });
    ASSERT_FALSE(w->SetInterest(kReadable));
  });
  testsock::ShutdownWrite(sv[1]);  // an orderly end of the peer's sending, not a reset
  // ShutdownWrite is reported through EPOLLRDHUP as kReadable, not as kHangup or kError.
  EXPECT_EQ(ended.get_future().get() & (kHangup | kError), 0u);
  // Not reading, the ended socket must not wake the loop turn after turn.
  const uint64_t before = RunOn(*loop, [&] { return loop->Turns(); });
  std::this_thread::sleep_for(300ms);
  const uint64_t turns = RunOn(*loop, [&] { return loop->Turns(); }) - before;
  // Fewer than 30 turns in 300 ms; a spinning loop would turn thousands of times.
  EXPECT_LT(turns, 30u) << "the loop spins on an ended socket nobody reads";
  // Reading again finds the end again.
  std::promise<void> again;
  RunOn(*loop, [&] {
    // Assigning destroys the old watcher, removing the fd from epoll before SetInterest below adds
    // it again under the new id.
    w = std::make_unique<Watcher>(*loop, sv[0], [&](uint32_t ev) {
      if (ev & kReadable) {
        ASSERT_FALSE(w->SetInterest(0));
        again.set_value();
      }
    });
    ASSERT_FALSE(w->SetInterest(kReadable));
  });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
  RunOn(*loop, [&] { w.reset(); });
  testsock::Close(sv[0]);
  testsock::Close(sv[1]);
}

TEST(Loop, WatchingWhatIsNoSocketFailsAtOnceAndLeavesTheLoopRunning) {
  auto loop = StartLoop();
  // Neither value is expected to name an open descriptor, so epoll_ctl fails.
  for (int bad : {-1, 987654}) {
    Error err = RunOn(*loop, [&] {
      // The watcher is destroyed within the callback. It was never registered, so its destructor
      // only erases it from the map, leaving the count at 0.
      Watcher w(*loop, bad, [](uint32_t) {});
      return w.SetInterest(kReadable);
    });
    EXPECT_TRUE(err) << "descriptor " << bad;
  }
  EXPECT_EQ(RunOn(*loop, [&] { return loop->WatcherCount(); }), 0u);
}

TEST(Loop, StopWhileBusyRunsNoCallbackAfterItReturns) {
  for (int round = 0; round < 20; ++round) {
    auto loop = StartLoop();
    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0};
    std::atomic<bool> posting{true};
    // Posters keep the loop busy; timers fire all the while.
    std::vector<std::thread> posters;
    for (int t = 0; t < 2; ++t) {
      posters.emplace_back([&] {
        while (posting.load()) {
          loop->Post([&] {
            // stopped is set only after Stop returns, so any callback that sees it ran after Stop.
            if (stopped.load()) after_stop++;
          });
        }
      });
    }
    std::unique_ptr<Timer> timer;
    std::function<void()> tick = [&] {
      if (stopped.load()) after_stop++;
      // Re-arming at 0 ms keeps a timer due on every turn while Stop lands.
      timer->ArmAfter(0ms);
    };
    loop->Post([&] {
      timer = std::make_unique<Timer>(*loop, tick);
      timer->ArmAfter(0ms);
    });
    // A sleep of 2 to 6 ms makes Stop land at different points of a turn across rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 5));
    loop->Stop();
    stopped.store(true);
    std::this_thread::sleep_for(2ms);
    posting.store(false);
    for (auto& th : posters) th.join();
    EXPECT_EQ(after_stop.load(), 0) << "round " << round;
    // The loop thread was joined by Stop, so destroying the timer here races with nothing.
    timer.reset();  // the loop thread has ended: safe from here
  }
}

TEST(Loop, StopFromItsOwnCallbackEndsTheLoop) {
  auto loop = StartLoop();
  std::atomic<int> ran{0};
  loop->Post([&] {
    // From the loop thread, Stop only sets stopping_ and wakes the loop without joining. The
    // callback finishes (ran becomes 1); RunPosted and Run then see stopping_ and run nothing
    // more.
    loop->Stop();
    ran++;
  });
  loop->Post([&] { ran += 10; });  // dropped: queued behind the Stop
  while (!loop->Stopped()) std::this_thread::sleep_for(1ms);
  // From the test thread, Stop joins the already-ended thread.
  loop->Stop();  // joins the ended thread
  EXPECT_EQ(ran.load(), 1);
}

TEST(Loop, SharedLoopsAreFewAndRunning) {
  const auto& loops = SharedLoops();
  ASSERT_GE(loops.size(), 1u);
  // The count is at most the core count, and at least 1 even when hardware_concurrency returns 0.
  EXPECT_LE(loops.size(), std::max(1u, std::thread::hardware_concurrency()));
  // Later calls return the same vector built by the first call.
  EXPECT_EQ(&SharedLoops(), &loops);
  Loop& picked = PickLoop();
  EXPECT_EQ(RunOn(picked, [&] { return picked.InLoop(); }), true);
}

}  // namespace
}  // namespace ostra::evloop
