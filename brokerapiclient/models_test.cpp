// Model decoding, encoding and the validation rule tables.
#include "brokerapiclient/models.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "brokerapiclient/patterns.h"

namespace ostra::brokerapiclient {
namespace {

// Exactly 20 bytes, the fixed length that Akey rules demand.
const std::string kAkey20 = "OAAAAAAAAAAAAAAAAAAA";
// 11 bytes with exactly two dots, so it passes both the 7-byte minimum and the compact token
// pattern.
const std::string kJwt = "aaa.bbb.ccc";

// ArrayType elements are shared pointers to fields, so Tokens.Set takes tokens built this way.
std::shared_ptr<Token> token(std::string akey, std::string jwt) {
  return std::make_shared<Token>(std::move(akey), std::move(jwt));
}

// Each row gives an input, the expected error text ("" for success) and whether Hostname and Akey
// should report set. An explicit null akey leaves Akey unset, and a number for hostname fails
// inside the string field's decoder after stat was decoded.
TEST(DoUnmarshal, RouteResponseCases) {
  struct Case {
    const char* json;
    std::string want_err;
    bool hostname_set, akey_set;
  };
  const Case cases[] = {
      {R"({"stat":"OK","hostname":"relay.example","akey":null})", "", true, false},
      {R"({"hostname":"relay.example"})", "Missing stat", true, false},
      {R"({"stat":"OK"})", "", false, false},
      {R"({"stat":"OK","other":[1,2]})", "", false, false},  // undeclared keys are ignored
      {R"({"stat":"OK","hostname":5})", "json: cannot unmarshal number 5 into value of type string", true, false},
      {"null", "Missing stat", false, false},
  };
  for (const auto& c : cases) {
    RouteResponse r;
    Error err = r.UnmarshalJSON(c.json);
    EXPECT_EQ(err ? err.Text() : "", c.want_err) << c.json;
    // Holds for failures too, because UnmarshalJSON marks the model set before decoding.
    EXPECT_TRUE(r.IsSet());
    // Field states are checked only on success or on a field decoding error. "Missing stat" stops
    // at the first field, before hostname is reached. After the number-for-hostname failure, the
    // table expects Hostname to report set.
    if (c.want_err.empty() || c.want_err.rfind("json:", 0) == 0) {
      EXPECT_EQ(r.Hostname.IsSet(), c.hostname_set) << c.json;
      EXPECT_EQ(r.Akey.IsSet(), c.akey_set) << c.json;
    }
  }
}

// "[1]" and "\"x\"" fail the object check, while "{", "" and "{\"stat\":}" fail in the parser. A
// true Error means a failure.
TEST(DoUnmarshal, NonObjectsAndSyntaxErrorsFail) {
  for (const char* bad : {"[1]", "\"x\"", "{", "", "{\"stat\":}"}) {
    RouteResponse r;
    EXPECT_TRUE(r.UnmarshalJSON(bad)) << bad;
  }
}

// A 5-byte akey decodes without complaint; the 20-byte rule only fires when the model's Validate
// is called.
TEST(DoUnmarshal, DecodingDoesNotApplyLengthRules) {
  RouteResponse r;
  ASSERT_FALSE(r.UnmarshalJSON(R"({"stat":"OK","akey":"short"})"));
  EXPECT_EQ(r.Akey.GetValue(), "short");
  EXPECT_EQ(r.Validate().Text(), "Akey is below minLength");
}

// The nested tokens are written through each Token's MarshalJSON. Unset fields appear as null, in
// Fields order, and nothing is validated while writing.
TEST(Models, SerialiseInFieldOrder) {
  RouteRequest req;
  req.Ip.Set("10.1.2.3");
  req.Tokens.Set({token(kAkey20, kJwt), token("SA0000000000000000000", "x.y.z")});
  EXPECT_EQ(req.MarshalJSON(), R"({"ip":"10.1.2.3","tokens":[{"akey":")" + kAkey20 +
                                   R"(","jwt":"aaa.bbb.ccc"},{"akey":"SA0000000000000000000","jwt":"x.y.z"}]})");
  RegisterUserResponse resp;
  resp.Stat.Set("OK");
  resp.Expires.Set(5);
  EXPECT_EQ(resp.MarshalJSON(),
            R"({"stat":"OK","akey":null,"privateKey":null,"kid":null,"expires":5,"refreshToken":null})");
  IntegrationCUDRequest cud;
  EXPECT_EQ(cud.MarshalJSON(), R"({"akey":null,"ikey":null,"skey":null})");
}

// A validation case: a model made valid, then changed by `mutate`.
struct RuleCase {
  const char* name;
  std::function<Error()> validate;
  std::string want;
};

TEST(Validate, RuleTable) {
  // The builders capture their arguments by copy and return thunks, so each table row constructs
  // and validates its own model when the loop calls it.
  auto route = [](std::string ip, std::vector<StdapiFieldPtr> tokens) {
    return [=] {
      RouteRequest r;
      r.Ip.Set(ip);
      r.Tokens.Set(tokens);
      return r.Validate();
    };
  };
  // std::nullopt leaves the matching key unset, so one row can test a missing field.
  auto cud = [](std::optional<std::string> a, std::optional<std::string> i, std::optional<std::string> s) {
    return [=] {
      IntegrationCUDRequest r;
      if (a) r.Akey.Set(*a);
      if (i) r.Ikey.Set(*i);
      if (s) r.Skey.Set(*s);
      return r.Validate();
    };
  };
  auto reserve = [](std::optional<std::string> host) {
    return [=] {
      ReserveRequest r;
      if (host) r.Hostname.Set(*host);
      return r.Validate();
    };
  };
  auto reserve_resp = [](std::optional<std::string> ip) {
    return [=] {
      ReserveResponse r;
      r.Stat.Set("OK");
      if (ip) r.Ip.Set(*ip);
      return r.Validate();
    };
  };
  // The base response passes every rule. Each row's mutate changes or clears one field so exactly
  // one rule fails.
  auto registered = [](std::function<void(RegisterUserResponse&)> mutate) {
    return [=] {
      RegisterUserResponse r;
      r.Stat.Set("OK");
      r.Akey.Set("OAAAAAAAAAAAAAAAAAAA");
      r.Privatekey.Set("pem");
      r.Kid.Set("0123abcd-0123-4567-89ab-ABCDEF012345");
      r.Expires.Set(1);
      r.Refreshtoken.Set("t");
      mutate(r);
      return r.Validate();
    };
  };
  // 40 and 20 bytes are the exact lengths the Skey, Akey and Ikey rules require.
  std::string s40(40, 's'), s20(20, 'i');
  const RuleCase cases[] = {
      {"route ok", route("10.1.2.3", {token(kAkey20, kJwt)}), ""},
      {"route 999s pass", route("999.999.999.999", {}), ""},
      {"route short ip", route("1.2.3", {}), "Ip is below minLength"},
      {"route long ip", route("1234.123.123.12", {}), "Ip failed to match pattern"},
      {"route ip 16 bytes", route("123.123.123.1234", {}), "Ip is above maxLength"},
      {"route ip letters", route("a.b.c.d.e.f", {}), "Ip failed to match pattern"},
      {"route no tokens",
       [] {
         RouteRequest r;
         r.Ip.Set("10.1.2.3");
         return r.Validate();
       },
       "Tokens not set, but is required"},
      {"route no ip",
       [] {
         RouteRequest r;
         return r.Validate();
       },
       "Ip not set, but is required"},
      {"route second token short akey",
       route("10.1.2.3", {token(kAkey20, kJwt), token(std::string(19, 'A'), kJwt)}),
       "Validation failed for index 1, error Akey is below minLength"},
      {"route token bad jwt", route("10.1.2.3", {token(kAkey20, "a.b.c.d")}),
       "Validation failed for index 0, error Jwt failed to match pattern"},
      {"route token short jwt", route("10.1.2.3", {token(kAkey20, "a.b.c")}),
       "Validation failed for index 0, error Jwt is below minLength"},
      {"route token jwt unset", route("10.1.2.3", {std::make_shared<Token>()}),
       "Validation failed for index 0, error Akey not set, but is required"},
      {"cud ok", cud(s20, s20, s40), ""},
      {"cud akey missing", cud(std::nullopt, s20, s40), "Akey not set, but is required"},
      {"cud ikey long", cud(s20, s20 + "x", s40), "Ikey is above maxLength"},
      {"cud skey short", cud(s20, s20, s20), "Skey is below minLength"},
      {"reserve 255", reserve(std::string(255, 'h')), ""},
      {"reserve 256", reserve(std::string(256, 'h')), "Hostname is above maxLength"},
      {"reserve empty set", reserve(""), ""},
      {"reserve unset", reserve(std::nullopt), "Hostname not set, but is required"},
      {"reserve response no ip", reserve_resp(std::nullopt), "Ip is below minLength"},
      {"reserve response ip", reserve_resp("1.2.3.4"), ""},
      {"register ok", registered([](RegisterUserResponse&) {}), ""},
      {"register kid 35", registered([](RegisterUserResponse& r) { r.Kid.Set(std::string(35, 'a')); }),
       "Kid is below minLength"},
      {"register kid pattern",
       registered([](RegisterUserResponse& r) { r.Kid.Set("0123abcd-0123-4567-89ab-ABCDEF01234g"); }),
       "Kid failed to match pattern"},
      {"register no expires", registered([](RegisterUserResponse& r) { r.Expires.Clear(); }),
       "Expires not set, but is required"},
      {"register no refresh", registered([](RegisterUserResponse& r) { r.Refreshtoken.Clear(); }),
       "Refreshtoken not set, but is required"},
      {"register no stat", registered([](RegisterUserResponse& r) { r.Stat.Clear(); }), "Stat not set, but is required"},
      {"route response no akey",
       [] {
         RouteResponse r;
         r.Stat.Set("OK");
         return r.Validate();
       },
       "Akey is below minLength"},
      {"well-known missing member",
       [] {
         WellKnownResponse r;
         r.Publickey.Set("k");
         return r.Validate();
       },
       "Akeymember not set, but is required"},
      {"register user no name",
       [] {
         RegisterUserRequest r;
         return r.Validate();
       },
       "Username not set, but is required"},
  };
  // Every row runs even after a failure; the row's name labels the mismatch.
  for (const auto& c : cases) {
    Error err = c.validate();
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.name;
  }
}

// The hand-written matchers agree with the rule patterns run by a regular
// expression engine.
TEST(Patterns, AgreeWithRegularExpressions) {
  // These are the header's three patterns, run by std::regex_match, which must match the whole
  // input, as the hand-written matchers do.
  const std::regex kid("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  const std::regex ip(R"(^(?:[0-9]{1,3}\.){3}[0-9]{1,3}$)");
  const std::regex jwt(R"(^[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*$)");
  const char* inputs[] = {"",
                          "0123abcd-0123-4567-89ab-ABCDEF012345",
                          "0123abcd-0123-4567-89ab-ABCDEF01234",
                          "0123abcd-0123-4567-89ab_ABCDEF012345",
                          "0123abcd00123-4567-89ab-ABCDEF012345",
                          "g123abcd-0123-4567-89ab-ABCDEF012345",
                          "1.2.3.4",
                          "999.999.999.999",
                          "1.2.3",
                          "1.2.3.4.",
                          ".1.2.3",
                          "1..2.3",
                          "1234.1.1.1",
                          "1.2.3.4.5",
                          "1.2.3.a",
                          "..",
                          "a.b.c",
                          "a-b_c.D9.e",
                          "a.b.c.d",
                          "a.b",
                          "a.b=.c",
                          "a .b.c",
                          "1.2.3.4\n"};
  // The inputs cover the empty string, wrong lengths, misplaced separators, empty groups and a
  // trailing line feed. Each matcher must agree with its regular expression on every input.
  for (const char* in : inputs) {
    EXPECT_EQ(MatchesKidPattern(in), std::regex_match(in, kid)) << in;
    EXPECT_EQ(MatchesIPv4Pattern(in), std::regex_match(in, ip)) << in;
    EXPECT_EQ(MatchesCompactTokenPattern(in), std::regex_match(in, jwt)) << in;
  }
}

}  // namespace
}  // namespace ostra::brokerapiclient
