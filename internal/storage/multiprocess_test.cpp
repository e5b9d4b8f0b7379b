// Several real processes on one store: no lost compare-and-set updates, a
// killed lock holder does not block the others, and a writer killed at any
// moment never leaves a record that fails to parse.
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <random>

#include "internal/storage/stores.h"
#include "internal/storage/testing/processes.h"
#include "internal/storage/testing/store_fixture.h"

namespace ostra::storage {
namespace {

using namespace std::chrono_literals;
using ostra::testing::Child;

class MultiProcessTest : public ostra::testing::StoreTest {
 protected:
  Child helper(std::vector<std::string> args) {
    args.insert(args.begin(), STORAGE_TEST_HELPER);
    return Child::Start(args);
  }
};

TEST_F(MultiProcessTest, EightProcessesLoseNoIncrement) {
  auto s = GetRelayDataStore(dir_, logger_);
  ASSERT_FALSE(s->SetToken("relay.example:8443", "0"));
  std::vector<Child> workers;
  for (int i = 0; i < 8; i++) workers.push_back(helper({"incr", dir_, "relay.example:8443", "3000"}));
  long total = 0;
  for (auto& w : workers) {
    auto line = w.ReadLine(120s);
    ASSERT_TRUE(line.has_value()) << "worker " << w.pid() << " gave no count";
    total += std::stol(*line);
    auto status = w.Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  EXPECT_GT(total, 0);
  EXPECT_EQ(*s->GetToken("relay.example:8443"), std::to_string(total));
}

TEST_F(MultiProcessTest, KilledLockHolderIsTakenOver) {
  auto s = GetRelayDataStore(dir_, logger_);
  ASSERT_FALSE(s->SetToken("relay", "before"));
  Child holder = helper({"hold", dir_, "relay"});
  ASSERT_EQ(holder.ReadLine(30s), std::optional<std::string>("locked"));
  auto pending = std::async(std::launch::async, [&] { return s->GetToken("relay"); });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  holder.Kill(SIGKILL);
  ASSERT_TRUE(holder.Wait(10s).has_value());
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto token = pending.get();
  ASSERT_TRUE(token.ok()) << token.error().Text();
  EXPECT_EQ(*token, "before");  // the holder never got to write
}

TEST_F(MultiProcessTest, WriterKilledAtRandomMomentsLeavesAReadableRecord) {
  auto s = GetRelayDataStore(dir_, logger_);
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; round++) {
    Child writer = helper({"write", dir_, "relay"});
    ASSERT_EQ(writer.ReadLine(30s), std::optional<std::string>("writing"));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    writer.Kill(SIGKILL);
    ASSERT_TRUE(writer.Wait(10s).has_value());
    auto token = s->GetToken("relay");
    ASSERT_TRUE(token.ok()) << "round " << round << ": " << token.error().Text();
  }
  // The next write clears temporary files a killed writer left behind.
  ASSERT_FALSE(s->SetToken("relay", "done"));
  for (const auto& name : Listing()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

}  // namespace
}  // namespace ostra::storage
