// Channel semantics under contention: rendezvous, buffering, close, select
// fairness and wake-ups. Run under TSan by the test command.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/task.h"

namespace ostra {
namespace {

TEST(Chan, RendezvousSendWaitsForReceiver) {
  Chan<int> ch(0);
  // A non-blocking send never joins the queue, so with capacity 0 and no receiver waiting it
  // cannot complete.
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver is waiting";
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(7);
    sent = true;
  });
  // The pause gives the sender time to block. sent is still false because a rendezvous send
  // finishes only when Recv takes the value.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, BufferedKeepsOrderAndBlocksWhenFull) {
  Chan<int> ch(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.TrySend(i));
  // The buffer already holds 3 values and no receiver is queued, so the fourth send would block.
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.Recv(), i);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Chan, CloseKeepsBufferedValuesThenReportsClosed) {
  Chan<std::string> ch(2);
  ch.Send("a");
  ch.Send("b");
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), "b");
  bool closed = false;
  // Once "a" and "b" are drained, closed turns true, which tells this empty result apart from the
  // one on an empty channel that is still open.
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, CloseWakesEveryBlockedReceiverAndSender) {
  Chan<int> rx(0), tx(0);
  std::atomic<int> woken{0};
  TaskGroup g;
  // Each task adds 1 only when its call returned nullopt or false. A total of 8 means Close
  // completed all four receivers and all four senders as closed.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(g.Go([&] { woken += rx.Recv() ? 0 : 1; }));
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(g.Go([&] { woken += tx.Send(1) ? 0 : 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rx.Close();
  tx.Close();
  g.Wait();
  EXPECT_EQ(woken.load(), 8);
}

// Many producers and consumers on small channels: every value arrives exactly
// once and nobody sleeps through a wake-up (the test would hang).
TEST(Chan, NoLostValuesOrWakeupsUnderContention) {
  // Capacity 0 covers direct handoff, 1 covers refilling the freed place from a blocked sender,
  // and 4 covers buffering.
  for (size_t cap : {0u, 1u, 4u}) {
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kPerProducer = 5000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    TaskGroup consumers;
    for (int c = 0; c < 3; ++c) {
      ASSERT_FALSE(consumers.Go([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          ++count;
        }
      }));
    }
    {
      TaskGroup producers;
      for (int p = 0; p < kProducers; ++p) {
        ASSERT_FALSE(producers.Go([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
        }));
      }
    }
    ch.Close();
    consumers.Wait();
    const long n = kProducers * kPerProducer;
    EXPECT_EQ(count.load(), n) << "capacity " << cap;
    // The values 0 to 19999 each arrive once when the sum is 20000*19999/2 = 199990000; a lost or
    // repeated value changes the count or the sum.
    EXPECT_EQ(sum.load(), n * (n - 1) / 2) << "capacity " << cap;
  }
}

TEST(Select, ReadyArmsAreChosenFairly) {
  // Both buffers hold 1000 values, so both arms are ready every time. The random start gives about
  // 500 picks each, and 350 is the lower bound.
  Chan<int> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    a.Send(i);
    b.Send(i);
  }
  int picks[2] = {0, 0};
  for (int i = 0; i < 1000; ++i) {
    std::optional<int> va, vb;
    auto r = Select({OnRecv(&a, &va), OnRecv(&b, &vb)});
    ++picks[r.index];
  }
  EXPECT_GT(picks[0], 350);
  EXPECT_GT(picks[1], 350);
}

// Whichever select runs second finds the other one queued and claims it. Neither waiter can
// complete both of its arms.
TEST(Select, SelectsOnBothSidesOfARendezvousMeet) {
  // Two selects that are each other's only partner must complete.
  for (int round = 0; round < 200; ++round) {
    Chan<int> ch(0), other(0);
    std::optional<int> got;
    std::thread t([&] {
      int v = round;
      std::optional<int> unused;
      Select({OnSend(&ch, &v), OnRecv(&other, &unused)});
    });
    std::optional<int> unused2;
    int w = 0;
    auto r = Select({OnRecv(&ch, &got), OnSend(&other, &w)});
    t.join();
    // Either the value went through ch, or the other arm met its partner.
    if (r.index == 0) {
      EXPECT_EQ(got, round);
    }
  }
}

TEST(Select, SendArmOnClosedChannelReportsClosed) {
  Chan<int> ch(0);
  ch.Close();
  int v = 1;
  auto r = Select({OnSend(&ch, &v)});
  EXPECT_EQ(r.index, 0);
  EXPECT_TRUE(r.closed);
}

// A null arm is skipped. With only null arms, TrySelect returns -1, whereas a blocking Select
// would abort.
TEST(Select, DisabledArmNeverFires) {
  Chan<int> live(1);
  live.Send(3);
  std::optional<int> a, b;
  auto r = Select({OnRecv(static_cast<Chan<int>*>(nullptr), &a), OnRecv(&live, &b)});
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(TrySelect({OnRecv(static_cast<Chan<int>*>(nullptr), &a)}).index, -1);
}

TEST(Select, CancellationEndsABlockedSelect) {
  Context ctx = Context::WithCancel(Context::Background());
  Chan<int> never(0);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.Cancel();
  });
  std::optional<int> v;
  std::optional<Unit> done;
  // The select wakes with closed set, which shows that Cancel ends it by closing the Done channel.
  auto r = Select({OnRecv(&never, &v), OnRecv(ctx.Done(), &done)});
  t.join();
  EXPECT_EQ(r.index, 1);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
}

TEST(Select, ValueTakenFromBlockedSenderIsNeverDuplicated) {
  // A sender blocked in a select on two channels must deliver on one only.
  for (int round = 0; round < 300; ++round) {
    Chan<int> a(0), b(0);
    std::atomic<int> received{0};
    std::thread s([&] {
      int va = 1, vb = 2;
      // The sender's waiter can be claimed only once. The other channel's queue entry then fails
      // TryClaim and is dropped, and the closes that follow end both receive loops.
      Select({OnSend(&a, &va), OnSend(&b, &vb)});
      a.Close();
      b.Close();
    });
    std::thread ra([&] { while (a.Recv()) ++received; });
    std::thread rb([&] { while (b.Recv()) ++received; });
    s.join();
    ra.join();
    rb.join();
    EXPECT_EQ(received.load(), 1);
  }
}

}  // namespace
}  // namespace ostra
