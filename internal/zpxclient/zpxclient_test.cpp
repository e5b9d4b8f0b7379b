// Tests of the reporter against the fake agent over real TLS on loopback
// ports: the search, the two requests, the errors and the log lines.
#include "internal/zpxclient/zpxclient.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "brokerapiclient/testing/socket.h"
#include "internal/logutil/testing/line_log.h"
#include "tools/fakezpx/fakezpx.h"

namespace ostra::zpxclient {
namespace {

using fakezpx::Agent;
using ostra::testing::CloseSocket;

// ListenOn listens on a TCP port of 127.0.0.1; returns the socket or -1.
int ListenOn(int port) {
  int bound = 0;
  return ostra::testing::ListenLoopbackOn(port, &bound);
}

using logutil::testing::LineLog;

// FreeRange finds six consecutive free loopback ports, standing in for the
// agent's range in tests.
int FreeRange() {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    int base = 30000 + static_cast<int>(rng() % 25000);
    bool free = true;
    for (int p = base; p < base + 6 && free; ++p) {
      int fd = ListenOn(p);
      free = fd >= 0;
      if (fd >= 0) CloseSocket(fd);
    }
    if (free) return base;
  }
  return 0;
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = fakezpx::TestCerts::Generate();
    ASSERT_TRUE(certs.ok()) << certs.error().Text();
    certs_ = *certs;
    base_ = FreeRange();
    ASSERT_NE(base_, 0);
  }
  Settings TestSettings() const { return Settings{"https://127.0.0.1", base_, base_ + 5, certs_->ca_pem}; }
  std::unique_ptr<Agent> StartAgent(int port, fakezpx::Options opts = {}) {
    opts.port = port;
    opts.origin = Origin();
    auto agent = Agent::Start(opts, certs_);
    EXPECT_TRUE(agent.ok()) << agent.error().Text();
    return agent.ok() ? std::move(*agent) : nullptr;
  }

  std::shared_ptr<fakezpx::TestCerts> certs_;
  int base_ = 0;
};

TEST_F(ReporterTest, FirstReportWithoutAgentFailsAndALaterOneSearchesAgain) {
  Reporter reporter(TestSettings());
  auto first_log = LineLog::Make();
  auto later_log = LineLog::Make();
  EXPECT_EQ(reporter.SendErrorCode(CertificateErrorCode, first_log->Logger()).Text(),
            "unable to find ZPX service, is it running?");

  auto agent = StartAgent(base_ + 2);
  ASSERT_TRUE(agent);
  EXPECT_FALSE(reporter.SendErrorCode(CertificateErrorCode, later_log->Logger()));
  // The first caller's logger stays the reporter's logger.
  EXPECT_TRUE(first_log->Has(Sprintf("Successfully found ZPX service: https://127.0.0.1:%d", base_ + 2)));
  EXPECT_TRUE(first_log->Has("Sent error code to ZPX: 300"));
  EXPECT_TRUE(later_log->Lines().empty());

  // The probe of the current port (0: none yet) fails, the search finds the
  // agent with one probe, then comes the post.
  std::vector<fakezpx::Received> got = agent->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/feature?fid=subzero");
  EXPECT_EQ(got[0].origin, Origin());
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].target, "/ostralink/error");
  EXPECT_EQ(got[1].origin, Origin());
  EXPECT_EQ(got[1].content_type, "application/json");
  EXPECT_EQ(got[1].body, "{\"error_code\":300}");
  EXPECT_EQ(agent->Reports(), std::vector<long long>{300});

  // A report of code 400 has the eighteen-character body; with the agent
  // unmoved a report costs a probe of its port and the post.
  EXPECT_FALSE(reporter.SendErrorCode(EndpointCertificateErrorCode, nullptr));
  ASSERT_EQ(agent->Requests().size(), 4u);
  EXPECT_EQ(agent->Requests()[2].target, "/feature?fid=subzero");
  EXPECT_EQ(agent->Requests().back().body, "{\"error_code\":400}");
  EXPECT_EQ(agent->Requests().back().body.size(), 18u);
}

TEST_F(ReporterTest, SearchFailuresAreReportedAndNothingIsSent) {
  struct Case {
    const char* name;
    std::vector<int> agent_offsets;
    int probe_status;
    std::string want;
  };
  const Case cases[] = {
      {"two agents", {0, 4}, 204, Sprintf("multiple ZPX services found, not supported: [%d %d]", base_, base_ + 4)},
      {"probe answered 200", {1}, 200, "unable to find ZPX service, is it running?"},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<Agent>> agents;
    for (int off : c.agent_offsets) {
      fakezpx::Options opts;
      opts.probe_status = c.probe_status;
      agents.push_back(StartAgent(base_ + off, opts));
      ASSERT_TRUE(agents.back()) << c.name;
    }
    Reporter reporter(TestSettings());
    EXPECT_EQ(reporter.SendErrorCode(ForbiddenEndpointCode, nullptr).Text(), c.want) << c.name;
    for (auto& a : agents) EXPECT_TRUE(a->Reports().empty()) << c.name;
  }
}

TEST_F(ReporterTest, UntrustedCertificateOrSilentPortMeansNotAlive) {
  auto agent = StartAgent(base_);
  ASSERT_TRUE(agent);
  // The system's trust store does not know the test authority.
  Settings system_trust = TestSettings();
  system_trust.ca_pem.clear();
  EXPECT_EQ(Reporter(system_trust).SendErrorCode(RelayLookupErrorCode, nullptr).Text(),
            "unable to find ZPX service, is it running?");
  EXPECT_TRUE(agent->Requests().empty());
  agent->Stop();

  // A port that accepts connections but never answers runs into the time limit.
  int silent = ListenOn(base_ + 3);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(Reporter(TestSettings()).SendErrorCode(RelayLookupErrorCode, nullptr).Text(),
            "unable to find ZPX service, is it running?");
  CloseSocket(silent);
}

TEST_F(ReporterTest, PostRefusedByTheAgentIsAnErrorAndLogged) {
  fakezpx::Options opts;
  opts.post_status = 400;
  auto agent = StartAgent(base_ + 5, opts);
  ASSERT_TRUE(agent);
  auto log = LineLog::Make();
  Reporter reporter(TestSettings());
  EXPECT_EQ(reporter.SendErrorCode(CertificateErrorCode, log->Logger()).Text(), "did not receive a 204, got a 400");
  EXPECT_TRUE(log->Has("Unable to send error code to ZPX: 300"));
  agent->SetPostStatus(204);
  EXPECT_FALSE(reporter.SendErrorCode(CertificateErrorCode, nullptr));
  EXPECT_TRUE(log->Has("Sent error code to ZPX: 300"));
}

TEST_F(ReporterTest, AgentThatMovedIsFoundAgain) {
  auto log = LineLog::Make();
  Reporter reporter(TestSettings());
  {
    auto agent = StartAgent(base_ + 1);
    ASSERT_TRUE(agent);
    EXPECT_FALSE(reporter.SendErrorCode(ForbiddenEndpointCode, log->Logger()));
  }
  auto moved = StartAgent(base_ + 4);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(reporter.SendErrorCode(ForbiddenEndpointCode, nullptr));
  EXPECT_EQ(moved->Reports(), std::vector<long long>{100});
  EXPECT_TRUE(log->Has(Sprintf("Successfully found ZPX service: https://127.0.0.1:%d", base_ + 4)));
}

TEST_F(ReporterTest, ConcurrentFirstReportsShareOneInitialisation) {
  auto agent = StartAgent(base_);
  ASSERT_TRUE(agent);
  Reporter reporter(TestSettings());
  constexpr int kCallers = 6;
  std::vector<std::thread> callers;
  std::vector<Error> results(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { results[i] = reporter.SendErrorCode(i, nullptr); });
  }
  for (auto& t : callers) t.join();
  for (const Error& e : results) EXPECT_FALSE(e) << e.Text();
  // One search probe in all, then a probe and a post per report.
  EXPECT_EQ(agent->Requests().size(), 1u + 2u * kCallers);
  EXPECT_EQ(agent->Reports().size(), static_cast<size_t>(kCallers));
}

TEST(Reporter, InvalidHostFailsEveryReport) {
  Reporter reporter(Settings{"https://[127.0.0.1", 1, 1, ""});
  EXPECT_EQ(reporter.SendErrorCode(100, nullptr).Text(), "the ZPX host is invalid: https://[127.0.0.1");
  EXPECT_EQ(reporter.SendErrorCode(100, nullptr).Text(), "the ZPX host is invalid: https://[127.0.0.1");
}

TEST(SendErrorCode, GoesThroughTheReplaceableSender) {
  std::vector<ErrorCode> seen;
  Sender previous = SetSendErrorCode([&](ErrorCode code, const logutil::LoggerPtr&) {
    seen.push_back(code);
    return NewError("recorded");
  });
  EXPECT_EQ(SendErrorCode(RelayLookupErrorCode, nullptr).Text(), "recorded");
  SetSendErrorCode(previous);
  EXPECT_EQ(seen, std::vector<ErrorCode>{200});
}

}  // namespace
}  // namespace ostra::zpxclient
