// RingQueue against a plain string model: random reads in place, drops and
// growth, with the queued bytes read back contiguously each time,
// across the ring's end as well.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "tools/devrelay/ring.h"

namespace ostra::devrelay {
namespace {

TEST(RingQueueTest, QueuedBytesStayContiguousAndIntactAcrossWrapsAndGrowth) {
  RingQueue q;
  std::string model;
  std::mt19937 rng(7);
  uint8_t next = 0;
  bool wrapped = false;
  size_t grows = 0;
  size_t front = 0;  // bytes dropped since the ring last grew: where the front is in it
  for (int step = 0; step < 4000; step++) {
    const size_t cap_before = q.capacity();
    const size_t want = std::uniform_int_distribution<size_t>(1, 96u << 10)(rng);
    // A read in place: room for want bytes, of which some or (half the time) all arrive.
    char* room = q.Room(want);
    const size_t got = rng() % 2 ? want : std::uniform_int_distribution<size_t>(0, want)(rng);
    for (size_t i = 0; i < got; i++) room[i] = static_cast<char>(next++);
    model.append(room, got);
    q.Commit(got);
    if (q.capacity() != cap_before) {
      if (cap_before > 1) grows++;
      front = 0;  // growth copies the queued bytes to the start of the new ring
    }
    // Keep the queue below a few hundred KiB most of the time, so the ring wraps often.
    const size_t drop = std::uniform_int_distribution<size_t>(0, model.size())(rng);
    ASSERT_EQ(q.size(), model.size());
    if (front % q.capacity() + model.size() > q.capacity()) wrapped = true;
    ASSERT_EQ(0, std::memcmp(q.data(), model.data(), model.size())) << "at step " << step;
    q.Drop(drop);
    model.erase(0, drop);
    front += drop;
  }
  EXPECT_EQ(0, std::memcmp(q.data(), model.data(), model.size()));
  EXPECT_TRUE(wrapped) << "the queued bytes never crossed the ring's end";
  EXPECT_GT(grows, 0u) << "the ring never grew with bytes queued";

  // Release keeps a ring that holds bytes; an empty queue gives it back and
  // takes one again when bytes come.
  q.Drop(q.size());
  std::memcpy(q.Room(2), "xy", 2);
  q.Commit(2);
  q.Release();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(std::string(q.data(), 2), "xy");
  q.Drop(2);
  q.Release();
  EXPECT_EQ(q.capacity(), 1u);
  std::memcpy(q.Room(1), "z", 1);
  q.Commit(1);
  EXPECT_EQ(std::string(q.data(), 1), "z");
}

}  // namespace
}  // namespace ostra::devrelay
