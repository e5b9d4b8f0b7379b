// A real browser login: ostralink opens headless Chromium on the relay's
// login page, the user presses "Sign in", the relay sends the browser to
// ostralink's callback server, and the success page is shown.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/e2e/e2e_fixture.h"

namespace ostra::e2e {
namespace {

using ChromiumLogin = RelayFixture;

TEST_F(ChromiumLogin, SignInLandsOnTheSuccessPageAndTheTunnelWorks) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "install with scripts/install-deps.sh";
  ASSERT_TRUE(std::filesystem::exists(PLAYWRIGHT_DIR)) << "install with scripts/install-deps.sh";
  StartRelay({}, /*auto_approve=*/false);
  const std::string artifacts = std::string(OSTRA_SOURCE_DIR_PATH) + "/tests/artifacts";
  const std::string chromium = dir->path() + "/chromium-browser.sh";
  // The result file comes from ostralink's environment, one per login.
  std::ofstream(chromium) << "#!/bin/sh\n"
                          << "export OSTRA_PLAYWRIGHT_DIR='" << PLAYWRIGHT_DIR << "'\n"
                          << "export OSTRA_ARTIFACTS_DIR='" << artifacts << "'\n"
                          << "exec node '" << OSTRA_SOURCE_DIR_PATH << "/tests/e2e/chromium-login.cjs' \"$1\"\n";
  ::chmod(chromium.c_str(), 0755);

  // A few fresh logins in a row (no stored cookies): each must end on the
  // success page although ostralink closes its callback server at once.
  constexpr int kLogins = 3;
  for (int i = 0; i < kLogins; ++i) {
    const std::string result = dir->path() + "/login-result-" + std::to_string(i) + ".json";
    auto opts = Options();
    opts.env["LOCALAPPDATA"] = dir->path() + "/appdata-" + std::to_string(i);
    opts.env["OSTRA_LOGIN_RESULT"] = result;
    opts.stdin_data = "through the tunnel " + std::to_string(i);
    opts.timeout_ms = 150000;
    auto r = testing::RunProcess({OSTRALINK_BIN, "-relay", relay_address, "-host",
                                  "127.0.0.1:" + std::to_string(echo->port()), "-browser", chromium},
                                 opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "through the tunnel " + std::to_string(i));
    for (int w = 0; w < 600 && !std::filesystem::exists(result); ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream in(result);
    std::string json((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(json.find("\"error\""), std::string::npos) << "login " << i << ": " << json;
    EXPECT_NE(json.find("\"heading\":\"You have successfully authenticated!\""), std::string::npos)
        << "login " << i << ": " << json;
    EXPECT_TRUE(std::regex_search(json, std::regex(R"("finalURL":"http://127\.0\.0\.1:\d+/callback")"))) << json;
  }
  EXPECT_TRUE(std::filesystem::exists(artifacts + "/relay_login_success.png"));
  EXPECT_EQ(RelayStatus("logins"), kLogins);
}

}  // namespace
}  // namespace ostra::e2e
