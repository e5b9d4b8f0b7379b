// The typed stores: broker configuration, broker keys with signed token
// bundles, and relay tokens with compare-and-set.
#include "internal/storage/stores.h"

#include <unistd.h>

#include "brokerapiclient/encoding.h"
#include "internal/broker/jws.h"
#include "internal/storage/records.h"
#include "internal/storage/testing/store_fixture.h"

namespace ostra::storage {
namespace {

using broker::BrokerPrivateKeyEntry;
using ostra::testing::RunTool;

// The fake clock's whole second, in seconds since the epoch: key expiries are set relative to it,
// and token claims come out as kNow for iat and nbf and kNow+60 for exp.
constexpr int64_t kNow = 1700000000;

// Generates one 2048-bit RSA private key in PEM with the openssl tool on the first call and hands
// the same text to every later call and test in the process, so the slow generation runs once.
const std::string& rsaKey() {
  static const std::string pem = RunTool({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  return pem;
}

// Pads i with zeros to 18 digits after "OA", so akey(7) is "OA", seventeen zeros and "7"; i must
// have at most 18 digits for the size subtraction to stay in range.
std::string akey(int i) {
  std::string n = std::to_string(i);
  return "OA" + std::string(18 - n.size(), '0') + n;
}

// Entries built with the same i share akey and kid (the last kid group is i padded to 12 digits),
// so a later entry(i, ...) replaces an earlier one in the store; only exp differs between calls
// with the same i.
BrokerPrivateKeyEntry entry(int i, int64_t exp) {
  return {akey(i), rsaKey(), "0123abcd-0123-4567-89ab-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i),
          exp, "r.t." + std::to_string(i)};
}

class StoresTest : public ostra::testing::StoreTest {
 protected:
  // Gives an empty vector rather than an error when the read fails, e.g. when no list is stored.
  static std::vector<std::string> ReadAllOrEmpty(const PrivateKeyConfigStore& s) {
    std::vector<std::string> akeys;
    auto all = s.ReadAllBrokerPrivateKeyEntries("keys");
    if (all.ok()) {
      for (const auto& e : *all) akeys.push_back(e.Akey);
    }
    return akeys;
  }
  // Starting 250 ms into second kNow means one 500 ms step stays in that second and a second step
  // reaches kNow+1, which the token reuse test depends on.
  FakeClock clock_{std::chrono::system_clock::from_time_t(kNow) + std::chrono::milliseconds(250)};
};

TEST_F(StoresTest, ABConfigStore) {
  auto s = GetABConfigStore(dir_, logger_);
  ASSERT_TRUE(s.ok());
  // Nothing has been written yet, so the key reads as not present.
  EXPECT_TRUE(Is(s->GetConfig("abconfig").error(), ErrKeyNotPresent));
  EXPECT_TRUE(Is(s->GetConfig("").error(), ErrEmptyKey));
  // Error converts to false on success, so ASSERT_FALSE checks that the write worked.
  ASSERT_FALSE(s->SetConfig("abconfig", "remoteBroker", "https://broker.example"));
  EXPECT_EQ(ReadFile(dir_ + "/YWJjb25maWc.json"),
            R"({"version":1,"data":{"type":"remoteBroker","url":"https://broker.example"}})");
  auto got = s->GetConfig("abconfig");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->type, "remoteBroker");
  EXPECT_EQ(got->url, "https://broker.example");
  // Unreadable content reads as "not present".
  WriteFile(dir_ + "/YWJjb25maWc.json", "{");
  EXPECT_TRUE(Is(s->GetConfig("abconfig").error(), ErrKeyNotPresent));
}

TEST_F(StoresTest, FailedWritesAreLoggedAndReportedAsNotPresent) {
  auto config = GetABConfigStore(dir_, logger_);
  auto relay = GetRelayDataStore(dir_, logger_);
  // A directory in the place of the record file makes every write fail, for any user.
  mkdir((dir_ + "/YWJjb25maWc.json").c_str(), 0700);
  mkdir((dir_ + "/cmVsYXk.json").c_str(), 0700);
  EXPECT_TRUE(Is(config->SetConfig("abconfig", "t", "u"), ErrKeyNotPresent));
  EXPECT_TRUE(Is(relay->SetTokenSafe("relay", std::nullopt, "t"), ErrKeyNotPresent));
  // The logged text begins with the failed rename on the blocked record's path.
  EXPECT_TRUE(lines_->Contains("Error setting token: rename " + dir_ + "/YWJjb25maWc.json."));
  EXPECT_TRUE(lines_->Contains(" , returning Key not present in store since entry won't be set."));
}

TEST_F(StoresTest, RelayTokenCompareAndSet) {
  auto s = GetRelayDataStore(dir_, logger_);
  ASSERT_TRUE(s.ok());
  // Going through the interface checks the virtual overrides, not only the concrete calls.
  const AuthTokenStorage& tokens = *s;
  EXPECT_TRUE(Is(tokens.GetToken("").error(), ErrEmptyKey));
  EXPECT_TRUE(Is(tokens.GetToken("relay:444").error(), ErrKeyNotPresent));
  struct Step {
    std::optional<std::string> expected;
    std::string token;
    bool ok;
    std::string stored_after;
  };
  // Trace: with no record, "" matches and stores t1; "" then fails because t1 exists; "other"
  // fails; "t1" matches and stores t2; nullopt writes t3 without a check.
  const Step steps[] = {
      {std::string(""), "t1", true, "t1"},   // no record and expected empty
      {std::string(""), "t1", false, "t1"},  // a record exists now
      {std::string("other"), "t2", false, "t1"},
      {std::string("t1"), "t2", true, "t2"},
      {std::nullopt, "t3", true, "t3"},  // unconditional
  };
  for (const auto& st : steps) {
    Error err = tokens.SetTokenSafe("relay:444", st.expected, st.token);
    // `!err` is true on success, so it is compared with the expected outcome.
    EXPECT_EQ(!err, st.ok) << st.token << ": " << err.Text();
    if (!st.ok) {
      EXPECT_TRUE(Is(err, ErrTransactionFailed)) << err.Text();
    }
    // A refused step leaves the earlier token in place, as stored_after shows.
    EXPECT_EQ(*tokens.GetToken("relay:444"), st.stored_after);
  }
  // An empty stored token is set first, so the next line checks that an expected "" matches it as
  // well as a missing record.
  ASSERT_FALSE(s->SetToken("relay:444", ""));
  EXPECT_FALSE(tokens.SetTokenSafe("relay:444", std::string(""), "t4"));  // an empty stored token matches too
}

TEST_F(StoresTest, KeyStoreAddReplaceExpireAndLimit) {
  auto s = GetPrivateKeyConfigStore(dir_, logger_, clock_);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(Is(s->ReadAllBrokerPrivateKeyEntries("keys").error(), ErrKeyNotPresent));
  ASSERT_FALSE(s->AddBrokerPrivateKeyEntry("keys", entry(1, kNow + 100)));
  // At kNow+0.25 this key is still live, so the later adds keep it.
  ASSERT_FALSE(s->AddBrokerPrivateKeyEntry("keys", entry(2, kNow + 1)));  // expires next second
  ASSERT_FALSE(s->AddBrokerPrivateKeyEntry("keys", entry(3, kNow + 100)));
  BrokerPrivateKeyEntry replacement = entry(1, kNow + 500);
  replacement.RefreshToken = "replaced";
  // Same akey as entry 1, so it takes position 0 and the list stays at three.
  ASSERT_FALSE(s->AddBrokerPrivateKeyEntry("keys", replacement));
  auto all = s->ReadAllBrokerPrivateKeyEntries("keys");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], replacement);  // replaced in place
  EXPECT_EQ((*all)[2].Akey, akey(3));

  // Now kNow+1.25 s, past entry 2's exp of kNow+1.
  clock_.Advance(std::chrono::seconds(1));  // entry 2 now has exp == now
  auto bundle = s->MakeTokenBundle("keys");
  ASSERT_TRUE(bundle.ok());
  // Only an add drops expired keys; making a bundle signs every stored key.
  EXPECT_EQ(bundle->size(), 3u);  // still signed until the next add
  // Expired keys are dropped before the new entry is appended, so entry 4 survives this add and
  // entry 2 goes.
  ASSERT_FALSE(s->AddBrokerPrivateKeyEntry("keys", entry(4, kNow - 10)));  // the new entry is kept even if expired
  all = s->ReadAllBrokerPrivateKeyEntries("keys");
  std::vector<std::string> akeys;
  for (const auto& e : *all) akeys.push_back(e.Akey);
  EXPECT_EQ(akeys, (std::vector<std::string>{akey(1), akey(3), akey(4)}));

  // Fill to 100 live entries; a 101st is refused and nothing is written.
  for (int i = 5; i <= 102; i++) ASSERT_FALSE(s->AddBrokerPrivateKeyEntry("keys", entry(i, kNow + 1000)));
  // The add of entry 5 drops entry 4, then entries 5 to 102 (98 keys) join keys 1 and 3, which
  // makes 100.
  all = s->ReadAllBrokerPrivateKeyEntries("keys");
  ASSERT_EQ(all->size(), 100u);  // entry 4 (expired) was dropped on the way
  const std::string before = ReadFile(dir_ + "/a2V5cw.json");
  // A new akey would make 101 keys, so the add is refused before anything is written.
  EXPECT_EQ(s->AddBrokerPrivateKeyEntry("keys", entry(500, kNow + 1000)).Text(), "number of keys to save exceeds limit");
  EXPECT_EQ(ReadFile(dir_ + "/a2V5cw.json"), before);
  // Akey 7 is already stored, so the count stays at 100 and the limit is not exceeded.
  EXPECT_FALSE(s->AddBrokerPrivateKeyEntry("keys", entry(7, kNow + 2000)));  // replacing still works
}

// OnLine calls a function for every logged line (on the logging thread).
class OnLine final : public logutil::Writer {
 public:
  explicit OnLine(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  // Returning success lets the logger go on with the next line.
  Error Write(std::string_view bytes) override {
    fn_(bytes);
    return Error();
  }

 private:
  std::function<void(std::string_view)> fn_;
};

TEST_F(StoresTest, KeyListCreatedByAnotherProcessMeanwhileIsKept) {
  // Another process saves key 7 between the key store's "is there a list?"
  // look and its creation of the empty list; the reads log "entry won't be
  // set", which is where this test lets the other writer in.
  const std::string record = dir_ + "/" + EncodeKey("keys") + ".json";
  jsonV1PrivateKeys theirs;
  theirs.entries = {entry(7, kNow + 100)};
  // Counts the log lines in which a read found no list.
  int misses = 0;
  auto logger = std::make_shared<logutil::Logger>(std::make_shared<OnLine>([&](std::string_view line) {
    // The first miss is let through; on the second, the other writer's list holding key 7 is put
    // in the record file.
    if (line.find("entry won't be set") != std::string_view::npos && ++misses == 2) {
      WriteFile(record, "{\"version\":1,\"data\":" + theirs.MarshalJSON() + "}");
    }
  }), "", 0);
  auto s = GetPrivateKeyConfigStore(dir_, logger, clock_);
  ASSERT_TRUE(s.ok());
  // Succeeds by keeping the list that appeared and appending key 1 after key 7.
  ASSERT_FALSE(s->AddBrokerPrivateKeyEntry("keys", entry(1, kNow + 100)));
  // Exactly two misses mean the other writer's list was really written.
  ASSERT_EQ(misses, 2);
  auto all = s->ReadAllBrokerPrivateKeyEntries("keys");
  ASSERT_TRUE(all.ok());
  std::vector<std::string> akeys;
  for (const auto& e : *all) akeys.push_back(e.Akey);
  EXPECT_EQ(akeys, (std::vector<std::string>{akey(7), akey(1)}));

  // The same for a token bundle asked for at that moment: it signs the saved key.
  ASSERT_EQ(unlink(record.c_str()), 0);
  misses = 0;
  auto bundle = s->MakeTokenBundle("keys");
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  // One token: the bundle signs key 7 rather than the empty list it was about to create.
  ASSERT_EQ(bundle->size(), 1u);
  EXPECT_EQ(ReadAllOrEmpty(*s), std::vector<std::string>{akey(7)});
}

TEST_F(StoresTest, TokenBundleOnAFreshStoreIsEmpty) {
  auto s = GetPrivateKeyConfigStore(dir_, logger_, clock_);
  auto bundle = s->MakeTokenBundle("keys");
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  EXPECT_TRUE(bundle->empty());
  // The first call leaves an empty version-1 list, so the second finds it and also returns no
  // tokens.
  EXPECT_EQ(ReadFile(dir_ + "/a2V5cw.json"), R"({"version":1,"data":[]})");
  auto again = s->MakeTokenBundle("keys");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

TEST_F(StoresTest, TokenBundleSignsVerifiableRS256Tokens) {
  auto s = GetPrivateKeyConfigStore(dir_, logger_, clock_);
  ASSERT_FALSE(s->AddBrokerPrivateKeyEntry("keys", entry(1, kNow + 100)));
  ASSERT_FALSE(s->AddBrokerPrivateKeyEntry("keys", entry(2, kNow + 100)));
  auto bundle = s->MakeTokenBundle("keys");
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  ASSERT_EQ(bundle->size(), 2u);
  const std::string pub = root_ + "/pub.pem";
  // Derives the public key from the shared private key, which is passed as the tool's input.
  RunTool({"sh", "-c", "openssl pkey -pubout > '" + pub + "'"}, rsaKey());
  for (int i = 0; i < 2; i++) {
    const auto& token = (*bundle)[size_t(i)];
    EXPECT_EQ(token.Akey.GetValue(), akey(i + 1));
    // Validate returns no error for a well-formed token.
    EXPECT_FALSE(token.Validate());
    const std::string jwt = token.Jwt.GetValue();
    auto parts = broker::ParseCompactJWS(jwt);
    ASSERT_TRUE(parts.ok());
    EXPECT_EQ(parts->protected_header, R"({"alg":"RS256","kid":")" + entry(i + 1, 0).Kid + "\"}");
    // The clock is at kNow+0.25, so iat and nbf are truncated to kNow and exp is kNow+60, i.e.
    // 1700000060.
    EXPECT_EQ(parts->payload, R"({"aud":")" + akey(i + 1) + R"(","exp":1700000060,"iat":1700000000,"nbf":1700000000})");
    // The signature verifies with the matching public key, using OpenSSL directly.
    WriteFile(root_ + "/in", jwt.substr(0, jwt.rfind('.')));
    WriteFile(root_ + "/sig", parts->signature);
    EXPECT_EQ(RunTool({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", root_ + "/sig", root_ + "/in"}),
              "Verified OK\n");
  }
}

// A bundle asked for again within the same second is the same text (it is
// not signed again); a key replaced under the same akey, or the next second,
// gives new tokens that verify.
TEST_F(StoresTest, TokensOfOneSecondAreReusedUntilTheKeyOrTheSecondChanges) {
  auto s = GetPrivateKeyConfigStore(dir_, logger_, clock_);
  ASSERT_FALSE(s->AddBrokerPrivateKeyEntry("keys", entry(1, kNow + 100)));
  // Flags a failed or wrong-sized bundle, then returns the single token's JWT, or "" so the later
  // checks fail instead of crashing.
  auto jwt = [&] {
    auto bundle = s->MakeTokenBundle("keys");
    EXPECT_TRUE(bundle.ok() && bundle->size() == 1u);
    return bundle.ok() && !bundle->empty() ? (*bundle)[0].Jwt.GetValue() : std::string();
  };
  auto verifies = [&](const std::string& token, const std::string& private_pem) {
    const std::string pub = root_ + "/pub.pem";
    RunTool({"sh", "-c", "openssl pkey -pubout > '" + pub + "'"}, private_pem);
    WriteFile(root_ + "/in", token.substr(0, token.rfind('.')));
    WriteFile(root_ + "/sig", broker::ParseCompactJWS(token)->signature);
    return RunTool({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", root_ + "/sig", root_ + "/in"}) ==
           "Verified OK\n";
  };
  const std::string first = jwt();
  // Now kNow+0.75, still the same second, so the same text comes back.
  clock_.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(jwt(), first);

  BrokerPrivateKeyEntry replaced = entry(1, kNow + 100);
  // A new key under the same akey, so the bundle has to be signed again.
  replaced.PrivateKey = RunTool({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  ASSERT_FALSE(s->AddBrokerPrivateKeyEntry("keys", replaced));
  const std::string second = jwt();
  EXPECT_NE(second, first);
  EXPECT_TRUE(verifies(second, replaced.PrivateKey)) << "signed with the replaced key";
  // Same second and same akey, so only the signature differs from the first token.
  EXPECT_EQ(broker::ParseCompactJWS(second)->payload, broker::ParseCompactJWS(first)->payload);

  // Now kNow+1.25, so every time claim moves up by one.
  clock_.Advance(std::chrono::milliseconds(500));  // the next second
  const std::string third = jwt();
  EXPECT_TRUE(verifies(third, replaced.PrivateKey));
  EXPECT_EQ(broker::ParseCompactJWS(third)->payload,
            R"({"aud":")" + akey(1) + R"(","exp":1700000061,"iat":1700000001,"nbf":1700000001})");
}

TEST_F(StoresTest, OneBadKeyFailsTheWholeBundle) {
  struct Case {
    std::string private_key;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"not pem at all", "unable to decode pem, found nil block"},
      {RunTool({"openssl", "rsa", "-traditional"}, rsaKey()), "unable to parse private key: "},
      {RunTool({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}), "unable to sign JWT: "},
  };
  for (const auto& c : cases) {
    // Each case opens a store on the same directory; its entry 2 replaces the previous case's
    // entry 2 because the akeys match.
    auto s = GetPrivateKeyConfigStore(dir_, logger_, clock_);
    ASSERT_FALSE(s->AddBrokerPrivateKeyEntry("keys", entry(1, kNow + 100)));
    BrokerPrivateKeyEntry bad = entry(2, kNow + 100);
    bad.PrivateKey = c.private_key;
    ASSERT_FALSE(s->AddBrokerPrivateKeyEntry("keys", bad));
    auto bundle = s->MakeTokenBundle("keys");
    // Key 1 is valid, yet the bad key 2 makes the whole call fail.
    ASSERT_FALSE(bundle.ok());
    // rfind with position 0 works as a starts-with test on the error text.
    EXPECT_EQ(bundle.error().Text().rfind(c.want_prefix, 0), 0u) << bundle.error().Text();
  }
}

TEST_F(StoresTest, ReadErrorsOtherThanMissingAreReported) {
  auto s = GetPrivateKeyConfigStore(dir_, logger_, clock_);
  // A record with an unsupported version, so reading fails with something other than "not
  // present".
  WriteFile(dir_ + "/a2V5cw.json", R"({"version":7,"data":[]})");
  // This failure is returned with a prefix; the bundle does not fall back to creating an empty
  // store.
  EXPECT_EQ(s->MakeTokenBundle("keys").error().Text(), "error reading all entries: Invalid Encoding: Encoding version unsupported");
  EXPECT_EQ(s->AddBrokerPrivateKeyEntry("keys", entry(1, kNow + 5)).Text(),
            "error reading all entries: Invalid Encoding: Encoding version unsupported");
}

}  // namespace
}  // namespace ostra::storage
