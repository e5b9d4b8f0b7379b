// The broker API client against a real HTTPS server on 127.0.0.1 with a
// throw-away certificate: request form, signing, decoding and the
// certificate choices.
#include "brokerapiclient/client.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "brokerapiclient/encoding.h"
#include "brokerapiclient/https_transport.h"
#include "brokerapiclient/signing.h"
#include "brokerapiclient/testing/command.h"
#include "brokerapiclient/testing/openssl_reference.h"
#include "brokerapiclient/testing/tls_fixture.h"

namespace ostra::brokerapiclient {
namespace {

using ostra::testing::RecordingHTTPSServer;
using ostra::testing::ReferenceBase64;
using ostra::testing::ReferenceHmacSha512Hex;
using ostra::testing::ReferenceSha512Hex;

const std::string kAkey = "OA1234567890ABCDEFGH";

// Every test gets a fresh CA, server and temporary directory holding ca.pem; TearDown removes the
// directory.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = ostra::testing::MakeTestCA();
    server_ = std::make_unique<RecordingHTTPSServer>(ca_);
    dir_ = ostra::testing::TempDir();
    ca_file_ = dir_ + "/ca.pem";
    std::ofstream(ca_file_) << ca_.ca_cert_pem;
  }
  void TearDown() override { ostra::testing::RemoveTree(dir_); }

  // The fixture's CA file is the only trusted root, so requests to the local server verify; a
  // construction failure is recorded as a non-fatal test failure and nullptr is returned.
  BrokerapiClientPtr client(const std::string& ikey = "", const std::string& skey = "") {
    auto c = NewBrokerapiClient(ikey, skey, ca_file_, server_->HostPort());
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }

  // checkSignature recomputes the "Authorization" value of a received
  // request with OpenSSL's generic interfaces, from what the server saw.
  void checkSignature(const RecordingHTTPSServer::Request& r, const std::string& ikey, const std::string& skey) {
    // The query is everything after the first '?' of the raw target, in its escaped form as sent.
    std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
    std::string canon = r.Header("Date") + "\n" + r.method + "\n127.0.0.1\n" + r.path + "\n" + query + "\n" +
                        ReferenceSha512Hex(r.body) + "\n" + ReferenceSha512Hex("");
    std::string mac = ReferenceHmacSha512Hex(skey, canon);
    // Expected form: "Basic " then Base64 of ikey, a colon and the hex MAC.
    EXPECT_EQ(r.Header("Authorization"), "Basic " + ReferenceBase64(ikey + ":" + mac));
  }

  ostra::testing::TestCA ca_;
  std::unique_ptr<RecordingHTTPSServer> server_;
  std::string dir_, ca_file_;
};

TEST_F(ClientTest, RouteSendsSignedJSONPost) {
  server_->SetResponse(200, R"({"stat":"OK","hostname":"relay.internal:443","akey":")" + kAkey + "\"}");
  auto c = client("DIWJ8X6AEYOR5OMC6TQ1", "Zh5gWnVx3jfwJnaAFy2CS2aXlPEl0slhmAqxwLjW");
  RouteRequest req;
  req.Ip.Set("100.64.7.9");
  req.Tokens.Set({std::make_shared<Token>(kAkey, "h.p.sig")});
  auto r = c->Route(&req);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->Stat.GetValue(), "OK");
  EXPECT_EQ(r.response->Hostname.GetValue(), "relay.internal:443");
  EXPECT_EQ(r.response->Akey.GetValue(), kAkey);

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& got = reqs[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/brokerapi/api_v1/route");
  // The exact body pins the serializer's key order: ip before tokens, and each token as akey then
  // jwt.
  EXPECT_EQ(got.body, R"({"ip":"100.64.7.9","tokens":[{"akey":")" + kAkey + R"(","jwt":"h.p.sig"}]})");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Host"), server_->HostPort());
  // The client sets no Accept header, and the server must not receive one.
  EXPECT_EQ(got.headers.count("Accept"), 0u);
  // The date header is the RFC 1123 form with a numeric zone.
  EXPECT_EQ(got.Header("Date").size(), std::string("Mon, 02 Jan 2006 15:04:05 -0700").size());
  checkSignature(got, "DIWJ8X6AEYOR5OMC6TQ1", "Zh5gWnVx3jfwJnaAFy2CS2aXlPEl0slhmAqxwLjW");
}

TEST_F(ClientTest, EveryOperationUsesItsMethodPathAndContentType) {
  auto c = client();
  IntegrationCUDRequest cud;
  // These lengths must pass Validate, since each CUD call below is expected to succeed.
  cud.Akey.Set(std::string(20, 'A'));
  cud.Ikey.Set(std::string(20, 'I'));
  cud.Skey.Set(std::string(40, 'S'));
  ReserveRequest reserve;
  reserve.Hostname.Set("db.internal");
  RegisterUserRequest reg;
  reg.Username.Set("someone");
  // One canned body serves all six calls until it is replaced, so it must decode without error
  // into every response model used here.
  server_->SetResponse(200, R"({"stat":"OK","akey":null,"privateKey":"p","kid":"k","expires":3,"refreshToken":"r",)"
                            R"("publicKey":"pk","akeyMember":true})");
  EXPECT_FALSE(c->IntegrationAdd(&cud).err);
  EXPECT_FALSE(c->IntegrationDelete(&cud).err);
  EXPECT_FALSE(c->IntegrationUpdate(&cud).err);
  EXPECT_FALSE(c->Reserve(&reserve).err);
  EXPECT_FALSE(c->RegisterUser(&reg).err);
  // A blank, a slash and a plus test the escaping; kid is the first argument but ends up last in
  // the query.
  auto wk = c->WellKnown(StringType("kid 1/2"), StringType("I+K"));
  ASSERT_FALSE(wk.err) << wk.err.Text();
  EXPECT_TRUE(wk.response->Akeymember.GetValue());
  server_->SetResponse(200, "\"alive and well\"");
  auto alive = c->CheckAlive();
  ASSERT_FALSE(alive.err) << alive.err.Text();
  EXPECT_EQ(*alive.response, "alive and well");

  struct Want {
    const char* method;
    const char* target;
    const char* content_type;
  };
  // Entries follow the call order above; the calls are sequential, so the recorded requests arrive
  // in this order.
  const Want want[] = {
      {"POST", "/brokerapi/api_v1/integration/add", "application/json"},
      {"POST", "/brokerapi/api_v1/integration/delete", "application/json"},
      {"POST", "/brokerapi/api_v1/integration/update", "application/json"},
      {"POST", "/brokerapi/api_v1/reserve", "application/json"},
      {"POST", "/brokerapi/api_v1/register-user", "application/json"},
      {"GET", "/brokerapi/api_v1/.well-known?ikey=I%2BK&kid=kid+1%2F2", "application/json"},
      {"GET", "/brokerapi/_alive", "text/html"},
  };
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), std::size(want));
  for (size_t i = 0; i < reqs.size(); i++) {
    EXPECT_EQ(reqs[i].method, want[i].method) << i;
    EXPECT_EQ(reqs[i].target, want[i].target) << i;
    EXPECT_EQ(reqs[i].Header("Content-Type"), want[i].content_type) << i;
    if (reqs[i].method == std::string("GET")) {
      EXPECT_EQ(reqs[i].body, "");
    }
    // Empty ikey and skey still give a well-formed signature, checked for every request including
    // the GETs.
    checkSignature(reqs[i], "", "");
  }
  // Index 3 is Reserve and index 4 RegisterUser; Username is sent under the key "userName".
  EXPECT_EQ(reqs[3].body, R"({"hostname":"db.internal"})");
  EXPECT_EQ(reqs[4].body, R"({"userName":"someone"})");
}

TEST_F(ClientTest, ChecksBeforeSendingSendNothing) {
  auto c = client();
  RouteRequest bad;
  // This address fails Validate with "Ip is below minLength", as the case below expects.
  bad.Ip.Set("1.2.3");
  bad.Tokens.Set({});
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  // Each call runs while the array is built, so all have finished before the server's request list
  // is checked.
  const Case cases[] = {
      {"nil route", c->Route(nullptr).err, ErrNilModel.Text()},
      {"nil add", c->IntegrationAdd(nullptr).err, ErrNilModel.Text()},
      {"nil register", c->RegisterUser(nullptr).err, ErrNilModel.Text()},
      {"invalid route", c->Route(&bad).err, "Ip is below minLength"},
      {"register without name", c->RegisterUser(std::make_unique<RegisterUserRequest>().get()).err,
       "Username not set, but is required"},
      {"well-known no kid", c->WellKnown(StringType(), StringType()).err, "kid missing but is required"},
      {"well-known no ikey", c->WellKnown(StringType("k"), StringType()).err, "ikey missing but is required"},
  };
  for (const auto& cs : cases) EXPECT_EQ(cs.err.Text(), cs.want) << cs.name;
  // Is matches the returned error against the ErrNilModel value itself, not only its text.
  EXPECT_TRUE(Is(c->Route(nullptr).err, ErrNilModel));
  // None of the seven rejected calls reached the server.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ClientTest, StatusIsIgnoredAndDecodingDecides) {
  auto c = client();
  RouteRequest req;
  req.Ip.Set("10.0.0.1");
  req.Tokens.Set({});
  struct Case {
    int status;
    const char* body;
    std::string want_err;
    std::string want_stat;
  };
  // A 500 with a valid body decodes cleanly; a 404 without stat fails decoding yet yields a
  // response; an empty body gives EOF; an array cannot fill an object model.
  const Case cases[] = {
      {500, R"({"stat":"FAIL"})", "", "FAIL"},
      {404, R"({"hostname":"x"})", "Missing stat", ""},
      {200, "", "EOF", ""},
      {200, "[]", "json: cannot unmarshal array into a JSON object", ""},
  };
  for (const auto& cs : cases) {
    server_->SetResponse(cs.status, cs.body);
    auto r = c->Route(&req);
    EXPECT_EQ(r.err ? r.err.Text() : "", cs.want_err) << cs.body;
    // Every case has a response object, because the transport itself succeeded.
    ASSERT_TRUE(r.response.has_value()) << cs.body;
    EXPECT_EQ(r.response->Stat.GetValue(), cs.want_stat) << cs.body;
  }
}

TEST_F(ClientTest, DeeplyNestedOrHugeAnswersFailWithoutCrashing) {
  auto c = client();
  RouteRequest req;
  req.Ip.Set("10.0.0.1");
  req.Tokens.Set({});
  // About 400 KB of nested arrays: walking it recursively would overflow the stack.
  server_->SetResponse(200, R"({"stat":"OK","hostname":)" + std::string(200000, '[') + std::string(200000, ']') + "}");
  auto r = c->Route(&req);
  // The decoder's depth limit turns the nesting into an error instead of a crash.
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("exceeded max depth"), std::string::npos) << r.err.Text();
  // An answer larger than any broker sends is cut off and fails.
  server_->SetResponse(200, R"({"stat":"OK","hostname":")" + std::string(kMaxBrokerResponseBytes, 'x') + "\"}");
  r = c->Route(&req);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("response body larger than"), std::string::npos) << r.err.Text().substr(0, 200);
}

TEST_F(ClientTest, CertificateChoices) {
  RouteRequest req;
  req.Ip.Set("10.0.0.1");
  req.Tokens.Set({});
  std::string other_ca = dir_ + "/other.pem";
  // An unrelated CA, whose certificate cannot verify the server's.
  std::ofstream(other_ca) << ostra::testing::MakeTestCA().ca_cert_pem;
  std::string no_certs = dir_ + "/empty.pem";
  std::ofstream(no_certs) << "not a certificate\n";

  struct Case {
    std::string choice;
    std::string construct_err;  // error from NewBrokerapiClient, or ""
    bool request_ok;
  };
  // Lower-case "default" and "disable" are not the special values; they are opened as relative
  // paths and fail.
  const Case cases[] = {
      {"", "", false},         // built-in roots only: the test CA is not among them
      {"DEFAULT", "", false},  //
      {"DISABLE", "", true},   // any certificate
      {ca_file_, "", true},    // the test CA as the only root
      {other_ca, "", false},   // an unrelated CA
      {no_certs, "Couldn't append certs from pem file", false},
      {"default", "open default: no such file or directory", false},
      {"disable", "open disable: no such file or directory", false},
  };
  for (const auto& cs : cases) {
    auto c = NewBrokerapiClient("", "", cs.choice, server_->HostPort());
    if (!cs.construct_err.empty()) {
      ASSERT_FALSE(c.ok()) << cs.choice;
      EXPECT_EQ(c.error().Text(), cs.construct_err);
      continue;
    }
    ASSERT_TRUE(c.ok()) << cs.choice << ": " << c.error().Text();
    // CACerts returns the choice exactly as given.
    EXPECT_EQ((*c)->CACerts(), cs.choice);
    auto r = (*c)->Route(&req);
    EXPECT_EQ(!r.err, cs.request_ok) << cs.choice << ": " << r.err.Text();
    // A transport failure returns no response object.
    EXPECT_EQ(r.response.has_value(), cs.request_ok) << cs.choice;
    if (!cs.request_ok) {
      // A failed handshake surfaces as a transport error whose text begins with the method and the
      // quoted URL.
      EXPECT_NE(r.err.Text().find("Post \"https://127.0.0.1:"), std::string::npos) << r.err.Text();
    }
  }
}

TEST_F(ClientTest, ConcurrentRequestsFromOneClient) {
  auto c = client();
  RouteRequest req;
  req.Ip.Set("10.0.0.1");
  req.Tokens.Set({});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; j++) {
        // Each call uses its own copy of the request; only the client is shared by the four
        // threads.
        RouteRequest mine = req;
        if (!c->Route(&mine).err) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads times five calls give 20 expected successes.
  EXPECT_EQ(ok.load(), 20);
}

TEST(RootBundle, HoldsTheTenNamedRoots) {
  std::string_view pem = RootBundlePEM();
  const char* names[] = {"DigiCert Assured ID Root CA", "DigiCert Global Root CA", "DigiCert High Assurance EV Root CA",
                         "SecureTrust CA", "Secure Global CA", "Amazon Root CA 1", "Amazon Root CA 2",
                         "Amazon Root CA 3", "Amazon Root CA 4", "QuoVadis Root CA 2"};
  // The bundle is read through a memory BIO and parsed certificate by certificate until
  // PEM_read_bio_X509 returns null.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  std::vector<std::string> cns;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    char cn[256] = "";
    // A common name longer than 255 bytes would be cut to fit cn.
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    cns.push_back(cn);
    // Every root is self-signed and still valid as a CA certificate.
    EXPECT_EQ(X509_check_issued(cert, cert), X509_V_OK) << cn;
    X509_free(cert);
  }
  BIO_free(bio);
  ASSERT_EQ(cns.size(), std::size(names));
  // Order matters: the parsed certificates are compared one for one with names.
  for (size_t i = 0; i < cns.size(); i++) EXPECT_EQ(cns[i], names[i]);
  // Each certificate is preceded by its "subject=" line.
  size_t subjects = 0;
  // Each search starts one past the last hit, so every "subject=" line is counted once, and the
  // count must equal the number of roots.
  for (size_t at = pem.find("subject="); at != std::string_view::npos; at = pem.find("subject=", at + 1)) subjects++;
  EXPECT_EQ(subjects, std::size(names));
}

}  // namespace
}  // namespace ostra::brokerapiclient
