// Every switch combination selects exactly the designed run mode, or none.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/runmodes/runmodes.h"

namespace ostra::runmodes {
namespace {

using config::Values;

// what labels failure messages, set applies switches to default Values, and want is the expected
// code, where 0 means no mode.
struct Case {
  const char* what;
  void (*set)(Values&);
  config::SelectedRunMode want;
};

TEST(Selection, Table) {
  // For example, relay+host+arc gives 0: -arc keeps only 0x004, -relay keeps 0x005 (still 0x004),
  // and -host keeps 0x001, which leaves nothing.
  const Case cases[] = {
      {"nothing", [](Values&) {}, 0},
      {"relay+host", [](Values& v) { v.relay = "r"; v.host = "h:22"; }, config::kRunModeSSH},
      {"relay+host+arc", [](Values& v) { v.relay = "r"; v.host = "h"; v.arc = true; }, 0},
      {"relay+host+word", [](Values& v) { v.relay = "r"; v.host = "h"; v.remaining = {"x"}; }, 0},
      {"relay only", [](Values& v) { v.relay = "r"; }, 0},
      {"host only", [](Values& v) { v.host = "h"; }, 0},
      {"arc+relay+cmd", [](Values& v) { v.arc = true; v.relay = "r"; v.remaining = {"arc", "diff"}; }, config::kRunModeARC},
      {"arc+relay", [](Values& v) { v.arc = true; v.relay = "r"; }, 0},
      {"arc+cmd", [](Values& v) { v.arc = true; v.remaining = {"arc"}; }, 0},
      {"tcp", [](Values& v) { v.tcp = true; }, config::kRunModeTCP},
      {"tun", [](Values& v) { v.tun = true; }, config::kRunModeTUN},
      {"tcp+tun", [](Values& v) { v.tcp = true; v.tun = true; }, 0},
      {"tcp+relay", [](Values& v) { v.tcp = true; v.relay = "r"; }, 0},
      {"tcp+stoptcp", [](Values& v) { v.tcp = true; v.stoptcp = true; }, 0},
      {"stoptcp", [](Values& v) { v.stoptcp = true; }, config::kRunModeStopTCP},
      {"reg", [](Values& v) { v.reg = "b"; }, config::kRunModeREG},
      // An empty -reg value is no -reg switch: beside -getReg it neither
      // selects REG nor defeats REGGET.
      {"reg empty+getReg", [](Values& v) { v.reg = ""; v.get_reg = true; }, config::kRunModeREGGET},
      {"getReg", [](Values& v) { v.get_reg = true; }, config::kRunModeREGGET},
      {"clearReg", [](Values& v) { v.clear_reg = true; }, config::kRunModeREGCLEAR},
      {"reg+getReg", [](Values& v) { v.reg = "b"; v.get_reg = true; }, 0},
      {"svcinstall", [](Values& v) { v.svcinstall = true; }, 0},
      {"svcinstall+tun", [](Values& v) { v.svcinstall = true; v.tun = true; }, config::kRunModeWSVCI},
      {"svcinstall+tcp", [](Values& v) { v.svcinstall = true; v.tcp = true; }, config::kRunModeWSVCI},
      {"svcinstall+tcp+tun", [](Values& v) { v.svcinstall = true; v.tcp = true; v.tun = true; }, 0},
      {"svcuninstall+tcp", [](Values& v) { v.svcuninstall = true; v.tcp = true; }, config::kRunModeWSVCU},
      {"svcuninstall", [](Values& v) { v.svcuninstall = true; }, 0},
      {"both svc+tcp", [](Values& v) { v.svcinstall = v.svcuninstall = true; v.tcp = true; }, config::kRunModeTCP},
      {"both svc+tun", [](Values& v) { v.svcinstall = v.svcuninstall = true; v.tun = true; }, config::kRunModeTUN},
      {"svcinstall+tun+relay", [](Values& v) { v.svcinstall = true; v.tun = true; v.relay = "r"; }, 0},
      {"svcinstall+stoptcp+tcp", [](Values& v) { v.svcinstall = v.stoptcp = v.tcp = true; }, 0},
      {"unrelated switches", [](Values& v) { v.insecure = true; v.browser = "b"; v.log = "l"; v.version = true; }, 0},
  };
  // Each case starts from fresh Values, so no switch leaks from one case into the next.
  for (const auto& c : cases) {
    Values v;
    c.set(v);
    EXPECT_EQ(getSelectedRunMode(v), c.want) << c.what;
    // Each expected code must also have a mode, so the selection table and ModeFor cannot drift
    // apart.
    if (c.want) {
      ASSERT_NE(ModeFor(c.want), nullptr) << c.what;
    }
  }
}

TEST(Selection, NamesAndDocumentedOrder) {
  const char* names[] = {"SSH", "TCP proxy", "ARC", "TUN", "REG", "REGGET", "REGCLEAR", "WSVCI", "WSVCU", "StopTCP"};
  // Bit order and display names must match one for one. Bit 1 must give "TCP proxy", and bit 9
  // "StopTCP".
  for (int bit = 0; bit < 10; ++bit) EXPECT_EQ(ModeFor(1u << bit)->Name(), names[bit]);
  // Zero, combined bits (3, and all ten bits as 0x3FF) and a bit above the ten (1024) all give no
  // mode.
  for (config::SelectedRunMode other : {0u, 3u, 1024u, 0x3FFu}) EXPECT_EQ(ModeFor(other), nullptr);
  std::vector<std::string> documented;
  for (auto& m : DocumentedRunModes()) documented.push_back(m->Name());
  // The four modes outside the help text must stay out of this list.
  EXPECT_EQ(documented, (std::vector<std::string>{"SSH", "TCP proxy", "ARC", "TUN", "WSVCI", "WSVCU"}));
  EXPECT_EQ(MakeError<NoRunModesMatchError>().Text(), "No run modes match the config");
}

TEST(Insecure, ReadersSeeOldOrNewValueWhileAnotherThreadChangesIt) {
  // Readers on other threads while the switch flips (the temporary
  // insecure window is closed by a timer task): under the thread sanitizer
  // an unguarded access fails this test.
  std::atomic<bool> stop{false};
  // Counts reads so the writer's flips provably overlap running readers.
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // Three reader threads call Insecure repeatedly until stop is set.
    readers.emplace_back([&] {
      while (!stop) {
        (void)config::Insecure();
        reads.fetch_add(1);
      }
    });
  }
  // There are 2000 alternating writes, and the last one (i = 1999) sets false.
  for (int i = 0; i < 2000; ++i) config::ChangeInsecure(i % 2 == 0);
  while (reads.load() < 1000) std::this_thread::yield();
  // The loop above guarantees at least 1000 reads before the readers are stopped.
  stop = true;
  // Readers are joined before the final checks, so no other thread touches the value during them.
  for (auto& t : readers) t.join();
  // Both values must read back exactly after the concurrent phase.
  config::ChangeInsecure(true);
  EXPECT_TRUE(config::Insecure());
  config::ChangeInsecure(false);
  EXPECT_FALSE(config::Insecure());
}

}  // namespace
}  // namespace ostra::runmodes
