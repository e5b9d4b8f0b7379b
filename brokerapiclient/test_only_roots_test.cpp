// The test-only trust setting of the broker API client: without it a broker
// with a throw-away authority is refused; with it that authority is trusted
// in addition to the built-in roots; a bad setting fails the client.
#include "brokerapiclient/test_only_roots.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "brokerapiclient/client.h"
#include "brokerapiclient/testing/command.h"
#include "brokerapiclient/testing/env.h"
#include "brokerapiclient/testing/tls_fixture.h"

namespace ostra::brokerapiclient {
namespace {

// Each test gets a fresh throw-away authority, a server holding a certificate from it, and a
// private directory holding that authority's PEM.
class TestOnlyRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = ostra::testing::MakeTestCA();
    server_ = std::make_unique<ostra::testing::RecordingHTTPSServer>(ca_);
    dir_ = ostra::testing::TempDir();
    ca_file_ = dir_ + "/ca.pem";
    // The file holds only the authority's certificate, which is what the setting is meant to name.
    std::ofstream(ca_file_) << ca_.ca_cert_pem;
    // Clearing the variable keeps a value from the test process's own environment from deciding
    // the outcome.
    ostra::testing::UnsetEnv(kTestOnlyBrokerCAFileEnv);
  }
  void TearDown() override {
    // The variable is cleared again so that a value set by one test cannot leak into the next.
    ostra::testing::UnsetEnv(kTestOnlyBrokerCAFileEnv);
    ostra::testing::RemoveTree(dir_);
  }
  // checkAlive builds a client with empty keys and the given CA choice, then makes one CheckAlive
  // call against the loopback server.
  Reply<std::string> checkAlive(const std::string& ca_choice) {
    auto c = NewBrokerapiClient("", "", ca_choice, server_->HostPort());
    EXPECT_TRUE(c.ok()) << c.error().Text();
    // If the client cannot be built, its error comes back as the call's error, with no response.
    if (!c) return {std::nullopt, c.error()};
    return (*c)->CheckAlive();
  }

  ostra::testing::TestCA ca_;
  std::unique_ptr<ostra::testing::RecordingHTTPSServer> server_;
  std::string dir_, ca_file_;
};

TEST_F(TestOnlyRootsTest, DefaultRootsRefuseAThrowAwayAuthority) {
  for (const char* choice : {"", "DEFAULT"}) {
    auto r = checkAlive(choice);
    EXPECT_FALSE(r.response.has_value()) << choice;
    // The refusal must come from certificate checking, not from some other network failure.
    EXPECT_NE(r.err.Text().find("certificate"), std::string::npos) << r.err.Text();
  }
  // The server records no request, so the TLS handshake failed before any HTTP was sent.
  EXPECT_TRUE(server_->Requests().empty());
  // An empty value counts as unset.
  ostra::testing::SetEnv(kTestOnlyBrokerCAFileEnv, "");
  EXPECT_FALSE(checkAlive("DEFAULT").response.has_value());
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(TestOnlyRootsTest, SettingAddsTheAuthorityToTheBuiltInRoots) {
  // The body is a JSON string, so CheckAlive should read it as alive.
  server_->SetResponse(200, "\"alive\"");
  ostra::testing::SetEnv(kTestOnlyBrokerCAFileEnv, ca_file_.c_str());
  for (const char* choice : {"", "DEFAULT"}) {
    auto r = checkAlive(choice);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.response.value_or(""), "alive");
  }
  // The built-in roots are still there.
  EXPECT_NE(TestOnlyExtraRootsPEM().value(), "");
  auto c = NewBrokerapiClient("", "", "DEFAULT", server_->HostPort());
  ASSERT_TRUE(c.ok());
  // Adding the test authority leaves the client's reported choice as "DEFAULT".
  EXPECT_EQ((*c)->CACerts(), "DEFAULT");
}

TEST_F(TestOnlyRootsTest, UnusableSettingFailsTheClient) {
  const std::string missing = dir_ + "/missing.pem";
  const std::string empty = dir_ + "/empty.pem";
  // The file exists and can be read but has no PEM certificate, so the client fails at the
  // certificate count rather than at the read.
  std::ofstream(empty) << "no certificate here\n";
  struct Case {
    std::string file, want;
  } cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {empty, "Couldn't append certs from pem file"},
  };
  for (const auto& c : cases) {
    ostra::testing::SetEnv(kTestOnlyBrokerCAFileEnv, c.file.c_str());
    auto client = NewBrokerapiClient("", "", "DEFAULT", server_->HostPort());
    ASSERT_FALSE(client.ok()) << c.file;
    EXPECT_EQ(client.error().Text(), c.want);
  }
  // Explicit choices do not read the setting.
  auto disabled = NewBrokerapiClient("", "", "DISABLE", server_->HostPort());
  // The variable still names the certificate-less file from the last case, yet DISABLE builds
  // fine.
  EXPECT_TRUE(disabled.ok());
}

}  // namespace
}  // namespace ostra::brokerapiclient
