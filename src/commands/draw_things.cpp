/*
 * Reports on the Draw Things app and sends the user to its page, keeping nothing between requests.
 * The status command checks whether the bundle path exists and probes the loopback port with a
 * short TCP connect. The page command picks the site's address when the bundle exists and the
 * store's otherwise, then starts xdg-open on it without waiting, so the reply is the same whether
 * or not anything opens.
 */
#include "commands/draw_things.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/program_lookup.h"
#include "settings.h"
#include "support/fs.h"
#include "support/sys/spawn.h"

namespace nimo_bridge::commands {

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The most a status reply waits on the connect probe.
constexpr auto probe_time_limit = 200ms;

using support::fs::entry_exists;

nlohmann::json instruction_lines() {
  return nlohmann::json::array({
      "1. Install Draw Things from the Mac App Store (free).",
      "2. Open Draw Things and enable Settings → Advanced → HTTP server.",
      "3. Come back to NIMO — we'll detect it on the next page refresh.",
  });
}

/// Starts the opener and lets it run on its own; dropping the handle hands the child to the
/// reaper. Every failure is ignored: the reply does not depend on the opener.
void start_opener(const std::string& url) {
  // Without xdg-open on PATH nothing is started and the reply is unchanged.
  auto opener = platform::find_in_path("xdg-open");
  if (!opener) return;
  std::string program = support::sys::program_from_path(*opener);
  support::sys::Command command{
      .program = std::move(program),
      .args = {url},
      .std_in = support::sys::Stdio::null(),
      .std_out = support::sys::Stdio::null(),
      .std_err = support::sys::Stdio::null(),
  };
  (void)support::sys::spawn(command);
}

}  // namespace

bool tcp_port_answers(std::uint16_t port, std::chrono::milliseconds time_limit) {
  // A private io_context keeps the probe's time limit independent of the shared runtime.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  bool connected = false;
  // The handler runs only if the connect completes inside run_for; when the limit passes first it
  // never runs, so connected stays false.
  socket.async_connect(target,
                       [&connected](const boost::system::error_code& ec) { connected = !ec; });
  io.run_for(time_limit);
  boost::system::error_code ignored;
  // Errors on close are ignored: the answer rests only on whether the connect finished.
  socket.close(ignored);
  return connected;
}

nlohmann::json draw_things_status_of(const stdfs::path& app_path, std::uint16_t port) {
  return nlohmann::json{{"app_path", app_path.string()},
                        {"installed", entry_exists(app_path)},
                        {"port", port},
                        {"running", tcp_port_answers(port, probe_time_limit)}};
}

CommandResult draw_things_status(const nlohmann::json&, AppState&) {
  return draw_things_status_of(stdfs::path(draw_things_app_path), settings::DRAW_THINGS_PORT);
}

nlohmann::json open_draw_things_page_for(const stdfs::path& app_path) {
  const bool installed = entry_exists(app_path);
  // With the bundle present the site's address is chosen, else the store page's; the same url goes
  // into the reply.
  const std::string url(installed ? settings::DRAW_THINGS_SITE_URL
                                  : settings::DRAW_THINGS_APP_STORE_URL);
  start_opener(url);
  return nlohmann::json{
      {"installed", installed}, {"instructions", instruction_lines()}, {"ok", true}, {"url", url}};
}

CommandResult open_draw_things_appstore(const nlohmann::json&, AppState&) {
  return open_draw_things_page_for(stdfs::path(draw_things_app_path));
}

}  // namespace nimo_bridge::commands
