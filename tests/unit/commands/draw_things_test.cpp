/*
 * Checks the Draw Things commands: a status probe that reports whether an app bundle path exists
 * and whether anything accepts connections on a port, a status command with a fixed path and port,
 * and a page opener that starts xdg-open and answers with setup instructions. The `_of` and `_for`
 * variants take a temporary bundle path and a chosen port, while the command entry points take an
 * empty argument object and an AppState. FakeBin makes PATH hold only recording fakes, so the
 * opener's arguments can be read back from a file.
 */
#include "commands/draw_things.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "commands/fake_bin.h"
#include "fake_cloud.h"
#include "settings.h"
#include "test_env.h"

namespace nimo_bridge::commands {
namespace {

using nlohmann::json;
using test_support::FakeBin;
namespace stdfs = std::filesystem;

TEST(DrawThings, StatusReportsBundleAndListener) {
  TempHome home;
  const stdfs::path bundle = home.path() / "Draw Things.app";
  stdfs::create_directory(bundle);
  // A port with no listener, which the first status must report as not running.
  const std::uint16_t closed = test_support::closed_port();
  // Installed, server off.
  EXPECT_EQ(draw_things_status_of(bundle, closed), (json{{"app_path", bundle.string()},
                                                         {"installed", true},
                                                         {"port", closed},
                                                         {"running", false}}));

  // Anything listening counts as running; no request is needed.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port; the acceptor listens without ever accepting, which
  // is all the probe needs.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t open = listener.local_endpoint().port();
  // A missing bundle paired with an open port shows that installed and running are judged apart.
  const json status = draw_things_status_of(home.path() / "missing.app", open);
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["running"], true);
}

TEST(DrawThings, StatusCommandUsesFixedPathAndPort) {
  // With empty arguments the command reports the system bundle location and port 7860, not
  // anything under a temporary home.
  AppState state({}, "bridge-test");
  auto reply = draw_things_status(json::object(), state);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["app_path"], "/Applications/Draw Things.app");
  EXPECT_EQ((*reply)["port"], 7860);
}

TEST(DrawThings, StorePageStartsOpenerWithTheRightAddress) {
  TempHome home;
  FakeBin bin;
  // The fake xdg-open writes each argument on a line of open.args, the only sign that the opener
  // was started.
  bin.add("xdg-open", bin.record_args("open.args"));
  // The same three steps are expected whether or not the app is installed.
  const json instructions = json::array({
      "1. Install Draw Things from the Mac App Store (free).",
      "2. Open Draw Things and enable Settings → Advanced → HTTP server.",
      "3. Come back to NIMO — we'll detect it on the next page refresh.",
  });

  const json missing = open_draw_things_page_for(home.path() / "none.app");
  EXPECT_EQ(missing, (json{{"installed", false},
                           {"instructions", instructions},
                           {"ok", true},
                           {"url", std::string(settings::DRAW_THINGS_APP_STORE_URL)}}));
  // The record may appear after the reply, so the test polls for its single line instead of
  // reading it at once.
  EXPECT_TRUE(test_support::eventually([&] { return bin.lines("open.args").size() == 1; }));
  EXPECT_EQ(bin.lines("open.args").at(0), settings::DRAW_THINGS_APP_STORE_URL);
  EXPECT_TRUE(std::string(settings::DRAW_THINGS_APP_STORE_URL)
                  .ends_with("/app/draw-things-ai-generation/id6444050820"));

  stdfs::create_directory(home.path() / "Draw Things.app");
  // Removing the first record keeps the second check from seeing the first run's line.
  stdfs::remove(bin.dir() / "open.args");
  // Once the bundle folder exists, the site address replaces the store address.
  const json installed = open_draw_things_page_for(home.path() / "Draw Things.app");
  EXPECT_EQ(installed["installed"], true);
  EXPECT_EQ(installed["url"], settings::DRAW_THINGS_SITE_URL);
  EXPECT_EQ(installed["instructions"], instructions);
  EXPECT_TRUE(test_support::eventually([&] { return bin.lines("open.args").size() == 1; }));
  EXPECT_EQ(bin.lines("open.args").at(0), settings::DRAW_THINGS_SITE_URL);
}

TEST(DrawThings, StorePageWithoutOpenerStillAnswers) {
  // With no opener to start, the reply is still ok; installed is false because the fixed bundle
  // path does not exist here.
  FakeBin bin;  // PATH holds no xdg-open
  AppState state({}, "bridge-test");
  auto reply = open_draw_things_appstore(json::object(), state);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["installed"], false);
}

}  // namespace
}  // namespace nimo_bridge::commands
