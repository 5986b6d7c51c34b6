// The addresses that settings.h builds from a port while compiling read as they would written
// out. Everything here is known at compile time, so it is checked there.

#include "settings.h"

#include <string_view>

namespace nimo_bridge::settings {
namespace {

static_assert(STATUS_LMSTUDIO_PROBE_URL == "http://127.0.0.1:1234/v1/models");
static_assert(STATUS_SEARXNG_PROBE_URL == "http://127.0.0.1:8888/healthz");
static_assert(STATUS_DRAW_THINGS_PROBE_URL == "http://127.0.0.1:7860/");
static_assert(LMSTUDIO_SERVER_URL == "http://localhost:1234");
static_assert(SEARXNG_DEFAULT_URL == "http://localhost:8888");
static_assert(WINDOW_PAGE_URL == "http://127.0.0.1:47711/ui");

// The builder at the edges of the port range.
inline constexpr std::string_view host = "h:";
static_assert(detail::WithPort<host, 0, detail::no_path>::text == "h:0");
static_assert(detail::WithPort<host, 9, detail::no_path>::text == "h:9");
static_assert(detail::WithPort<host, 10, detail::root_path>::text == "h:10/");
static_assert(detail::WithPort<host, 65535, detail::health_path>::text == "h:65535/healthz");

}  // namespace
}  // namespace nimo_bridge::settings
