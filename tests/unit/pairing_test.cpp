#include "pairing.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_cloud.h"
#include "support/crypto.h"
#include "support/fs.h"
#include "support/log.h"
#include "test_env.h"

namespace {

namespace stdfs = std::filesystem;
using nimo_bridge::BridgeIdentity;
using namespace std::chrono_literals;
using support::time::SystemTime;

// HOME pointed at a fresh temporary folder for one test, restored after.
class IdentityStore : public ::testing::Test {
 protected:
  void SetUp() override {
    support::log::init({.filter = {.default_level = support::log::Level::info}});
  }

  stdfs::path folder() const { return home_.path() / ".local/share/tavra"; }
  stdfs::path state_file() const { return folder() / "state.json"; }

  void write_state(const std::string& text) {
    stdfs::create_directories(folder());
    std::ofstream(state_file(), std::ios::binary) << text;
  }
  std::string read_state() const { return support::fs::read_file(state_file()).value(); }
  std::vector<stdfs::path> bad_files() const {
    std::vector<stdfs::path> out;
    if (!stdfs::exists(folder())) return out;
    for (const auto& entry : stdfs::directory_iterator(folder()))
      if (entry.path().filename().string().starts_with("state.json.bad-"))
        out.push_back(entry.path());
    return out;
  }

  TempHome home_;
};

SystemTime at(std::int64_t unix_nanos) { return SystemTime(std::chrono::nanoseconds(unix_nanos)); }

BridgeIdentity sample() {
  return BridgeIdentity{
      .bridge_id = "br_1",
      .signing_key_pem = "-----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----\n",
      .verifying_key_pem = "-----BEGIN PUBLIC KEY-----\nBBB\n-----END PUBLIC KEY-----\n",
      .platform = "linux-x64",
      .pairing_code = std::nullopt,
      .registered_at = at(1'738'314'902'123'456'000)};  // 2025-01-31T09:15:02.123456Z
}

TEST(IdentityFile, LayoutIsPrettyInDeclaredOrder) {
  EXPECT_EQ(nimo_bridge::render_identity(sample()),
            "{\n"
            "  \"bridge_id\": \"br_1\",\n"
            "  \"signing_key_pem\": \"-----BEGIN PRIVATE KEY-----\\nAAA\\n-----END PRIVATE "
            "KEY-----\\n\",\n"
            "  \"verifying_key_pem\": \"-----BEGIN PUBLIC KEY-----\\nBBB\\n-----END PUBLIC "
            "KEY-----\\n\",\n"
            "  \"platform\": \"linux-x64\",\n"
            "  \"pairing_code\": null,\n"
            "  \"registered_at\": \"2025-01-31T09:15:02.123456Z\"\n"
            "}");
  BridgeIdentity whole_second = sample();
  whole_second.registered_at = at(1'738'314'902'000'000'000);
  whole_second.bridge_id.reset();
  const std::string text = nimo_bridge::render_identity(whole_second);
  EXPECT_NE(text.find("\"registered_at\": \"2025-01-31T09:15:02Z\""), std::string::npos);
  EXPECT_NE(text.find("\"bridge_id\": null"), std::string::npos);
}

TEST(IdentityFile, ReadingAcceptsTheFileForms) {
  const BridgeIdentity expected = sample();
  // Our own output, an extra key, an array of the six values, and another offset.
  EXPECT_EQ(nimo_bridge::parse_identity(nimo_bridge::render_identity(expected)).value(), expected);
  std::string with_extra = nimo_bridge::render_identity(expected);
  with_extra.insert(1, "\n  \"legacy\": [1, 2],");
  EXPECT_EQ(nimo_bridge::parse_identity(with_extra).value(), expected);
  EXPECT_EQ(
      nimo_bridge::parse_identity(
          R"(["br_1", ")" +
          std::string("-----BEGIN PRIVATE KEY-----\\nAAA\\n-----END PRIVATE KEY-----\\n") +
          R"(", "-----BEGIN PUBLIC KEY-----\nBBB\n-----END PUBLIC KEY-----\n", "linux-x64", null,
                   "2025-01-31T10:15:02.123456+01:00"])")
          .value(),
      expected);

  auto minimal = nimo_bridge::parse_identity(
      R"({"signing_key_pem":"a","verifying_key_pem":"b","platform":"p"})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->bridge_id, std::nullopt);
  EXPECT_EQ(minimal->registered_at, std::nullopt);
}

TEST(IdentityFile, ReadingRefusesWhatIsNotAnIdentity) {
  const char* bad[] = {
      R"({"signing_key_pem":"a","verifying_key_pem":"b"})",  // no platform
      R"({"signing_key_pem":"a","verifying_key_pem":"b","platform":7})",
      R"({"signing_key_pem":"a","verifying_key_pem":"b","platform":"p","bridge_id":1})",
      R"({"signing_key_pem":"a","verifying_key_pem":"b","platform":"p","registered_at":"yesterday"})",
      R"({"signing_key_pem":"a","verifying_key_pem":"b","platform":"p","registered_at":"2025-02-30T00:00:00Z"})",
      R"({"signing_key_pem":"a","verifying_key_pem":"b","platform":"p","registered_at":"2025-01-31T09:15:02"})",
      R"({"signing_key_pem":"a","signing_key_pem":"a","verifying_key_pem":"b","platform":"p"})",
      R"(["br_1","a","b","p",null])",
      R"("state")",
      R"({"signing_key_pem":"a","verifying_key_pem":"b","platform":"p"} trailing)",
  };
  for (const char* text : bad) EXPECT_FALSE(nimo_bridge::parse_identity(text).has_value()) << text;
}

TEST_F(IdentityStore, FirstUseCreatesAPrivateFileWithAFreshKeyPair) {
  auto identity = nimo_bridge::load_or_create_identity();
  ASSERT_TRUE(identity.has_value()) << identity.error().message;
  EXPECT_EQ(nimo_bridge::identity_path().value(), state_file());
  EXPECT_EQ(identity->bridge_id, std::nullopt);
  EXPECT_EQ(identity->pairing_code, std::nullopt);
  EXPECT_EQ(identity->registered_at, std::nullopt);
  EXPECT_EQ(identity->platform, nimo_bridge::bridge_platform);

  // The two documents are one key pair.
  auto key = support::crypto::PrivateKey::from_pem(identity->signing_key_pem).value();
  auto verifier = support::crypto::PublicKey::from_pem(identity->verifying_key_pem).value();
  EXPECT_TRUE(verifier.verify("m", key.sign("m").value()));

  struct stat info {};
  ASSERT_EQ(::stat(state_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_state(), nimo_bridge::render_identity(*identity));

  // The next start reads the same identity back and writes nothing.
  EXPECT_EQ(nimo_bridge::load_or_create_identity().value(), *identity);
  EXPECT_TRUE(bad_files().empty());
}

TEST_F(IdentityStore, AnUnusableFileIsKeptAsideBeforeANewIdentity) {
  for (const std::string& broken :
       {std::string("{\"bridge_id\": \"br_9\", trunc"),
        std::string(R"({"signing_key_pem":"a","verifying_key_pem":"b"})"),
        std::string("\xff\xfe{}")}) {
    SCOPED_TRACE(broken);
    for (const auto& old : bad_files()) stdfs::remove(old);
    write_state(broken);
    auto identity = nimo_bridge::load_or_create_identity();
    ASSERT_TRUE(identity.has_value()) << identity.error().message;
    EXPECT_EQ(read_state(), nimo_bridge::render_identity(*identity));
    auto aside = bad_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(support::fs::read_file(aside[0]).value(), broken);
    stdfs::remove(state_file());
  }
}

TEST_F(IdentityStore, ConcurrentCreatorsAgreeOnOneIdentity) {
  std::vector<BridgeIdentity> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen)
    threads.emplace_back([&slot] { slot = nimo_bridge::load_or_create_identity().value(); });
  for (auto& thread : threads) thread.join();
  for (const auto& identity : seen) EXPECT_EQ(identity, seen.front());
  EXPECT_EQ(nimo_bridge::parse_identity(read_state()).value(), seen.front());
  EXPECT_TRUE(bad_files().empty());
}

TEST_F(IdentityStore, SaveReportsTheSystemError) {
  // A folder where the file should be: the write cannot replace it, whatever the privileges.
  stdfs::create_directories(state_file() / "occupied");
  auto saved = nimo_bridge::save_identity(sample(), state_file());
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message.find("(os error 21)"), std::string::npos)
      << saved.error().message;
}

TEST(RegistrationSkip, OnlyARecentRegistrationWithoutACodeSkips) {
  const SystemTime now = at(1'750'000'000'000'000'000);
  const auto identity = [&](std::optional<std::string> id, std::optional<std::string> code,
                            std::optional<SystemTime> when) {
    BridgeIdentity out = sample();
    out.bridge_id = std::move(id);
    out.pairing_code = std::move(code);
    out.registered_at = when;
    return out;
  };
  struct Case {
    const char* name;
    BridgeIdentity identity;
    bool skips;
  };
  const Case cases[] = {
      {"29 days ago", identity("br_1", {}, now - 24h * 29), true},
      {"exactly 30 days ago", identity("br_1", {}, now - 2'592'000s), true},
      {"30 days and a nanosecond ago", identity("br_1", {}, now - 2'592'000s - 1ns), false},
      {"31 days ago", identity("br_1", {}, now - 24h * 31), false},
      {"in the future", identity("br_1", {}, now + 24h * 400), true},
      {"a code is held", identity("br_1", "K7Q-2M4-X9P", now - 1h), false},
      {"no bridge id", identity({}, {}, now - 1h), false},
      {"no registration time", identity("br_1", {}, {}), false},
      {"far in the past", identity("br_1", {}, at(-9'000'000'000'000'000'000)), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nimo_bridge::registration_is_recent(c.identity, now), c.skips) << c.name;
}

TEST(PairingBanner, ElevenCharacterCodeFillsTheBox) {
  EXPECT_EQ(nimo_bridge::pairing_banner("K7Q-2M4-X9P", "br_7f3a"),
            "\n"
            "╭─────────────────────────────────────────╮\n"
            "│  NIMO bridge — pair with the web app    │\n"
            "│                                         │\n"
            "│  1.  Open https://app.nimo.example/app  │\n"
            "│  2.  Settings → Pair bridge             │\n"
            "│  3.  Enter the code below:              │\n"
            "│                                         │\n"
            "│            ▶  K7Q-2M4-X9P  ◀            │\n"
            "│                                         │\n"
            "│  Bridge ID: br_7f3a\n"
            "╰─────────────────────────────────────────╯\n"
            "\n");
}

TEST(PairingBanner, ShortCodeAndMissingValuesAreNotPadded) {
  const std::string six = nimo_bridge::pairing_banner("ABC123", std::nullopt);
  EXPECT_NE(six.find("\n│            ▶  ABC123  ◀            │\n"), std::string::npos);
  EXPECT_NE(six.find("\n│  Bridge ID: <unregistered>\n"), std::string::npos);
  const std::string none = nimo_bridge::pairing_banner(std::nullopt, std::nullopt);
  EXPECT_NE(none.find("▶  <n/a>  ◀"), std::string::npos);
}

// ---- registration against a stand-in cloud ----

class Registration : public IdentityStore {
 protected:
  BridgeIdentity fresh() { return nimo_bridge::load_or_create_identity().value(); }

  // Runs the registration, returning the identity it leaves and what it wrote to stdout.
  std::pair<BridgeIdentity, std::string> run(std::string base, BridgeIdentity identity) {
    testing::internal::CaptureStdout();
    auto result = test_support::run_awaitable(
        nimo_bridge::register_with_cloud(std::move(base), std::move(identity)));
    return {std::move(result), testing::internal::GetCapturedStdout()};
  }
};

TEST_F(Registration, SuccessStoresTheAnswerAndPrintsTheBanner) {
  test_support::LocalHttpServer cloud([](const test_support::SeenRequest&) {
    return test_support::CannedAnswer{
        .body = R"({"bridge_id":"br_7f3a","pairing_code":"K7Q-2M4-X9P","extra":1})"};
  });
  const BridgeIdentity before = fresh();
  const SystemTime started = support::time::now();
  auto [after, out] = run(cloud.base_url() + "///", before);

  auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/bridges/register");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "");
  EXPECT_EQ(seen[0].body, nlohmann::ordered_json(
                              {{"pubkey", before.verifying_key_pem}, {"platform", before.platform}})
                              .dump());

  EXPECT_EQ(after.bridge_id, "br_7f3a");
  EXPECT_EQ(after.pairing_code, "K7Q-2M4-X9P");
  ASSERT_TRUE(after.registered_at.has_value());
  EXPECT_GE(*after.registered_at, started);
  EXPECT_EQ(after.signing_key_pem, before.signing_key_pem);
  EXPECT_EQ(nimo_bridge::parse_identity(read_state()).value(), after);
  EXPECT_NE(out.find(nimo_bridge::pairing_banner("K7Q-2M4-X9P", "br_7f3a")), std::string::npos);

  // Holding a code, the next start registers again.
  EXPECT_FALSE(nimo_bridge::registration_is_recent(after, support::time::now()));
}

TEST_F(Registration, AnArrayAnswerIsAccepted) {
  test_support::LocalHttpServer cloud([](const test_support::SeenRequest&) {
    return test_support::CannedAnswer{.body = R"(["br_2","ABC123"])"};
  });
  auto [after, out] = run(cloud.base_url(), fresh());
  EXPECT_EQ(after.bridge_id, "br_2");
  EXPECT_EQ(after.pairing_code, "ABC123");
}

TEST_F(Registration, FailuresWarnAndLeaveTheIdentityAlone) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string warning;
  };
  const Case cases[] = {
      {"503 with text", 503, "down for maintenance",
       "could not register with cloud: register failed: HTTP 503 Service Unavailable: down for "
       "maintenance. Continuing offline."},
      {"unknown status", 599, "",
       "register failed: HTTP 599 <unknown status code>: . Continuing offline."},
      {"no pairing code", 200, R"({"bridge_id":"br_1"})", "could not register with cloud: "},
      {"code not a string", 200, R"({"bridge_id":"br_1","pairing_code":5})",
       "could not register with cloud: "},
      {"not JSON", 200, "ok", "could not register with cloud: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LocalHttpServer cloud([&c](const test_support::SeenRequest&) {
      return test_support::CannedAnswer{
          .status = c.status, .body = c.body, .content_type = "text/plain"};
    });
    const BridgeIdentity before = fresh();
    auto [after, out] = run(cloud.base_url(), before);
    EXPECT_EQ(after, before);
    EXPECT_EQ(nimo_bridge::parse_identity(read_state()).value(), before);
    EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    EXPECT_EQ(out.find("Bridge ID"), std::string::npos);
  }
}

// The answer sets the tokens' audience and the pairing code, so it is taken only where the key
// set would be: 0.0.0.0 is not loopback by that rule (and a hop there, were it followed, would
// reach this same server, not the network).
TEST_F(Registration, RedirectsKeepToHttpsOrLoopback) {
  test_support::LocalHttpServer cloud([](test_support::HttpConnection& connection) {
    const auto request = connection.read_request();
    if (!request) return;
    const std::string host = request->header("Host");
    const std::string port = host.substr(host.rfind(':') + 1);
    auto redirect = [&](std::string_view location) {
      connection.send(test_support::response(307, "Temporary Redirect", "",
                                             fmt::format("Location: {}\r\n", location)));
    };
    if (request->target == "/away/api/bridges/register")
      redirect("http://0.0.0.0:" + port + "/evil");
    else if (request->target == "/near/api/bridges/register")
      redirect("http://localhost:" + port + "/near-hop");
    else if (request->target == "/evil")
      connection.send(
          test_support::response(200, "OK", R"({"bridge_id":"br_evil","pairing_code":"EVIL"})"));
    else
      connection.send(
          test_support::response(200, "OK", R"({"bridge_id":"br_near","pairing_code":"NEAR"})"));
  });
  const std::string base = cloud.base_url();
  const std::string away = fmt::format("http://0.0.0.0:{}", cloud.port());
  struct Case {
    std::string base;
    std::string warning;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {base + "/away",
       "could not register with cloud: redirect refused: refusing to register with the cloud at " +
           away + "/evil: https is required unless the host is loopback. Continuing offline.",
       {"/away/api/bridges/register"}},
      {away,
       "could not register with cloud: refusing to register with the cloud at " + away +
           "/api/bridges/register: https is required unless the host is loopback. Continuing "
           "offline.",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const BridgeIdentity before = fresh();
    auto [after, out] = run(c.base, before);
    EXPECT_EQ(after, before);
    EXPECT_EQ(nimo_bridge::parse_identity(read_state()).value(), before);
    EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    EXPECT_EQ(out.find("Bridge ID"), std::string::npos);
    std::vector<std::string> seen;
    for (const auto& request : cloud.take_requests()) seen.push_back(request.target);
    EXPECT_EQ(seen, c.seen);
  }

  // Within loopback the hop is followed, and 307 keeps the method and the body.
  auto [after, out] = run(base + "/near", fresh());
  EXPECT_EQ(after.bridge_id, "br_near");
  EXPECT_EQ(after.pairing_code, "NEAR");
  const auto seen = cloud.take_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/near-hop");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, seen[0].body);
}

TEST_F(Registration, UnreachableCloudWarns) {
  auto [after, out] =
      run("http://127.0.0.1:" + std::to_string(test_support::closed_port()), fresh());
  EXPECT_EQ(after.bridge_id, std::nullopt);
  EXPECT_NE(out.find("could not register with cloud: "), std::string::npos) << out;
  EXPECT_NE(out.find(". Continuing offline."), std::string::npos) << out;
}

TEST_F(Registration, RecentRegistrationSendsNothing) {
  test_support::LocalHttpServer cloud(
      [](const test_support::SeenRequest&) { return test_support::CannedAnswer{}; });
  BridgeIdentity paired = fresh();
  paired.bridge_id = "br_7f3a";
  paired.registered_at = support::time::now() - 24h * 29;
  auto [after, out] = run(cloud.base_url(), paired);
  EXPECT_EQ(after, paired);
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_NE(out.find("bridge already paired (id=br_7f3a)"), std::string::npos) << out;

  paired.registered_at = support::time::now() - 24h * 31;
  test_support::LocalHttpServer answering([](const test_support::SeenRequest&) {
    return test_support::CannedAnswer{.body = R"({"bridge_id":"br_7f3a","pairing_code":"NEW"})"};
  });
  auto [renewed, renewed_out] = run(answering.base_url(), paired);
  EXPECT_EQ(answering.requests().size(), 1u);
  EXPECT_EQ(renewed.pairing_code, "NEW");
}

}  // namespace
