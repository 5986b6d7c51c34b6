/*
 * Tests the bridge's bearer-token check, the guard that puts it on a route, and the fetching of
 * the cloud's signing key. Tokens are minted with generated Ed25519 keys through support::jws and
 * judged by check_request_at at a fixed clock, so each expiry and not-before case has an exact
 * number. Every refusal must be bare: a status and nothing else. The key set tests turn JWKS
 * bodies into PEM text, check which URLs may serve them, and run a local HTTP server that answers
 * or redirects, so that fetching and live refreshing are seen end to end. Copies of an AuthState
 * share one key holder, so a replaced key reaches them all.
 */
#include "auth.h"

#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "fake_cloud.h"
#include "support/base64.h"
#include "support/crypto.h"
#include "support/http/router.h"
#include "support/jws.h"
#include "support/local_http_server.h"
#include "support/log.h"

namespace {

using nimo_bridge::AuthState;
using nimo_bridge::BridgeClaims;
using nlohmann::json;
using support::crypto::PrivateKey;
using support::http::Request;
using support::http::Response;

// The fixed clock every exp and nbf below is offset from: exp at now - 60 is still accepted and
// now - 61 refused, so expiry has 60 s of leeway at most.
constexpr std::int64_t now = 1'750'000'000;
// The audience the state expects; it must come as this plain string, since the table refuses an
// array that holds it.
constexpr const char* bridge_id = "br_7f3a";

// The form AuthState::Settings::cloud_key takes: the public half as PEM text.
std::string public_pem(const PrivateKey& key) { return key.public_key().value().to_pem().value(); }

// Claims that pass the TokenCheck state: exp 600 s after now, aud and iss as expected. Table cases
// derive from these by overlay or erasure.
json good_claims() {
  return {{"sub", "user_1"},  {"aud", bridge_id},      {"iss", nimo_bridge::expected_issuer()},
          {"exp", now + 600}, {"subscription", "pro"}, {"scopes", {"cmd", "proxy"}}};
}

// The default header names EdDSA, the only algorithm the table lets through; RS256 and a crit list
// are refused.
std::string mint(const PrivateKey& key, const json& claims,
                 const json& header = {{"alg", "EdDSA"}, {"typ", "JWT"}}) {
  return support::jws::sign(header, claims, key).value();
}

// An HS256 token whose secret is the bridge's public key text: the classic confusion attack.
std::string mint_hs256(const std::string& secret, const json& claims) {
  // The signing input has the JWS layout: base64url header, a dot, base64url claims.
  const std::string input =
      support::base64::encode_url(json{{"alg", "HS256"}, {"typ", "JWT"}}.dump()) + "." +
      support::base64::encode_url(claims.dump());
  // SHA-256 gives 32 bytes; HMAC writes the length it produced back into size.
  unsigned char mac[32];
  unsigned int size = sizeof mac;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  // The secret is the PEM text of the trusted key, so only a check that treated that text as an
  // HMAC secret would take this token; the table expects a 401.
  return input + "." + support::base64::encode_url(std::string(reinterpret_cast<char*>(mac), size));
}

// nullopt leaves the Authorization field out entirely, which is the "missing header" case rather
// than an empty value.
Request with_authorization(std::optional<std::string> value) {
  Request request{.method = "POST", .target = "/cmd/system_info", .path = "/cmd/system_info"};
  if (value) request.headers.add("Authorization", *value);
  return request;
}

// A refusal carries only its status: no headers and an empty, non-streamed body. The ASSERT comes
// first because std::get on a streamed body would throw.
void expect_bare(const Response& response, unsigned status) {
  EXPECT_EQ(response.status, status);
  EXPECT_TRUE(response.headers.empty());
  ASSERT_FALSE(response.is_stream());
  EXPECT_TRUE(std::get<std::string>(response.body).empty());
}

class TokenCheck : public ::testing::Test {
 protected:
  // Each test gets fresh keys: cloud is the one the state trusts, stranger one it does not.
  PrivateKey cloud = PrivateKey::generate().value();
  PrivateKey stranger = PrivateKey::generate().value();
  // Required, with a key and an audience: the only settings under which tokens are actually judged
  // rather than answered with 503 or 500.
  AuthState state = AuthState::create(
      {.required = true, .cloud_key = public_pem(cloud), .expected_audience = bridge_id});

  auto check(const Request& request) const {
    // Judges at the fixed now, not the wall clock, so the table's offsets are exact.
    return nimo_bridge::check_request_at(state, request, now);
  }
};

TEST_F(TokenCheck, TokenTable) {
  const std::string good = mint(cloud, good_claims());
  // json::update replaces keys; passing nullptr sets a claim to JSON null instead of removing it,
  // which is why "scopes null" is refused while absent scopes pass.
  const auto changed = [&](json changes) {
    json claims = good_claims();
    claims.update(changes);
    return mint(cloud, claims);
  };
  const auto without = [&](std::initializer_list<const char*> names) {
    json claims = good_claims();
    for (auto name : names) claims.erase(name);
    return mint(cloud, claims);
  };

  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    bool accepted;
  };
  // The header must be exactly "Bearer ", one space, the token, nothing after and no non-ASCII
  // byte. Subscription may be null, scopes may not; aud and iss must equal the expected texts
  // exactly.
  const Case cases[] = {
      {"valid", "Bearer " + good, true},
      {"missing header", std::nullopt, false},
      {"lower-case scheme", "bearer " + good, false},
      {"no space", "Bearer" + good, false},
      {"two spaces", "Bearer  " + good, false},
      {"trailing space", "Bearer " + good + " ", false},
      {"non-ASCII byte", "Bearer " + good + "\xc3\xa9", false},
      {"exp 30 s in the past", "Bearer " + changed({{"exp", now - 30}}), true},
      {"exp exactly 60 s in the past", "Bearer " + changed({{"exp", now - 60}}), true},
      {"exp 61 s in the past", "Bearer " + changed({{"exp", now - 61}}), false},
      {"nbf within the leeway", "Bearer " + changed({{"nbf", now + 30}}), true},
      {"nbf beyond the leeway", "Bearer " + changed({{"nbf", now + 3600}}), false},
      {"no scopes or subscription", "Bearer " + without({"scopes", "subscription"}), true},
      {"subscription null", "Bearer " + changed({{"subscription", nullptr}}), true},
      {"no sub", "Bearer " + without({"sub"}), false},
      {"no exp", "Bearer " + without({"exp"}), false},
      {"sub not a string", "Bearer " + changed({{"sub", 5}}), false},
      {"exp a string", "Bearer " + changed({{"exp", std::to_string(now + 600)}}), false},
      {"scopes null", "Bearer " + changed({{"scopes", nullptr}}), false},
      {"scopes holding a number", "Bearer " + changed({{"scopes", {"cmd", 1}}}), false},
      {"aud an array holding the bridge id",
       "Bearer " + changed({{"aud", json::array({bridge_id})}}), false},
      {"aud another bridge", "Bearer " + changed({{"aud", "br_other"}}), false},
      {"iss the full URL",
       "Bearer " + changed({{"iss", "https://" + nimo_bridge::expected_issuer()}}), false},
      {"HS256 keyed with the public key", "Bearer " + mint_hs256(public_pem(cloud), good_claims()),
       false},
      {"RS256 header", "Bearer " + mint(cloud, good_claims(), {{"alg", "RS256"}}), false},
      {"critical extension",
       "Bearer " +
           mint(cloud, good_claims(), {{"alg", "EdDSA"}, {"crit", {"b64"}}, {"b64", false}}),
       false},
      {"signed by another key", "Bearer " + mint(stranger, good_claims()), false},
  };
  for (const auto& c : cases) {
    // Labels a failing expectation with the case name.
    SCOPED_TRACE(c.name);
    auto decision = check(with_authorization(c.authorization));
    if (c.accepted) {
      EXPECT_TRUE(decision.has_value());
    } else {
      // ASSERT, so that error() is never called on an accepted decision.
      ASSERT_FALSE(decision.has_value());
      expect_bare(decision.error(), 401);
    }
  }
}

TEST_F(TokenCheck, AcceptedClaimsDecodeIntoTheRecord) {
  auto full = check(with_authorization("Bearer " + mint(cloud, good_claims())));
  ASSERT_TRUE(full.has_value());
  // The accepted value is dereferenced twice: the decision holds a pointer to the decoded claims,
  // and exp becomes unsigned.
  EXPECT_EQ(**full, (BridgeClaims{.sub = "user_1",
                                  .aud = bridge_id,
                                  .iss = nimo_bridge::expected_issuer(),
                                  .exp = std::uint64_t(now + 600),
                                  .subscription = "pro",
                                  .scopes = {"cmd", "proxy"}}));

  json bare = good_claims();
  bare.erase("scopes");
  bare.erase("subscription");
  // An unknown claim is ignored; missing optional ones decode to nullopt and an empty list.
  bare["extra"] = {{"ignored", true}};
  auto minimal = check(with_authorization("Bearer " + mint(cloud, bare)));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ((*minimal)->subscription, std::nullopt);
  EXPECT_TRUE((*minimal)->scopes.empty());
}

TEST(TokenCheckState, ExpectedIssuerIsTheBareHostOfTheWebApp) {
  EXPECT_EQ(nimo_bridge::expected_issuer(), "app.nimo.example");
}

TEST(TokenCheckState, NotRequiredPassesAnythingAsAnonymous) {
  const AuthState open = AuthState::create({.required = false});
  for (std::optional<std::string> header :
       {std::optional<std::string>(), std::optional<std::string>("garbage\x01")}) {
    // With required false the header is not read at all: even a control byte passes, and every
    // request gets the same anonymous record with exp 0.
    auto decision = nimo_bridge::check_request(open, with_authorization(header));
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(**decision,
              (BridgeClaims{.sub = "anonymous", .aud = "self-host", .iss = "local", .exp = 0}));
  }
}

// Configuration faults answer before the token is judged: a missing key or audience gives 503, a
// key present but unusable gives 500.
TEST(TokenCheckState, KeyAndAudienceProblemsAnswer503Or500) {
  PrivateKey cloud = PrivateKey::generate().value();
  const Request request = with_authorization("Bearer " + mint(cloud, good_claims()));
  // Well-formed public key PEM that the table expects to be refused with 500 as a key of another
  // type.
  const std::string p256 =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEd5FQYZ5LhubB+VIb18LAm8GKFN9f\n"
      "RVd8rm0ERaX605CFdtWourzFeajOyQ4T4z6WRzrnYud79ycIdSQRAgVtsw==\n"
      "-----END PUBLIC KEY-----\n";
  struct Case {
    const char* name;
    AuthState::Settings settings;
    unsigned status;
  };
  const Case cases[] = {
      {"no key", {.required = true, .expected_audience = bridge_id}, 503},
      {"key not PEM", {.required = true, .cloud_key = "junk", .expected_audience = bridge_id}, 500},
      {"key of another type",
       {.required = true, .cloud_key = p256, .expected_audience = bridge_id},
       500},
      {"private key in the cell",
       {.required = true, .cloud_key = cloud.to_pem().value(), .expected_audience = bridge_id},
       500},
      {"no audience", {.required = true, .cloud_key = public_pem(cloud)}, 503},
  };
  for (const auto& c : cases) {
    auto decision = nimo_bridge::check_request_at(AuthState::create(c.settings), request, now);
    ASSERT_FALSE(decision.has_value()) << c.name;
    expect_bare(decision.error(), c.status);
  }
  // The header is looked at before the key: a request without one is 401 even with no key.
  auto no_header = nimo_bridge::check_request_at(
      AuthState::create({.required = true, .expected_audience = bridge_id}), with_authorization({}),
      now);
  ASSERT_FALSE(no_header.has_value());
  EXPECT_EQ(no_header.error().status, 401u);
}

TEST_F(TokenCheck, RotatedKeyIsUsedByEveryCopyAtOnce) {
  PrivateKey rotated = PrivateKey::generate().value();
  // The copy is taken before the rotation, to show it still sees the new key afterwards.
  const AuthState copy = state;
  const Request old_token = with_authorization("Bearer " + mint(cloud, good_claims()));
  const Request new_token = with_authorization("Bearer " + mint(rotated, good_claims()));
  EXPECT_TRUE(nimo_bridge::check_request_at(copy, old_token, now).has_value());

  // replace reports whether the stored text changed: identical text returns false, new text true.
  EXPECT_FALSE(state.cloud_key->replace(public_pem(cloud)));  // the same text: no change
  EXPECT_TRUE(state.cloud_key->replace(public_pem(rotated)));

  // After the replace the copy refuses the old key's token and accepts the rotated one's, with no
  // new state built.
  EXPECT_FALSE(nimo_bridge::check_request_at(copy, old_token, now).has_value());
  EXPECT_TRUE(nimo_bridge::check_request_at(copy, new_token, now).has_value());
}

// Reads the claims the way a handler after the guard does: the token check attaches a
// BridgeClaims, and nothing else attaches claims.
boost::asio::awaitable<Response> echo_claims(Request request) {
  auto claims = std::static_pointer_cast<const nimo_bridge::BridgeClaims>(request.claims);
  // Without a guard the claims pointer is null and the answer is "none", so "user_1" proves the
  // guard attached them.
  co_return Response::text(200, claims ? claims->sub : "none");
}

// The guard on a route, as start-up places it.
support::http::Handler guarded(AuthState state) {
  auto router = std::make_shared<support::http::Router>();
  // The guard runs before echo_claims; a refusal answers for the route and the handler never runs.
  router->post("/cmd/:name", echo_claims).guard(nimo_bridge::auth_guard(std::move(state)));
  // Method and path are forced so every request reaches the guarded route whatever the test built.
  return [router](Request request) {
    request.method = "POST";
    request.path = "/cmd/x";
    return router->handle(std::move(request));
  };
}

TEST(AuthGuard, PassesClaimsOnOrAnswersAlone) {
  PrivateKey cloud = PrivateKey::generate().value();
  auto layered = guarded(AuthState::create(
      {.required = true, .cloud_key = public_pem(cloud), .expected_audience = bridge_id}));

  json claims = good_claims();
  // The guard is not given the fixed now, so exp is set 600 s past the real clock or the token
  // would be expired.
  claims["exp"] = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() +
                  600;
  Response passed =
      test_support::run_awaitable(layered(with_authorization("Bearer " + mint(cloud, claims))));
  EXPECT_EQ(passed.status, 200u);
  EXPECT_EQ(std::get<std::string>(passed.body), "user_1");

  Response refused = test_support::run_awaitable(layered(with_authorization({})));
  expect_bare(refused, 401);

  auto open = guarded(AuthState::create({.required = false}));
  // An unsigned "Bearer x" still passes when tokens are not required.
  Response anonymous = test_support::run_awaitable(open(with_authorization("Bearer x")));
  EXPECT_EQ(std::get<std::string>(anonymous.body), "anonymous");
}

// ---- the key set ----

std::string x_of(const PrivateKey& key) {
  // A JWK x value: base64url of the raw public key, without padding.
  return support::base64::encode_url(key.public_key().value().raw());
}

TEST(CloudKeySet, FirstKeyBecomesAOneLinePem) {
  PrivateKey cloud = PrivateKey::generate().value();
  const json set = {
      {"keys", {{{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", x_of(cloud)}}, {{"x", "ignored"}}}}};
  auto pem = nimo_bridge::key_pem_from_jwks(set.dump());
  ASSERT_TRUE(pem.has_value()) << pem.error().message;

  const std::string begin = "-----BEGIN PUBLIC KEY-----\n";
  const std::string end = "\n-----END PUBLIC KEY-----\n";
  ASSERT_TRUE(pem->starts_with(begin) && pem->ends_with(end)) << *pem;
  const std::string line = pem->substr(begin.size(), pem->size() - begin.size() - end.size());
  // 60 characters with one '=' decode to 44 bytes: 32 raw key bytes after the SPKI prefix, which
  // is therefore 12 bytes.
  EXPECT_EQ(line.size(), 60u);
  EXPECT_TRUE(line.ends_with("=") && !line.ends_with("=="));
  EXPECT_EQ(support::base64::decode(line).value(),
            std::string(support::crypto::ed25519_spki_prefix) + cloud.public_key().value().raw());
  // And the check reads it back as the cloud's key.
  AuthState state =
      AuthState::create({.required = true, .cloud_key = *pem, .expected_audience = bridge_id});
  EXPECT_TRUE(nimo_bridge::check_request_at(
                  state, with_authorization("Bearer " + mint(cloud, good_claims())), now)
                  .has_value());
}

TEST(CloudKeySet, ErrorTexts) {
  const std::string x32 = support::base64::encode_url(std::string(32, '\x01'));
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // a prefix of the expected message
  };
  // Only the first key counts, so a first key without x fails even when the second has one.
  // Standard base64 of 32 bytes is 44 characters ending in one '=', the byte reported at offset
  // 43.
  const Case cases[] = {
      {"keys empty", R"({"keys":[]})", "no keys in JWKS"},
      {"keys absent", R"({"other":1})", "no keys in JWKS"},
      {"keys not an array", R"({"keys":{"x":"a"}})", "no keys in JWKS"},
      {"body an array", R"([{"x":"a"}])", "no keys in JWKS"},
      {"first lacks x, second has it", R"({"keys":[{"kty":"OKP"},{"x":")" + x32 + R"("}]})",
       "JWK missing 'x'"},
      {"x not a string", R"({"keys":[{"x":5}]})", "JWK missing 'x'"},
      {"first not an object", R"({"keys":["x"]})", "JWK missing 'x'"},
      {"x padded",
       R"({"keys":[{"x":")" + support::base64::encode(std::string(32, '\x01')) + R"("}]})",
       "invalid base64: invalid byte 0x3d at offset 43"},
      {"x of 31 bytes",
       R"({"keys":[{"x":")" + support::base64::encode_url(std::string(31, 'a')) + R"("}]})",
       "unexpected Ed25519 pubkey length 31"},
      {"not JSON", "<html>", "error decoding response body"},
  };
  for (const auto& c : cases) {
    auto pem = nimo_bridge::key_pem_from_jwks(c.body);
    ASSERT_FALSE(pem.has_value()) << c.name;
    EXPECT_TRUE(pem.error().message.starts_with(c.error)) << c.name << ": " << pem.error().message;
  }
}

TEST(CloudKeySet, OnlyHttpsOrLoopbackAddresses) {
  // Https in any case is allowed for any host; plain http only for loopback names and addresses,
  // compared without regard to case.
  for (const char* url : {"https://app.nimo.example/.well-known/jwks.json", "HTTPS://x.example/a",
                          "http://127.0.0.1:8080/a", "http://127.9.9.9/a", "http://[::1]:9/a",
                          "http://localhost:9/a", "http://LocalHost/a"})
    EXPECT_TRUE(nimo_bridge::check_key_set_url(url).has_value()) << url;
  // Refused: http to a non-loopback host, a name that merely starts with localhost, an IPv4-mapped
  // private address, another scheme, a bare path, and empty text.
  for (const char* url :
       {"http://app.nimo.example/a", "http://10.0.0.1/a", "http://localhost.example/a",
        "http://[::ffff:10.0.0.1]/a", "ftp://127.0.0.1/a", "/.well-known/jwks.json", ""})
    EXPECT_FALSE(nimo_bridge::check_key_set_url(url).has_value()) << url;
}

// The host judged is the one the client connects to: a name that begins with a loopback address,
// or that carries one as user information, is fetched from that name.
TEST(CloudKeySet, LoopbackIsTheHostConnectedTo) {
  for (const char* url : {"http://2130706433:8/a", "http://0x7f.1/a", "http://127.1/a",
                          "http://[0:0::1]/a", "http://evil.example\\@127.0.0.1/a"})
    EXPECT_TRUE(nimo_bridge::check_key_set_url(url).has_value()) << url;
  const std::string name = "http://127.0.0.1.evil.example:8/.well-known/jwks.json";
  auto refused = nimo_bridge::check_key_set_url(name);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "refusing to fetch the cloud key set from " + name +
                                         ": https is required unless the host is loopback");
  // Text before '@' is user information, so the first host is not loopback; a name with a trailing
  // dot is refused too.
  for (const char* url :
       {"http://127.0.0.1@evil.example/a", "http://localhost./a", "http://127.0.0.1./a"})
    EXPECT_FALSE(nimo_bridge::check_key_set_url(url).has_value()) << url;
  // A port beyond 65535 fails parsing, and the message carries the URL and the parser's own text.
  auto invalid = nimo_bridge::check_key_set_url("http://127.0.0.1:99999/a");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message,
            "invalid key set URL http://127.0.0.1:99999/a: Port number was not a decimal number "
            "between 0 and 65535");
}

class KeyFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging at info, so that the rotation line is written to stdout where the refresh test
    // captures it.
    support::log::init({.filter = {.default_level = support::log::Level::info}});
  }

  PrivateKey current = PrivateKey::generate().value();
  // Atomic because the server thread reads it while the test may change it.
  std::atomic<unsigned> status{404};  // the status is not looked at
  std::string body = json{{"keys", {{{"x", x_of(current)}}}}}.dump();
  // Guards body, which the server thread reads on each request while publish or a test rewrites
  // it.
  std::mutex body_mutex;
  test_support::LocalHttpServer cloud{[this](const test_support::SeenRequest&) {
    std::lock_guard lock(body_mutex);
    return test_support::CannedAnswer{.status = status.load(), .body = body};
  }};

  void publish(const PrivateKey& key) {
    std::lock_guard lock(body_mutex);
    body = json{{"keys", {{{"x", x_of(key)}}}}}.dump();
  }
};

TEST_F(KeyFetch, FetchesFromTheBaseWithoutItsTrailingSlashes) {
  // Two trailing slashes on the base are stripped before the well-known path is added, giving
  // exactly one GET to that target.
  auto pem = test_support::run_awaitable(nimo_bridge::fetch_cloud_key(cloud.base_url() + "//"));
  ASSERT_TRUE(pem.has_value()) << pem.error().message;
  EXPECT_EQ(support::crypto::PublicKey::from_pem(*pem).value().raw(),
            current.public_key().value().raw());
  auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/.well-known/jwks.json");
}

TEST_F(KeyFetch, ClientFailuresAreErrors) {
  auto refused = test_support::run_awaitable(nimo_bridge::fetch_cloud_key(
      "http://127.0.0.1:" + std::to_string(test_support::closed_port())));
  EXPECT_FALSE(refused.has_value());
  // A plain-http non-loopback base is refused with a message that mentions https; a closed
  // loopback port fails at connection.
  auto plain = test_support::run_awaitable(nimo_bridge::fetch_cloud_key("http://cloud.example"));
  ASSERT_FALSE(plain.has_value());
  EXPECT_NE(plain.error().message.find("https"), std::string::npos);
}

// A redirect of the key set may not lead where its first URL could not: 0.0.0.0 is not loopback
// by the rule (and, were the hop followed, it would reach this same server, not the network).
TEST(KeyFetchRedirects, FollowOnlyToHttpsOrLoopback) {
  const std::string keys = json{{"keys", {{{"x", x_of(PrivateKey::generate().value())}}}}}.dump();
  std::mutex mutex;
  std::vector<std::string> seen;
  test_support::LocalHttpServer cloud([&](test_support::HttpConnection& connection) {
    const auto request = connection.read_request();
    if (!request) return;
    {
      std::lock_guard lock(mutex);
      seen.push_back(request->target);
    }
    const std::string& path = request->target;
    // The port is read after the last ':' of the Host field, so each redirect points back at this
    // same server under another host name; with no Host it is 0.
    const int port = [&] {
      const auto host = request->values("Host");
      return host.empty() ? 0 : std::stoi(host.front().substr(host.front().rfind(':') + 1));
    }();
    if (path == "/away/.well-known/jwks.json")
      connection.send(test_support::response(
          302, "Found", "", fmt::format("Location: http://0.0.0.0:{}/keys\r\n", port)));
    else if (path == "/near/.well-known/jwks.json")
      connection.send(test_support::response(
          302, "Found", "", fmt::format("Location: http://localhost:{}/keys\r\n", port)));
    else
      connection.send(test_support::response(200, "OK", keys));
  });
  const std::string base = fmt::format("http://127.0.0.1:{}", cloud.port());

  // The redirect target goes through the same URL check as a first URL, and its message is
  // prefixed with "redirect refused: ".
  auto refused = test_support::run_awaitable(nimo_bridge::fetch_cloud_key(base + "/away"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().message,
      fmt::format(
          "redirect refused: refusing to fetch the cloud key set from http://0.0.0.0:{}/keys: "
          "https is required unless the host is loopback",
          cloud.port()));
  auto followed = test_support::run_awaitable(nimo_bridge::fetch_cloud_key(base + "/near"));
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"/away/.well-known/jwks.json",
                                            "/near/.well-known/jwks.json", "/keys"}));
}

TEST_F(KeyFetch, RefreshAdoptsARotatedKeyAndLogsOnlyThen) {
  AuthState state = AuthState::create({.required = true,
                                       .cloud_key = nimo_bridge::key_pem_from_jwks(body).value(),
                                       .expected_audience = bridge_id});
  // The log line written only when a refresh finds a key different from the one held.
  const std::string rotated_line = "cloud JWKS rotated — new key adopted live";

  testing::internal::CaptureStdout();
  // The first refresh fetches the same key that was configured, so nothing is logged.
  test_support::run_awaitable(nimo_bridge::refresh_cloud_key(cloud.base_url(), state));
  EXPECT_EQ(testing::internal::GetCapturedStdout().find(rotated_line), std::string::npos);

  PrivateKey next = PrivateKey::generate().value();
  publish(next);
  testing::internal::CaptureStdout();
  test_support::run_awaitable(nimo_bridge::refresh_cloud_key(cloud.base_url(), state));
  EXPECT_NE(testing::internal::GetCapturedStdout().find(rotated_line), std::string::npos);
  // The state now holds the newly published key.
  EXPECT_EQ(support::crypto::PublicKey::from_pem(state.cloud_key->get().value()).value().raw(),
            next.public_key().value().raw());

  // A failed fetch keeps the key.
  {
    std::lock_guard lock(body_mutex);
    // "{}" has no keys, so key_pem_from_jwks fails and the refresh must leave the held key in
    // place.
    body = "{}";
  }
  const auto held = state.cloud_key->get();
  test_support::run_awaitable(nimo_bridge::refresh_cloud_key(cloud.base_url(), state));
  EXPECT_EQ(state.cloud_key->get(), held);
}

}  // namespace
