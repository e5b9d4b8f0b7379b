// The service's address plan for the networks it may be given, and the
// command helper that configures the adapter: retries, the logged output of
// each failure and the last error.
#include "internal/oltun/nat.h"

#include <gtest/gtest.h>

namespace ostra::oltun {
namespace {

TEST(AddressPlan, SpecialAddressesAndRefusedNetworks) {
  struct Case {
    const char* cidr;
    const char* err;  // "" when the plan succeeds
    IPv4 local, client;
  } cases[] = {
      {"100.64.0.0/10", "", {100, 64, 1, 2}, {100, 64, 1, 3}},
      {"100.64.1.9/10", "", {100, 64, 1, 2}, {100, 64, 1, 3}},  // host bits are dropped
      {"10.1.2.0/23", "", {10, 1, 3, 2}, {10, 1, 3, 3}},
      {"10.1.2.0/24", "usable IPs are less than 259", {}, {}},
      {"10.0.0.0/32", "ip could not be assigned since it exceeded network range", {}, {}},
      {"0.0.0.0/0", "ip could not be assigned since it exceeded network range", {}, {}},
      {"fd00::/8", "IP is not IPv4 address", {}, {}},
      {"100.64.0.0", "invalid CIDR value given: invalid CIDR address: 100.64.0.0", {}, {}},
      {"100.64.0.0/33", "invalid CIDR value given: invalid CIDR address: 100.64.0.0/33", {}, {}},
      {"100.64.0.0/1x", "invalid CIDR value given: invalid CIDR address: 100.64.0.0/1x", {}, {}},
      {"bogus/10", "invalid CIDR value given: invalid CIDR address: bogus/10", {}, {}},
  };
  for (const auto& c : cases) {
    auto plan = PlanAddresses(c.cidr);
    // A case with an expected text checks only the refusal; the plan's fields are not read for it.
    if (*c.err) {
      EXPECT_EQ(plan.error().Text(), c.err) << c.cidr;
      continue;
    }
    ASSERT_TRUE(plan.ok()) << c.cidr << ": " << plan.error().Text();
    EXPECT_EQ(plan->localIP, c.local) << c.cidr;
    EXPECT_EQ(plan->virtualClientIP, c.client) << c.cidr;
  }
}

// Lines gathers everything the standard logger writes, so the test can count the failure reports
// in it.
class Lines final : public logutil::Writer {
 public:
  Error Write(std::string_view b) override {
    text += b;
    return {};
  }
  std::string text;
};

TEST(RunCommand, RetriesAndLogsEachFailureWithTheCommandsOutput) {
  auto lines = std::make_shared<Lines>();
  auto saved = logutil::StdLogger()->writer();
  // Output goes to Lines only for the three calls and is restored before any expectation runs.
  logutil::StdLogger()->SetOutput(lines);
  // Three attempts with no pause between them; each failure is expected in the log with the
  // command, its status and both its output lines.
  Error err = RunCommand("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, 3, Duration::zero());
  Error missing = RunCommand("no-such-program-here", {}, 1, Duration::zero());
  Error fine = RunCommand("/bin/sh", {"-c", "exit 0"}, 3, Duration::zero());
  logutil::StdLogger()->SetOutput(saved);
  EXPECT_EQ(err.Text(), "exit status 3");
  EXPECT_EQ(missing.Text(), "exec: \"no-such-program-here\": executable file not found");
  EXPECT_FALSE(fine);
  const std::string failure = "command /bin/sh [-c echo out; echo err >&2; exit 3] failed: exit status 3\n  > out\n  > err";
  size_t n = 0;
  // Counts every occurrence of the full failure report; only the first command produces it, once
  // per attempt.
  for (size_t at = lines->text.find(failure); at != std::string::npos; at = lines->text.find(failure, at + 1)) ++n;
  EXPECT_EQ(n, 3u) << lines->text;
}

}  // namespace
}  // namespace ostra::oltun
